/*
 * Holds the window's geometry and view rules as plain arithmetic. It scales base units of the 980
 * x 720 design to pixels, fits the window to the work area, and computes scroll offsets. It maps
 * command IDs to pages, installer products, permission and button colours. controlTable uses
 * TableBuilder to list every control of the frame and the seven pages, in creation order, as
 * ControlSpec records. contentBottom reads that table back to find how far a page can scroll.
 */
#include "app/layout.h"

#include <algorithm>
#include <cmath>

#include "keystore/state.h"

namespace kestrive::app {

// Adding 0.5 before truncating rounds positive values half up, e.g. 15 at scale 1.25 gives 18.75 +
// 0.5 = 19.25, so 19.
int scaled(double v, double scale) {
    return static_cast<int>(std::trunc(v * scale + 0.5));
}

// The negative value asks CreateFontW for a character height rather than a cell height, e.g. size
// 15 at 1.25 gives -19.
int fontHeight(int size, double scale) {
    return -scaled(size, scale);
}

// fitW and fitH are the largest scales at which 980 x 720 still fits with 24 and 64 units to
// spare. For example, a 1366 x 728 area at DPI scale 1.25 gives fitW 1.369 and fitH 0.922. The
// scale becomes 0.922, the window 904 x 664, placed at x 231, y 32.
WindowFit fitWindow(double dpiScale, ScreenArea area) {
    WindowFit fit;
    fit.scale = dpiScale;
    double fitW = (area.width - 24) / 980.0;
    double fitH = (area.height - 64) / 720.0;
    // The scale only ever shrinks; a roomy screen never enlarges it beyond the DPI scale.
    if (fit.scale > fitW || fit.scale > fitH) fit.scale = std::min({fit.scale, fitW, fitH});
    fit.width = scaled(980, fit.scale);
    fit.height = scaled(720, fit.scale);
    // A window larger than the area is aligned to the area's left or top edge instead of being
    // centred.
    fit.x = area.left + (area.width > fit.width ? (area.width - fit.width) / 2 : 0);
    fit.y = area.top + (area.height > fit.height ? (area.height - fit.height) / 2 : 0);
    return fit;
}

// Converts the client bottom from pixels to base units, leaves 24 units of margin and clamps to
// 120..608. For example, 800 pixels at 1.25 gives 640 - 24 = 616, which is clamped to 608.
int viewportBottom(int clientBottom, double scale) {
    if (clientBottom <= 0) return kViewportMax;
    int v = static_cast<int>(std::trunc(clientBottom / scale)) - 24;
    return std::clamp(v, kViewportMin, kViewportMax);
}

int maxScrollOffset(int contentBottom, int viewport) {
    return std::max(0, contentBottom - viewport);
}

// Keeps the offset within 0..contentBottom - viewport. With content 700 and viewport 608 the limit
// is 92, so 150 becomes 92 and -10 becomes 0.
int clampScrollOffset(int offset, int contentBottom, int viewport) {
    return std::min(maxScrollOffset(contentBottom, viewport), std::max(0, offset));
}

int pageAreaBottom(int viewport) {
    return std::min(viewport, kFrameRuleTop);
}

// How much of a control lies above the area bottom, between 0 and its height. For example, top
// 580, height 44 and bottom 604 give 24; top 610 gives 0.
int visibleHeight(int top, int height, int areaBottom) {
    return std::clamp(areaBottom - top, 0, std::max(0, height));
}

// Codes follow the Win32 SB_ order, from SB_LINEUP (0) to SB_BOTTOM (7). A page moves by the
// viewport less one step, so 48 units of the old view stay visible: 560 at viewport 608. Bottom
// returns contentBottom, which clampScrollOffset reduces to the maximum offset.
int scrollRequestOffset(int code, int offset, int viewport, int contentBottom, int trackPos) {
    switch (code) {
        case 0:
            return offset - kScrollStep;  // line up
        case 1:
            return offset + kScrollStep;  // line down
        case 2:
            return offset - (viewport - kScrollStep);  // page up
        case 3:
            return offset + (viewport - kScrollStep);  // page down
        case 4:                                        // thumb position
        case 5:
            return trackPos;  // thumb track
        case 6:
            return 0;  // top
        case 7:
            return contentBottom;  // bottom
        default:
            return offset;
    }
}

// One notch is 120. A positive delta (wheel away from the user) scrolls up, e.g. 240 subtracts 96.
// Integer division drops partial notches, so 200 counts as one notch. A delta smaller than a
// notch, such as -30, still moves one whole step in its direction.
int wheelOffset(int offset, int delta) {
    if (delta == 0) return offset;
    int notches = delta / 120;
    if (notches == 0) notches = delta > 0 ? 1 : -1;
    return offset - kScrollStep * notches;
}

int pageForNavigation(int id) {
    // Indexed by id - 401 in the order of the navigation labels; the values are page numbers in
    // the order of the page titles, e.g. 401 shows page 5.
    static constexpr int pages[] = {5, 1, 0, 2, 6, 3, 4};
    return isNavigation(id) ? pages[id - 401] : -1;
}

std::string_view installerProduct(int id) {
    switch (id) {
        // Both download buttons of the install page install the same product.
        case 506:
        case 507:
            return "codex";
        case 508:
            return "vscode";
        case 511:
            return "claude";
        default:
            return {};
    }
}

// Navigation is always allowed. An installer button is blocked while busy or while its own product
// installs, but not by other products' installs. For example, with busy false and only "vscode"
// installing, 506 is allowed and 508 is not. The update command also waits for every install to
// finish, and 514 and 517 wait for a codex install.
bool commandAllowed(int id, bool busy, const std::set<std::string>& installing) {
    if (isNavigation(id)) return true;
    auto product = installerProduct(id);
    if (!product.empty()) return !busy && !installing.count(std::string(product));
    if (id == 503 && !installing.empty()) return false;
    if ((id == 514 || id == 517) && installing.count("codex")) return false;
    return !busy;
}

ButtonColours buttonColours(int id, bool currentNavigation) {
    static constexpr ButtonColours kDefault{0xF4F5F6, 0xCFD7DB, 0x26292C};
    static constexpr ButtonColours kPrimary{0x147B63, 0x0D5946, 0xFFFFFF};
    static constexpr ButtonColours kLightBlue{0xEAF2FC, 0xCBDCF3, 0x1D5085};
    static constexpr ButtonColours kLightGreen{0xE8F4EF, 0xC8E5D8, 0x12634F};
    static constexpr ButtonColours kDarkBlue{0x2563A6, 0x174373, 0xFFFFFF};
    static constexpr int primary[] = {101, 102, 103, 104, 201, 202, 203, 204,
                                      501, 504, 506, 507, 508, 511, 512, 515};
    ButtonColours c = kDefault;
    // The current navigation button and the listed IDs get the primary colours; the switch below
    // still overrides them for its own IDs.
    if (currentNavigation || std::find(std::begin(primary), std::end(primary), id) != std::end(primary))
        c = kPrimary;
    switch (id) {
        case 221:
        case 502:
        case 509:
            return kLightBlue;
        case 510:
            return kLightGreen;
        case 503:
        case 513:
        case 514:
            return kDarkBlue;
        default:
            return c;
    }
}

std::string displayName(const Profile& row) {
    return row.ID == "default" ? "ChatGPT" : row.Label;
}

std::string keyStatusText(const std::string* key) {
    return key ? "已保存  " + keyMask(*key) : std::string("未保存 API");
}

std::string claudeKeyText(const std::string* key) {
    return key ? "Claude API 已保存  " + keyMask(*key) : std::string("Claude API 未保存");
}

namespace {

// Appends specs in creation order. A returned reference stays valid only until the next add, since
// push_back may move the vector, so roles are set at once.
struct TableBuilder {
    std::vector<ControlSpec> out;

    ControlSpec& add(int page, Kind kind, std::string text, int id, int x, int y, int w, int h,
                     bool muted = false) {
        ControlSpec c;
        c.page = page;
        c.kind = kind;
        c.text = std::move(text);
        c.id = id;
        c.x = x;
        c.y = y;
        c.w = w;
        c.h = h;
        c.muted = muted;
        out.push_back(std::move(c));
        return out.back();
    }
    ControlSpec& label(int page, std::string text, int x, int y, int w, int h, bool muted = false) {
        return add(page, Kind::label, std::move(text), 0, x, y, w, h, muted);
    }
    ControlSpec& button(int page, std::string text, int id, int x, int y, int w, int h) {
        return add(page, Kind::button, std::move(text), id, x, y, w, h);
    }
    void rule(int page, int x, int y, int w) { add(page, Kind::rule, "", 0, x, y, w, 1); }
    ControlSpec& keyBox(int page, int id, int limit, int x, int y, int w, int h) {
        ControlSpec& c = add(page, Kind::keyBox, "", id, x, y, w, h);
        c.limit = limit;
        return c;
    }
};

// Tags a spec so other code can find its control; per-row controls also carry their catalogue row.
ControlSpec& withRole(ControlSpec& c, Role role, int row = 0) {
    c.role = role;
    c.row = row;
    return c;
}

void page6(TableBuilder& t) {
    const int p = 6;
    t.label(p, "Codex APP", 204, 132, 360, 30);
    t.label(p, "已安装也会重新下载并安装；Windows 需要管理员授权。", 204, 174, 634, 30, true);
    t.button(p, "重新下载安装 App", 514, 204, 218, 238, 44);
    t.rule(p, 204, 290, 634);
    t.label(p, "Codex CLI", 204, 318, 360, 30);
    t.label(p, "自动补齐 Node.js / npm，安装或更新官方 CLI。", 204, 360, 634, 30, true);
    t.button(p, "安装 / 更新 CLI", 513, 204, 404, 238, 44);
    t.rule(p, 204, 478, 634);
    t.label(p, "APP 重定向 CLI", 204, 506, 360, 30);
    t.label(p, "如果更新 Codex App 后仍没有最新模型，请先安装或更新 CLI，", 204, 548, 634, 30, true);
    t.label(p, "再重定向 App 到 CLI，即可使用最新模型。", 204, 576, 634, 30, true);
    t.button(p, "重定向 App 到 CLI", 515, 204, 618, 238, 44);
}

void page5(TableBuilder& t) {
    const int p = 5;
    t.label(p, "01   注册 Fendral", 204, 120, 360, 28);
    t.label(p, "已有账号可直接登录，获取 API 密钥。", 204, 158, 420, 26, true);
    t.button(p, "注册 Fendral", 509, 748, 116, 198, 40);
    t.rule(p, 204, 198, 742);
    t.label(p, "02   填写 API 密钥", 204, 219, 320, 28);
    withRole(t.button(p, "查看获取 API 示例", 510, 748, 212, 198, 36), Role::exampleButton);
    withRole(t.keyBox(p, 310, 4096, 204, 262, 634, 36), Role::installKey);
    t.label(p, "选填；留空仅安装，不配置新 API。已有密钥按原安装器逻辑保留。", 204, 310, 634, 40, true);
    t.label(p, "03   选择安装", 204, 360, 634, 28);
    t.label(p, "ChatGPT / Codex", 204, 396, 300, 28);
    t.label(p, "默认 GPT · 生图配置 · 中文初始化", 204, 428, 264, 30, true);
    t.button(p, "下载地址1：服务器", 506, 560, 406, 186, 42);
    t.button(p, "下载地址2：蓝奏云", 507, 756, 406, 190, 42);
    t.rule(p, 204, 469, 742);
    t.label(p, "VS Code + Claude Code", 204, 483, 430, 26);
    t.label(p, "Claude Code 扩展 · 简体中文语言包", 204, 516, 440, 24, true);
    t.button(p, "安装 VS Code", 508, 748, 484, 198, 42);
    t.rule(p, 204, 536, 742);
    t.label(p, "Claude Desktop 桌面版", 204, 548, 460, 26);
    t.label(p, "官方桌面应用 · 安装后可在 Claude 一键配置中写入 API", 204, 580, 500, 24, true);
    t.button(p, "安装 Claude Desktop", 511, 748, 546, 198, 42);
}

// The claude row is 114 units tall instead of 88, to fit a two-line note at y + 54; each rule sits
// 14 units above the next row. For example, with a plain first row and claude second: rule at 196,
// claude at 210, its rule at 310.
void page0(TableBuilder& t, const std::vector<Profile>& rows) {
    const int p = 0;
    withRole(t.label(p, "", 204, 76, 634, 28, true), Role::currentConfig);
    int y = 122;
    for (int r = 0; r < static_cast<int>(rows.size()) && r < kMaxRows; ++r) {
        const Profile& row = rows[r];
        const bool claude = row.ID == "claude";
        const int step = claude ? 114 : 88;
        withRole(t.label(p, displayName(row), 204, y, 125, 26), Role::familyLabel, r);
        withRole(t.label(p, row.Default, 340, y, 350, 26, true), Role::defaultModel, r);
        withRole(t.label(p, "", 204, y + 30, 460, 26, true), Role::rowStatus, r);
        withRole(t.button(p, "切换", 101 + r, 734, y + 2, 104, 42), Role::switchButton, r);
        if (claude)
            t.label(p, "Codex 中使用 Claude 模型没有缓存，\r\n建议安装 VS Code 并在其中使用。", 204, y + 54,
                    634, 42, true);
        t.rule(p, 204, y + step - 14, 634);
        y += step;
    }
    t.label(p, "切换后将重启 ChatGPT，请先保存工作。", 204, 500, 634, 28, true);
}

// Key box 301 + r, save 201 + r and clear 211 + r match the per-row commands in keys.cpp. Row r
// starts at 120 + 88r, so row 3 ends with its rule at 458.
void page1(TableBuilder& t, const std::vector<Profile>& rows) {
    const int p = 1;
    t.label(p, "模型系列", 204, 82, 140, 24, true);
    t.label(p, "API 密钥", 340, 82, 340, 24, true);
    for (int r = 0; r < static_cast<int>(rows.size()) && r < kMaxRows; ++r) {
        const int dy = 88 * r;
        withRole(t.label(p, displayName(rows[r]), 204, 125 + dy, 130, 28), Role::familyLabel, r);
        withRole(t.keyBox(p, 301 + r, 8192, 340, 120 + dy, 352, 32), Role::keyBox, r);
        t.button(p, "保存", 201 + r, 704, 120 + dy, 60, 32);
        t.button(p, "清除", 211 + r, 778, 120 + dy, 60, 32);
        withRole(t.label(p, "", 340, 160 + dy, 480, 26, true), Role::keyStatus, r);
        t.rule(p, 204, 194 + dy, 634);
    }
    t.label(p, "密钥由当前 Windows 用户加密保存。", 204, 500, 634, 28, true);
    withRole(t.button(p, "检测连接", 221, 204, 542, 144, 40), Role::checkButton);
}

void page3(TableBuilder& t) {
    struct Entry {
        const char *title, *description, *button;
        int id;
    };
    static constexpr Entry entries[] = {
        {"中文初始化", "初始化组件按需下载", "打开", 501},
        {"历史对话恢复", "恢复工具 v0.1.2 · 首次下载约 3.35 MB", "打开", 502},
        {"生图配置", "配置 Responses 生图环境并安装 gpt-image-25-responses 技能", "开始配置", 516},
        {"切回帐号登录", "清除中转接入配置，重启后使用帐号登录", "切回帐号", 517},
        {"程序与配置更新", "", "检查并更新", 503},
    };
    const int p = 3;
    // The update entry has an extra version label, so its rule is at 232 instead of 218. The
    // restore entry's title then lands at 722 and its rule at 812, past the viewport, so this page
    // scrolls.
    for (int k = 0; k < 5; ++k) {
        const Entry& e = entries[k];
        const int dy = 116 * k;
        const bool update = e.id == 503;
        t.label(p, e.title, 204, 128 + dy, 430, 30);
        ControlSpec& description = t.label(p, e.description, 204, 166 + dy, 634, 28, true);
        if (update) {
            withRole(description, Role::configVersion);
            withRole(t.label(p, "", 204, 194 + dy, 634, 22, true), Role::programVersion);
        }
        t.button(p, e.button, e.id, 694, 128 + dy, 144, 40);
        t.rule(p, 204, (update ? 232 : 218) + dy, 634);
    }
    // The restore entry follows the update entry's taller rule at the usual
    // distance of a title below a rule.
    const int y = 232 + 116 * 4 + 26;
    t.label(p, "还原配置", 204, y, 430, 30);
    t.label(p, "撤销上一次修改，或恢复到首次使用本工具前的配置", 204, y + 38, 634, 28, true);
    t.button(p, "还原", 518, 694, y, 144, 40);
    t.rule(p, 204, y + 90, 634);
}

void page2(TableBuilder& t, std::string_view apiBaseUrl) {
    const int p = 2;
    t.label(p, "Claude Code 插件配置", 204, 112, 634, 30);
    withRole(t.label(p, "", 204, 160, 634, 30, true), Role::claudeKeyVSCode);
    t.label(p, "接口地址", 204, 218, 634, 24, true);
    t.label(p, std::string(apiBaseUrl), 204, 250, 634, 30);
    withRole(t.button(p, "配置 VS Code", 504, 204, 318, 220, 44), Role::vscodeButton);
    t.label(p, "将关闭 VS Code 并重建 Claude 配置，请先保存工作。", 204, 398, 634, 30, true);
    t.label(p, "Claude Desktop 桌面版配置", 204, 438, 634, 30);
    withRole(t.label(p, "Claude API 未保存", 204, 474, 634, 30, true), Role::claudeKeyDesktop);
    t.label(p, "接口地址", 204, 516, 120, 24, true);
    t.label(p, std::string(apiBaseUrl), 340, 516, 498, 24);
    withRole(t.button(p, "配置 Claude Desktop", 512, 204, 550, 240, 44), Role::desktopButton);
    t.label(p, "配置后将强制重启 Claude Desktop；未安装时请先使用一键安装。", 204, 602, 634, 30, true);
}

void page4(TableBuilder& t, std::string_view supportWeChat) {
    const int p = 4;
    // The picture and its fallback share the same area; contentBottom counts only the one in use.
    withRole(t.add(p, Kind::picture, "", 0, 204, 104, 298, 380), Role::supportPicture);
    withRole(t.label(p, "二维码加载失败，请使用右侧微信号添加。", 204, 150, 298, 100, true),
             Role::supportFallback);
    t.label(p, "微信号", 544, 182, 294, 28, true);
    t.label(p, std::string(supportWeChat), 544, 222, 294, 32);
    t.button(p, "复制微信号", 505, 544, 286, 180, 42);
    t.button(p, "导出诊断信息", 519, 544, 346, 180, 42);
    t.label(p, "诊断包不含任何密钥，可直接发送给售后。", 544, 398, 294, 48, true);
}

}  // namespace

// The frame comes first, then one title per page in page order, then the pages, then the frame
// rule and the status line. Navigation button i gets ID 401 + i at y 126 + 54i, the IDs
// pageForNavigation maps.
std::vector<ControlSpec> controlTable(const std::vector<Profile>& rows, std::string_view apiBaseUrl,
                                      std::string_view supportWeChat) {
    static constexpr const char* navigation[] = {
        "一键安装", "API 配置", "Codex 模型切换", "Claude 一键配置", "Codex 更新", "工具与更新", "售后联系"};
    static constexpr const char* titles[] = {"Codex 模型切换", "API 配置", "Claude 一键配置", "工具与更新",
                                             "售后联系",       "一键安装", "Codex 更新"};
    TableBuilder t;
    t.label(kFrame, "QUORVEL", 24, 28, 155, 28);
    t.label(kFrame, "Kestrive", 24, 62, 155, 26, true);
    for (int i = 0; i < 7; ++i)
        t.button(kFrame, navigation[i], 401 + i, 20, 126 + 54 * i, 145, 42);
    t.label(kFrame, "Windows 便携版", 24, 628, 180, 24, true);
    t.label(kFrame, "V18-r7 · 本地密钥", 24, 656, 180, 22, true);
    for (int p = 0; p < kPages; ++p)
        t.add(p, Kind::title, titles[p], 0, 204, 28, 620, 36);
    t.label(5, "安装应用与 API 配置", 204, 74, 634, 26, true);
    t.label(6, "独立安装与运行环境更新", 204, 78, 634, 26, true);
    page6(t);
    page5(t);
    page0(t, rows);
    page1(t, rows);
    page3(t);
    page2(t, apiBaseUrl);
    page4(t, supportWeChat);
    t.rule(kFrame, 204, kFrameRuleTop, 742);
    withRole(t.label(kFrame, "就绪", 204, 620, 742, 44, true), Role::statusLine);
    return t.out;
}

// Page 3's restore rule gives 812 + 1 = 813, a maximum offset of 205 at viewport 608. Page 4 gives
// 484 with the picture and 446 without it.
int contentBottom(const std::vector<ControlSpec>& table, int page, bool pictureShown) {
    int bottom = 0;
    for (const ControlSpec& c : table) {
        if (c.page != page) continue;
        if (c.role == Role::supportPicture && !pictureShown) continue;
        if (c.role == Role::supportFallback && pictureShown) continue;
        bottom = std::max(bottom, c.y + c.h);
    }
    return bottom;
}

}  // namespace kestrive::app
