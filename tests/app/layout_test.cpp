#include <gtest/gtest.h>

#include <string>

#include "app/layout.h"

namespace kestrive::app {
namespace {

std::vector<Profile> fourFamilies() {
    return {{"default", "OpenAI", "gpt-5", "", std::nullopt, {}},
            {"claude", "Claude", "claude-sonnet", "", std::nullopt, {}},
            {"gemini", "Gemini", "gemini-pro", "", std::nullopt, {}},
            {"grok", "Grok", "grok-4", "", std::nullopt, {}}};
}

TEST(WindowFit, ScaleAndPlacementInTheWorkArea) {
    struct Case {
        double dpi;
        ScreenArea area;
        int x, y, w, h, bodyFont, titleFont;
    } cases[] = {
        {1.0, {0, 0, 1920, 1080}, 470, 180, 980, 720, -15, -24},
        {1.5, {0, 0, 1920, 1080}, 268, 32, 1383, 1016, -21, -34},
        {1.0, {0, 0, 1366, 768}, 204, 32, 958, 704, -15, -23},
        {1.0, {0, 0, 1004, 784}, 12, 32, 980, 720, -15, -24},  // exactly fits: no shrink
        {1.0, {0, 0, 800, 600}, 35, 32, 730, 536, -11, -18},   // small screen: below 1.0
        // 144 DPI on 1920 x 1080 with a 40-line taskbar: the window shrinks to stay above it.
        {1.5, {0, 0, 1920, 1040}, 296, 32, 1328, 976, -20, -33},
        {1.5, {0, 40, 1920, 1040}, 296, 72, 1328, 976, -20, -33},  // taskbar at the top
        {1.0, {60, 0, 1860, 1080}, 500, 180, 980, 720, -15, -24},  // taskbar on the left
        {1.0, {0, 0, 1366, 728}, 231, 32, 904, 664, -14, -22},     // 768 lines less a taskbar
    };
    for (const Case& c : cases) {
        const ScreenArea& a = c.area;
        WindowFit fit = fitWindow(c.dpi, a);
        const std::string where = std::to_string(a.left) + "," + std::to_string(a.top) + " " +
                                  std::to_string(a.width) + "x" + std::to_string(a.height);
        EXPECT_EQ(fit.x, c.x) << where;
        EXPECT_EQ(fit.y, c.y) << where;
        EXPECT_EQ(fit.width, c.w) << where;
        EXPECT_EQ(fit.height, c.h) << where;
        EXPECT_EQ(fontHeight(15, fit.scale), c.bodyFont) << where;
        EXPECT_EQ(fontHeight(24, fit.scale), c.titleFont) << where;
        // The whole window, status line included, stays inside the area.
        EXPECT_GE(fit.x, a.left) << where;
        EXPECT_GE(fit.y, a.top) << where;
        EXPECT_LE(fit.x + fit.width, a.left + a.width) << where;
        EXPECT_LE(fit.y + fit.height, a.top + a.height) << where;
    }
}

TEST(Scrolling, ViewportBottomLimits) {
    EXPECT_EQ(viewportBottom(0, 1.0), 608);    // no window yet
    EXPECT_EQ(viewportBottom(681, 1.0), 608);  // initial client height
    EXPECT_EQ(viewportBottom(632, 1.0), 608);
    EXPECT_EQ(viewportBottom(600, 1.0), 576);
    EXPECT_EQ(viewportBottom(143, 1.0), 120);
    EXPECT_EQ(viewportBottom(100, 1.0), 120);
    EXPECT_EQ(viewportBottom(600, 1.5), 376);  // trunc(600 / 1.5) - 24
}

TEST(Scrolling, PageAreaEndsAboveTheFrame) {
    EXPECT_EQ(pageAreaBottom(608), 604);  // first size: the frame's rule comes first
    EXPECT_EQ(pageAreaBottom(576), 576);  // a lower window: the viewport does
    struct Case {
        int top, height, expected;
    } cases[] = {
        {100, 40, 40},  // wholly inside
        {564, 40, 40},  // ends exactly at the bottom
        {592, 40, 12},  // crosses it: only the part above
        {604, 40, 0},   // starts at it
        {700, 40, 0},   // wholly below
        {-30, 40, 40},  // scrolled above the top: the client area clips that
    };
    for (const Case& c : cases)
        EXPECT_EQ(visibleHeight(c.top, c.height, 604), c.expected) << c.top << "+" << c.height;
}

TEST(Scrolling, RequestsAndWheel) {
    const int viewport = 608, content = 697, maxOffset = 89;
    struct Case {
        int code, offset, expected;
    } requests[] = {
        {0, 60, 12},                     // line up
        {1, 0, 48},                      // line down
        {2, 89, 0},                      // page up, limited
        {3, 0, maxOffset},               // page down, limited
        {5, 0, 33},                      // thumb track: the bar's track position
        {4, 0, 33},         {6, 70, 0},  // top
        {7, 0, maxOffset},               // bottom
        {8, 40, 40},                     // end scroll: unchanged
        {1, 80, maxOffset},              // beyond the end
        {0, 10, 0},                      // before the start
    };
    for (const Case& c : requests) {
        int wanted = scrollRequestOffset(c.code, c.offset, viewport, content, 33);
        EXPECT_EQ(clampScrollOffset(wanted, content, viewport), c.expected) << "code " << c.code;
    }
    EXPECT_EQ(wheelOffset(48, 60), 0);     // half a notch forward still moves one step
    EXPECT_EQ(wheelOffset(0, -360), 144);  // three notches toward the bottom
    EXPECT_EQ(wheelOffset(20, 0), 20);
    EXPECT_EQ(wheelOffset(100, -60), 148);
    EXPECT_EQ(wheelOffset(100, 240), 4);
    EXPECT_EQ(maxScrollOffset(528, 608), 0);
}

TEST(ControlTable, ContentBottomsDecideWhichPagesScroll) {
    auto table = controlTable(fourFamilies(), "https://api.example", "wx");
    const int bottoms[kPages] = {528, 582, 632, 813, 484, 604, 662};
    for (int p = 0; p < kPages; ++p) {
        EXPECT_EQ(contentBottom(table, p, true), bottoms[p]) << "page " << p;
        EXPECT_EQ(maxScrollOffset(bottoms[p], 608) > 0, p == 2 || p == 3 || p == 6) << "page " << p;
    }
    EXPECT_EQ(contentBottom(table, 4, false), 446);
}

TEST(ControlTable, ModelRowsFollowTheClaudeStep) {
    auto table = controlTable(fourFamilies(), "u", "w");
    std::vector<int> switchY, rules;
    for (const ControlSpec& c : table) {
        if (c.role == Role::switchButton) switchY.push_back(c.y - 2);
        if (c.page == 0 && c.kind == Kind::rule) rules.push_back(c.y);
    }
    EXPECT_EQ(switchY, (std::vector<int>{122, 210, 324, 412}));
    EXPECT_EQ(rules, (std::vector<int>{196, 310, 398, 486}));
    // "default" is shown as ChatGPT on both pages.
    int chatgpt = 0;
    for (const ControlSpec& c : table)
        if (c.role == Role::familyLabel && c.row == 0) chatgpt += c.text == "ChatGPT";
    EXPECT_EQ(chatgpt, 2);
}

TEST(ControlTable, IdsAreUniqueAndCreationOrderStartsAndEndsWithTheFrame) {
    auto table = controlTable(fourFamilies(), "u", "w");
    std::set<int> ids;
    for (const ControlSpec& c : table)
        if (c.id) {
            EXPECT_TRUE(ids.insert(c.id).second) << c.id;
        }
    EXPECT_EQ(ids.size(), 7u + 4 + 4 + 4 + 4 + 1 + 20);
    EXPECT_EQ(table.front().text, "QUORVEL");
    EXPECT_EQ(table.back().role, Role::statusLine);
    EXPECT_EQ(table.back().text, "就绪");
    // Titles in page order right after the frame's top rows.
    for (int p = 0; p < kPages; ++p)
        EXPECT_EQ(table[11 + p].kind, Kind::title);
}

TEST(Commands, CanInvokeRules) {
    using Set = std::set<std::string>;
    struct Case {
        int id;
        bool busy;
        Set installing;
        bool allowed;
    } cases[] = {
        {401, true, {"codex"}, true},   {201, true, {}, false},         {201, false, {"codex"}, true},
        {506, false, {"codex"}, false}, {507, false, {"vscode"}, true}, {508, false, {"vscode"}, false},
        {511, true, {}, false},         {511, false, {"codex"}, true},  {503, false, {"claude"}, false},
        {503, false, {}, true},         {514, false, {"codex"}, false}, {517, false, {"codex"}, false},
        {517, false, {"vscode"}, true}, {513, false, {"codex"}, true},  {505, true, {}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(commandAllowed(c.id, c.busy, c.installing), c.allowed) << c.id;
    EXPECT_EQ(pageForNavigation(401), 5);
    EXPECT_EQ(pageForNavigation(403), 0);
    EXPECT_EQ(pageForNavigation(407), 4);
    EXPECT_EQ(pageForNavigation(408), -1);
}

TEST(Texts, KeyMasks) {
    const std::string eight = "12345678", nine = "123456789";
    EXPECT_EQ(keyStatusText(nullptr), "未保存 API");
    EXPECT_EQ(keyStatusText(&eight), "已保存  ********");
    EXPECT_EQ(keyStatusText(&nine), "已保存  **** 6789");
    EXPECT_EQ(claudeKeyText(nullptr), "Claude API 未保存");
    EXPECT_EQ(claudeKeyText(&nine), "Claude API 已保存  **** 6789");
}

TEST(Buttons, SchemeOverrides) {
    EXPECT_EQ(buttonColours(401, true).fill, 0x147B63u);
    EXPECT_EQ(buttonColours(402, false).fill, 0xF4F5F6u);
    EXPECT_EQ(buttonColours(211, false).fill, 0xF4F5F6u);
    EXPECT_EQ(buttonColours(510, false).pressed, 0xC8E5D8u);
    EXPECT_EQ(buttonColours(503, false).text, 0xFFFFFFu);
    EXPECT_EQ(buttonColours(509, false).text, 0x1D5085u);
}

}  // namespace
}  // namespace kestrive::app
