// The session state: everything that lives as long as the window. It belongs
// to the window thread alone; background jobs get copies and hand new values
// back through jobs.h, so no lock guards it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/layout.h"
#include "app/pictures.h"
#include "app/shutdown.h"
#include "codex/profile.h"
#include "keycheck/keycheck.h"
#include "keystore/state.h"
#include "platform/win32.h"
#include "update/release.h"

namespace kestrive::app {

struct BaseRect {
    int x = 0, y = 0, w = 0, h = 0;
};

struct Session {
    HWND window = nullptr;
    double scale = 1.0;
    HFONT bodyFont = nullptr;
    HFONT titleFont = nullptr;
    HANDLE mutex = nullptr;

    std::vector<Profile> rows;
    Release release;
    bool templateFromCache = false;  // the release record came from the update cache, not the program
    State state;
    // The last connection check's result per family, without keys; a family's
    // entry goes when its key is saved again or cleared.
    std::map<std::string, KeyCheck> checks;

    bool busy = false;
    bool refreshing = false;
    std::set<std::string> installing;

    int page = 5;
    int offset = 0;

    // Control registry, filled once while the table is built.
    std::array<std::vector<HWND>, kPages> pages;
    std::map<HWND, BaseRect> base;
    std::map<HWND, bool> muted;
    // Key status lines shown in the warning colour (little left, or expired).
    std::set<HWND> warned;
    std::vector<HWND> buttons;
    std::map<HWND, std::string> buttonTexts;
    std::map<HWND, int> buttonIds;
    std::map<std::uint32_t, HBRUSH> brushes;

    // Controls that refresh and the actions write to.
    HWND statusLine = nullptr;
    HWND currentConfig = nullptr;
    std::array<HWND, kMaxRows> defaultModel{};
    std::array<HWND, kMaxRows> rowStatus{};
    std::array<HWND, kMaxRows> switchButton{};
    std::array<HWND, kMaxRows> keyBox{};
    std::array<HWND, kMaxRows> keyStatus{};
    HWND installKey = nullptr;
    HWND configVersion = nullptr;
    HWND programVersion = nullptr;
    HWND claudeKeyVSCode = nullptr;
    HWND claudeKeyDesktop = nullptr;
    HWND vscodeButton = nullptr;
    HWND desktopButton = nullptr;
    HWND exampleButton = nullptr;
    HWND checkButton = nullptr;

    Pictures pics;
    ShutdownGuard shutdown;
};

Session& session();

// Control table helpers (window.cpp).
HWND control(int page, const char* className, const std::string& text, DWORD style, int x, int y, int w,
             int h, int id);
HWND button(int page, const std::string& label, int x, int y, int w, int h, int id);
void text(HWND control, const std::string& value);
HBRUSH brush(std::uint32_t rgb);
void buildControls();
void showPage(int page);
int scrollViewportBottom();
// Largest base y + height over the current page's controls.
int pageContentBottom();
void setScrollOffset(int offset);
void updateScrollBar();
void layoutPageControls();
// Whether the hover preview may show now: install page, no job running.
bool previewAllowed();
// A row's key status line with the family's last check result after the mask,
// fitted to the label (check_commands.cpp); the line alone when there is none.
std::string checkedStatusLine(const std::string& family, const std::string& line, HWND label);
// Whether the family's last check result is drawn in the warning colour.
bool checkWarns(const std::string& family);
// Puts a label in the warning colour or takes it out, repainting it on a change.
void markWarning(HWND label, bool warns);

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Start-up and the message loop; returns when the program ends.
int runProgram();

}  // namespace kestrive::app
