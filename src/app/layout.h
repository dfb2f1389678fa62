// The window's geometry, control table and view rules as plain data and
// arithmetic, free of Win32 so that they are tested natively. The Win32 side
// (window.cpp, jobs.cpp) turns them into controls and texts.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "codex/profile.h"

namespace kestrive::app {

// Base units of a 980 x 720 window to pixels.
int scaled(double v, double scale);
// Character height of a font of size n (negative: a character height).
int fontHeight(int size, double scale);

// The part of the primary screen a window may use: the work area, which
// leaves out the taskbar wherever it is docked.
struct ScreenArea {
    int left = 0, top = 0, width = 0, height = 0;
};
struct WindowFit {
    double scale = 1.0;
    int x = 0, y = 0, width = 0, height = 0;
};
// Shrinks the DPI scale to the area (no lower bound) and centres the window in it.
WindowFit fitWindow(double dpiScale, ScreenArea area);

inline constexpr int kViewportMax = 608;
inline constexpr int kViewportMin = 120;
inline constexpr int kScrollStep = 48;
// Bottom of the page area in base units; clientBottom <= 0 when there is no window.
int viewportBottom(int clientBottom, double scale);
int maxScrollOffset(int contentBottom, int viewport);
int clampScrollOffset(int offset, int contentBottom, int viewport);
// The frame's rule reaches 4 units into the page area at the full viewport;
// page controls stop at whichever comes first, so the rule stays whole.
inline constexpr int kFrameRuleTop = 604;
int pageAreaBottom(int viewport);
// Rows of a control (top and height in pixels) above the page area's bottom (pixels).
int visibleHeight(int top, int height, int areaBottom);
// New offset for a WM_VSCROLL request code (before limiting).
int scrollRequestOffset(int code, int offset, int viewport, int contentBottom, int trackPos);
// New offset for a wheel delta (before limiting).
int wheelOffset(int offset, int delta);

// Page shown by navigation button 401..407; -1 for other IDs.
int pageForNavigation(int id);
inline bool isNavigation(int id) {
    return id >= 401 && id <= 407;
}
// "codex", "vscode", "claude" for the installer buttons; empty otherwise.
std::string_view installerProduct(int id);

// Whether a command may run now, and equally whether its button is enabled.
bool commandAllowed(int id, bool busy, const std::set<std::string>& installing);

struct ButtonColours {
    std::uint32_t fill, pressed, text;  // RRGGBB
};
inline constexpr std::uint32_t kDisabledFill = 0xE5E7E9;
inline constexpr std::uint32_t kMutedText = 0x71777B;
inline constexpr std::uint32_t kPrimaryText = 0x26292C;
inline constexpr std::uint32_t kWarningText = 0xB26A00;  // amber, on the white page
ButtonColours buttonColours(int id, bool currentNavigation);

// Shown name of a family: "ChatGPT" for "default", else the catalogue label.
std::string displayName(const Profile& row);
// "未保存 API" or "已保存  " with the mask.
std::string keyStatusText(const std::string* key);
std::string claudeKeyText(const std::string* key);

enum class Kind { label, title, rule, button, keyBox, picture };
// Controls whose handles other code writes to or reads.
enum class Role {
    none,
    statusLine,
    currentConfig,
    familyLabel,
    defaultModel,
    rowStatus,
    switchButton,
    keyBox,
    keyStatus,
    installKey,
    configVersion,
    programVersion,
    claudeKeyVSCode,
    claudeKeyDesktop,
    vscodeButton,
    desktopButton,
    exampleButton,
    checkButton,
    supportPicture,
    supportFallback,
};

inline constexpr int kFrame = -1;
inline constexpr int kPages = 7;
inline constexpr int kMaxRows = 4;

struct ControlSpec {
    int page = kFrame;
    Kind kind = Kind::label;
    std::string text;
    int id = 0;
    int x = 0, y = 0, w = 0, h = 0;
    bool muted = false;
    int limit = 0;  // key boxes
    Role role = Role::none;
    int row = 0;  // catalogue row of per-row controls
};

// Every control in creation order. The support picture and its fallback label
// both appear; the builder creates the label only when the picture failed.
std::vector<ControlSpec> controlTable(const std::vector<Profile>& rows, std::string_view apiBaseUrl,
                                      std::string_view supportWeChat);

// Largest y + h over a page's controls; pictureShown tells whether the support picture exists.
int contentBottom(const std::vector<ControlSpec>& table, int page, bool pictureShown);

}  // namespace kestrive::app
