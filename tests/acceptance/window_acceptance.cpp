// The real Kestrive.exe under Wine, driven from outside. Every scenario starts
// the program with a private profile, at scale 1.0 on a 1920 x 1080 screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "acceptance/driver.h"
#include "assets/builtin.h"
#include "kestrive/settings.h"
#include "update/release.h"

namespace kestrive::acceptance {
namespace {

constexpr int kFrame = -1, kPages = 7;

// One row of controls.tsv: the window as designed, independent of the program's own table.
struct Expected {
    int page = kFrame;
    std::string kind;
    int x = 0, y = 0, w = 0, h = 0, id = 0;
    std::string muted;  // "yes", "no" or "-"
    std::string text;   // "*": written by the refresh, not fixed
};

std::string resolved(std::string text) {
    if (text == "$apiBaseUrl") return settings::kApiBaseUrl;
    if (text == "$supportWeChat") return settings::kSupportWeChat;
    for (std::size_t at; (at = text.find("\\r\\n")) != std::string::npos;)
        text.replace(at, 4, "\r\n");
    return text;
}

const std::vector<Expected>& designedControls() {
    static const std::vector<Expected> rows = [] {
        std::vector<Expected> out;
        std::ifstream in(paths().controls.c_str(), std::ios::binary);
        EXPECT_TRUE(in) << "cannot read " << narrow(paths().controls);
        std::string line;
        bool header = true;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            if (header) {  // column names
                header = false;
                continue;
            }
            std::vector<std::string> f;
            std::stringstream fields(line);
            for (std::string field; std::getline(fields, field, '\t');)
                f.push_back(field);
            if (f.size() == 8) f.emplace_back();  // empty text
            EXPECT_EQ(f.size(), 9u) << line;
            if (f.size() != 9) continue;
            out.push_back({std::stoi(f[0]), f[1], std::stoi(f[2]), std::stoi(f[3]), std::stoi(f[4]),
                           std::stoi(f[5]), std::stoi(f[6]), f[7], resolved(f[8])});
        }
        return out;
    }();
    return rows;
}

// The kind of a real control, told by its class and style. Titles differ from
// labels only by font, so both read as "label".
std::string kindOf(const ControlInfo& c) {
    const LONG style = ::GetWindowLongW(c.hwnd, GWL_STYLE);
    if (c.className == "Button") return (style & BS_TYPEMASK) == BS_OWNERDRAW ? "button" : "other button";
    if (c.className == "Edit") return (style & ES_PASSWORD) ? "keybox" : "other edit";
    if (c.className == "Static") {
        if ((style & SS_TYPEMASK) == SS_ETCHEDHORZ) return "rule";
        if ((style & SS_TYPEMASK) == SS_BITMAP) return "picture";
        return "label";
    }
    return c.className;
}

std::string describe(const std::string& kind, int x, int y, int w, int h, int id, const std::string& text) {
    std::ostringstream o;
    o << kind << " " << x << "," << y << " " << w << "x" << h << " #" << id << " \"" << text << "\"";
    return o.str();
}

bool matches(const Expected& e, const ControlInfo& c) {
    const std::string expectedKind = e.kind == "title" ? "label" : e.kind;
    const int w = c.rect.right - c.rect.left, h = c.rect.bottom - c.rect.top;
    // Wine draws an etched rule 2 pixels wider and 1 higher than asked.
    const bool sizeOk = (w == e.w && h == e.h) || (e.kind == "rule" && w == e.w + 2 && h == e.h + 1);
    return kindOf(c) == expectedKind && c.rect.left == e.x && c.rect.top == e.y && sizeOk && c.id == e.id &&
           (e.text == "*" || e.kind == "rule" || e.kind == "picture" || c.text == e.text);
}

// The visible controls of the frame and the page, in creation order (the
// order of the child list), against the design at scale 1.0 and offset 0.
void expectPage(HWND main, int page) {
    std::vector<const Expected*> expected;
    for (const Expected& e : designedControls())
        if ((e.page == kFrame || e.page == page) && e.kind != "fallback") expected.push_back(&e);
    std::vector<ControlInfo> shown;
    for (const ControlInfo& c : controls(main))
        if (c.visible) shown.push_back(c);
    std::string want, got;
    bool same = expected.size() == shown.size();
    for (std::size_t i = 0; i < std::max(expected.size(), shown.size()); ++i) {
        if (i < expected.size()) {
            const Expected& e = *expected[i];
            want += describe(e.kind, e.x, e.y, e.w, e.h, e.id, e.text) + "\n";
        }
        if (i < shown.size()) {
            const ControlInfo& c = shown[i];
            got += describe(kindOf(c), c.rect.left, c.rect.top, c.rect.right - c.rect.left,
                            c.rect.bottom - c.rect.top, c.id, c.text) +
                   "\n";
        }
        if (i < expected.size() && i < shown.size() && !matches(*expected[i], shown[i])) same = false;
    }
    EXPECT_TRUE(same) << "page " << page << "\nexpected:\n" << want << "shown:\n" << got;
}

bool overlaps(const RECT& a, const RECT& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Text colours as painted: the darkest pixel of a label is its text colour
// (anti-aliasing only lightens it), 71777B for a muted label, 26292C otherwise.
// Labels that share pixels with another control, or start below the page
// area, are left out.
void expectTextColours(HWND main, int page) {
    const Picture shot = captureClient(main);
    ASSERT_FALSE(shot.rgb.empty());
    std::vector<ControlInfo> shown;
    for (const ControlInfo& c : controls(main))
        if (c.visible) shown.push_back(c);
    for (const Expected& e : designedControls()) {
        if ((e.page != kFrame && e.page != page) || (e.muted != "yes" && e.muted != "no")) continue;
        const ControlInfo* label = nullptr;
        for (const ControlInfo& c : shown)
            if (c.rect.left == e.x && c.rect.top == e.y && c.className == "Static") label = &c;
        if (!label || label->text.empty()) continue;
        if (label->rect.top >= 608) continue;  // below the page area at the first size: nothing drawn
        bool alone = true;
        for (const ControlInfo& c : shown)
            alone = alone && (c.hwnd == label->hwnd || !overlaps(c.rect, label->rect));
        if (!alone) continue;
        int darkest = 3 * 255;
        for (int y = std::max(0L, label->rect.top); y < std::min<LONG>(shot.height, label->rect.bottom); ++y)
            for (int x = std::max(0L, label->rect.left); x < std::min<LONG>(shot.width, label->rect.right);
                 ++x) {
                const unsigned char* px = &shot.rgb[(static_cast<std::size_t>(y) * shot.width + x) * 3];
                darkest = std::min(darkest, px[0] + px[1] + px[2]);
            }
        const int mutedSum = 0x71 + 0x77 + 0x7B, primarySum = 0x26 + 0x29 + 0x2C;
        if (e.muted == "yes")
            EXPECT_TRUE(darkest >= mutedSum - 6 && darkest < 3 * 255)
                << "page " << page << ": \"" << label->text << "\" darkest " << darkest;
        else
            EXPECT_LE(darkest, primarySum + 60)
                << "page " << page << ": \"" << label->text << "\" darkest " << darkest;
    }
}

// Base units to pixels at scale 1.0 with the window's rounding, trunc(v + 0.5):
// a control scrolled above the top lands one pixel lower than its offset.
int pixels(int base) {
    return static_cast<int>(std::trunc(base + 0.5));
}

bool scrollBarShown(HWND main) {
    return (::GetWindowLongW(main, GWL_STYLE) & WS_VSCROLL) != 0;
}

int topOfTitle(HWND main, int page) {
    static const char* titles[] = {"Codex 模型切换", "API 配置", "Claude 一键配置", "工具与更新",
                                   "售后联系",       "一键安装", "Codex 更新"};
    for (const ControlInfo& c : controls(main))
        if (c.visible && c.text == titles[page] && c.rect.left == 204) return c.rect.top;
    return -1000;
}

void scroll(HWND main, UINT message, WPARAM wParam) {
    DWORD_PTR ignored = 0;
    ::SendMessageTimeoutW(main, message, wParam, 0, SMTO_NORMAL, 5000, &ignored);
}

std::wstring screenshotPath(int page, const wchar_t* suffix = L"") {
    return paths().artifacts + L"\\page-" + std::to_wstring(page) + suffix + L".png";
}

// The frame's controls, found at their designed places (pages at their top).
std::set<HWND> frameControls(HWND main) {
    std::set<HWND> frame;
    for (const ControlInfo& c : controls(main))
        for (const Expected& e : designedControls())
            if (e.page == kFrame && c.visible && c.rect.left == e.x && c.rect.top == e.y)
                frame.insert(c.hwnd);
    return frame;
}

// Where a control paints: its rectangle, cut to its window region if it has one.
RECT drawnArea(const ControlInfo& c) {
    RECT area = c.rect;
    HRGN region = ::CreateRectRgn(0, 0, 0, 0);
    const int kind = ::GetWindowRgn(c.hwnd, region);
    if (kind == NULLREGION) {
        area = RECT{};
    } else if (kind != ERROR) {
        RECT box{};
        ::GetRgnBox(region, &box);
        ::OffsetRect(&box, c.rect.left, c.rect.top);
        ::IntersectRect(&area, &c.rect, &box);
    }
    ::DeleteObject(region);
    return area;
}

// The frame below the page area, from the rule's top to the status line's
// bottom, right of the navigation column.
Picture frameBand(HWND main) {
    const int left = 204, top = 604, right = 946, bottom = 664;
    const Picture shot = captureClient(main);
    Picture band;
    if (shot.width < right || shot.height < bottom) return band;
    band.width = right - left;
    band.height = bottom - top;
    for (int y = top; y < bottom; ++y) {
        const auto* row = &shot.rgb[(static_cast<std::size_t>(y) * shot.width + left) * 3];
        band.rgb.insert(band.rgb.end(), row, row + band.width * 3);
    }
    return band;
}

// Page controls paint only inside the page area: no visible one's drawn area
// reaches below the viewport bottom or into a frame control, and the frame's
// band looks exactly as on a page that has nothing near it.
void expectInsidePageArea(HWND main, const std::set<HWND>& frame, const Picture& cleanBand,
                          const std::string& where) {
    std::vector<RECT> frameAreas;
    const auto list = controls(main);
    for (const ControlInfo& c : list)
        if (frame.count(c.hwnd)) frameAreas.push_back(c.rect);
    for (const ControlInfo& c : list) {
        if (!c.visible || frame.count(c.hwnd)) continue;
        const RECT drawn = drawnArea(c);
        if (::IsRectEmpty(&drawn)) continue;
        EXPECT_LE(drawn.bottom, pixels(608)) << where << ": \"" << c.text << "\" #" << c.id;
        for (const RECT& f : frameAreas)
            EXPECT_FALSE(overlaps(drawn, f))
                << where << ": \"" << c.text << "\" #" << c.id << " over the frame";
    }
    // The screen may lag behind the last paint for a moment; an overlap stays.
    Picture band;
    for (int waited = 0; waited < 2000; waited += 100) {
        band = frameBand(main);
        if (band.rgb == cleanBand.rgb) break;
        ::Sleep(100);
    }
    std::size_t differing = 0;
    int firstRow = -1;
    for (std::size_t i = 0; i < std::min(band.rgb.size(), cleanBand.rgb.size()); i += 3)
        if (std::memcmp(&band.rgb[i], &cleanBand.rgb[i], 3) != 0) {
            if (!differing++) firstRow = 604 + static_cast<int>(i / 3 / std::max(1, band.width));
        }
    EXPECT_TRUE(band.rgb.size() == cleanBand.rgb.size() && differing == 0)
        << where << ": " << differing << " pixels of the frame's band differ, the first in row " << firstRow;
}

struct Running {
    Profile profile;
    App app;
    HWND main = nullptr;
    explicit Running(const std::wstring& exe) {
        EXPECT_TRUE(app.start(exe, profile));
        main = app.waitForWindow();
        EXPECT_NE(main, nullptr);
    }
    Running(const std::wstring& exe, const std::string& stateBytes) {
        writeBytes(profile.stateFile(), stateBytes);
        EXPECT_TRUE(app.start(exe, profile));
        main = app.waitForWindow();
        EXPECT_NE(main, nullptr);
    }
};

TEST(Window, PagesControlsScrollingAndScreenshots) {
    Running run(paths().program);
    ASSERT_TRUE(run.main);
    HWND main = run.main;
    EXPECT_EQ(windowText(main), "Quorvel · Kestrive");
    RECT r{};
    ::GetWindowRect(main, &r);
    EXPECT_EQ(r.left, 470);
    EXPECT_EQ(r.top, 180);
    EXPECT_EQ(r.right - r.left, 980);
    EXPECT_EQ(r.bottom - r.top, 720);

    // First refresh: nothing saved, no Codex configuration, the built-in release.
    auto release = verifyEnvelope(builtinEnvelope(), releasePublicKey());
    ASSERT_FALSE(release.err);
    auto list = controls(main);
    std::set<std::string> texts;
    for (const auto& c : list)
        texts.insert(c.text);
    EXPECT_EQ(statusText(main), "就绪");
    EXPECT_TRUE(texts.count("配置版本  " + release.value.Version));
    EXPECT_TRUE(texts.count("程序版本  V18-r7"));
    EXPECT_TRUE(texts.count("当前配置  未检测到配置"));
    EXPECT_TRUE(texts.count("未保存 API"));
    EXPECT_TRUE(texts.count("Claude API 未保存"));
    for (int id : {101, 102, 103, 104, 504, 512})
        EXPECT_FALSE(::IsWindowEnabled(byId(list, id)->hwnd)) << id;
    for (int id : {201, 211, 503, 505, 506})
        EXPECT_TRUE(::IsWindowEnabled(byId(list, id)->hwnd)) << id;

    // The install page first, as at start-up.
    expectPage(main, 5);
    const int navigation[kPages] = {403, 402, 404, 406, 407, 401, 405};
    const int bottoms[kPages] = {528, 582, 632, 813, 484, 604, 662};
    const std::set<HWND> frame = frameControls(main);
    EXPECT_EQ(frame.size(), 13u);
    Picture cleanBand;
    for (int page = 0; page < kPages; ++page) {
        const std::string where = "page " + std::to_string(page);
        navigate(main, navigation[page]);
        expectPage(main, page);
        const bool scrolls = page == 2 || page == 3 || page == 6;
        EXPECT_EQ(scrollBarShown(main), scrolls) << where;
        ::Sleep(300);
        EXPECT_TRUE(screenshot(main, screenshotPath(page))) << where;
        expectTextColours(main, page);
        if (page == 0) cleanBand = frameBand(main);  // nothing of page 0 comes near the frame
        ASSERT_FALSE(cleanBand.rgb.empty());
        expectInsidePageArea(main, frame, cleanBand, where + " at the top");

        scroll(main, WM_VSCROLL, SB_BOTTOM);
        const int maxOffset = scrolls ? bottoms[page] - 608 : 0;
        EXPECT_EQ(topOfTitle(main, page), pixels(28 - maxOffset)) << where;
        if (!scrolls) continue;
        expectInsidePageArea(main, frame, cleanBand, where + " at the end");
        EXPECT_TRUE(screenshot(main, screenshotPath(page, L"-end"))) << where;
        scroll(main, WM_MOUSEWHEEL, MAKEWPARAM(0, 60));  // half a notch still moves a whole step
        EXPECT_EQ(topOfTitle(main, page), pixels(28 - std::max(0, maxOffset - 48))) << where;
        expectInsidePageArea(main, frame, cleanBand, where + " a step above the end");
        scroll(main, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-360)));
        EXPECT_EQ(topOfTitle(main, page), pixels(28 - maxOffset)) << "page " << page;
        scroll(main, WM_VSCROLL, SB_LINEUP);
        EXPECT_EQ(topOfTitle(main, page), pixels(28 - std::max(0, maxOffset - 48))) << "page " << page;
        scroll(main, WM_VSCROLL, SB_BOTTOM);
        // Leaving the page and coming back starts it at the top again.
        navigate(main, 401);
        navigate(main, navigation[page]);
        EXPECT_EQ(topOfTitle(main, page), 28) << "page " << page;
    }
}

TEST(Window, SecondInstanceIsTurnedAway) {
    Running first(paths().program);
    ASSERT_TRUE(first.main);
    App second;
    ASSERT_TRUE(second.start(paths().program, first.profile));
    MessageBoxInfo box = waitForMessageBox(second.pid());
    ASSERT_TRUE(box.hwnd);
    EXPECT_EQ(box.text, "配置工具已经打开，请切换到已有窗口。");
    EXPECT_EQ(box.caption, "Kestrive");
    ::Sleep(200);
    answer(box, IDOK);
    EXPECT_TRUE(second.waitForExit(10000));
    EXPECT_TRUE(::IsWindow(first.main));
    EXPECT_EQ(statusText(first.main), "就绪");
}

TEST(Window, UnreadableStateFileAsksForResave) {
    const std::string damaged = "not a DPAPI blob";
    Running run(paths().program, damaged);
    ASSERT_TRUE(run.main);
    EXPECT_EQ(statusText(run.main), "无法读取本机密钥，请在 API 配置中重新保存。");
    EXPECT_TRUE(fileExists(run.profile.stateFile()));
    EXPECT_EQ(readStateJson(run.profile), "");  // still the damaged bytes, not rewritten
}

std::string keyStatusLine(HWND main, int row) {
    for (const ControlInfo& c : controls(main))
        if (c.rect.left == 340 && c.rect.top == 160 + 88 * row && c.className == "Static") return c.text;
    return "(none)";
}

TEST(Keys, SaveClearMasksAndChangeMarks) {
    Running run(paths().program);
    ASSERT_TRUE(run.main);
    HWND main = run.main;
    click(main, 402);

    // Typing marks the row at once; a later refresh keeps the mark while the box differs.
    typeChars(main, 303, "x");
    EXPECT_EQ(keyStatusLine(main, 2), "修改后待保存");

    setEditText(main, 301, "  abcd1234  ");
    click(main, 201);
    EXPECT_TRUE(waitForStatus(main, "ChatGPT 的 API 已加密保存，其他模型的 API 未变。")) << statusText(main);
    EXPECT_EQ(keyStatusLine(main, 0), "已保存  ********");
    EXPECT_EQ(keyStatusLine(main, 2), "修改后待保存");
    std::string json = readStateJson(run.profile);
    EXPECT_NE(json.find("\"default\":{\"api\":\"abcd1234\""), std::string::npos) << json;

    setEditText(main, 302, "sk-claude-123456789");
    click(main, 202);
    EXPECT_TRUE(waitForStatus(main, "Claude 的 API 已加密保存，其他模型的 API 未变。")) << statusText(main);
    EXPECT_EQ(keyStatusLine(main, 1), "已保存  **** 6789");
    json = readStateJson(run.profile);
    EXPECT_NE(json.find("\"api\":\"abcd1234\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"claude\":{\"api\":\"sk-claude-123456789\""), std::string::npos) << json;
    auto list = controls(main);
    for (int id : {101, 102, 504, 512})
        EXPECT_TRUE(::IsWindowEnabled(byId(list, id)->hwnd)) << id;
    for (int id : {103, 104})
        EXPECT_FALSE(::IsWindowEnabled(byId(list, id)->hwnd)) << id;
    int claudeLines = 0;
    for (const ControlInfo& c : list)
        claudeLines += c.text == "Claude API 已保存  **** 6789";
    EXPECT_EQ(claudeLines, 2);

    // An inner blank is refused with a warning and nothing is written.
    setEditText(main, 303, "bad key");
    PostMessageW(main, WM_COMMAND, MAKEWPARAM(203, BN_CLICKED), 0);
    MessageBoxInfo warning = waitForMessageBox(run.app.pid());
    ASSERT_TRUE(warning.hwnd);
    EXPECT_EQ(warning.text, "请填写完整 API 密钥，不能包含空格或换行。");
    answer(warning, IDOK);
    EXPECT_EQ(readStateJson(run.profile), json);

    // Clearing asks first; No changes nothing.
    const std::string before = statusText(main);
    PostMessageW(main, WM_COMMAND, MAKEWPARAM(211, BN_CLICKED), 0);
    MessageBoxInfo question = waitForMessageBox(run.app.pid());
    ASSERT_TRUE(question.hwnd);
    EXPECT_EQ(question.text, "清除 ChatGPT 在本工具中保存的 API？\n\n不删除 ChatGPT 当前使用的配置及备份。");
    answer(question, IDNO);
    settle(main);
    EXPECT_EQ(statusText(main), before);
    EXPECT_EQ(readStateJson(run.profile), json);

    PostMessageW(main, WM_COMMAND, MAKEWPARAM(211, BN_CLICKED), 0);
    question = waitForMessageBox(run.app.pid());
    ASSERT_TRUE(question.hwnd);
    answer(question, IDYES);
    EXPECT_TRUE(waitForStatus(main, "已清除 ChatGPT 保存的 API。"));
    EXPECT_EQ(keyStatusLine(main, 0), "未保存 API");
    json = readStateJson(run.profile);
    EXPECT_EQ(json.find("abcd1234"), std::string::npos) << json;
    EXPECT_NE(json.find("sk-claude-123456789"), std::string::npos) << json;

    // A new start shows the saved key from the file.
    run.app.kill();
    App again;
    ASSERT_TRUE(again.start(paths().program, run.profile));
    HWND second = again.waitForWindow();
    ASSERT_TRUE(second);
    EXPECT_EQ(keyStatusLine(second, 1), "已保存  **** 6789");
    EXPECT_EQ(keyStatusLine(second, 0), "未保存 API");
}

TEST(Jobs, BusyStateAndCloseGuard) {
    Running run(paths().testProgram);
    ASSERT_TRUE(run.main);
    HWND main = run.main;
    const DWORD pid = run.app.pid();

    click(main, 9001);
    EXPECT_TRUE(waitForStatus(main, "测试任务进行中..."));
    auto list = controls(main);
    for (int id : {201, 211, 505, 506, 503})
        EXPECT_FALSE(::IsWindowEnabled(byId(list, id)->hwnd)) << id;
    EXPECT_FALSE(::IsWindowEnabled(byId(list, 301)->hwnd));
    EXPECT_TRUE(::IsWindowEnabled(byId(list, 402)->hwnd));
    click(main, 402);  // navigation still works
    EXPECT_EQ(topOfTitle(main, 1), 28);

    ::PostMessageW(main, WM_CLOSE, 0, 0);
    MessageBoxInfo guard = waitForMessageBox(pid);
    ASSERT_TRUE(guard.hwnd);
    EXPECT_EQ(guard.text, "当前操作尚未结束，请先完成打开的工具或等待处理完成。");
    answer(guard, IDOK);
    EXPECT_TRUE(::IsWindow(main));

    release(9001);
    EXPECT_TRUE(waitForStatus(main, "测试任务已结束。"));
    list = controls(main);
    for (int id : {201, 211, 505, 506, 503})
        EXPECT_TRUE(::IsWindowEnabled(byId(list, id)->hwnd)) << id;

    // Two installer runs: each product's buttons wait for their own run.
    click(main, 9003);
    click(main, 9004);
    ASSERT_TRUE(waitForStatus(main, "测试安装进行中..."));
    list = controls(main);
    for (int id : {506, 507, 508, 503, 514, 517})
        EXPECT_FALSE(::IsWindowEnabled(byId(list, id)->hwnd)) << id;
    for (int id : {511, 513, 201})
        EXPECT_TRUE(::IsWindowEnabled(byId(list, id)->hwnd)) << id;

    // A job asking to close the program meets the guard while a run is going on.
    click(main, 9002);
    release(9002);
    guard = waitForMessageBox(pid);
    ASSERT_TRUE(guard.hwnd);
    EXPECT_EQ(guard.text, "当前操作尚未结束，请先完成打开的工具或等待处理完成。");
    answer(guard, IDOK);
    EXPECT_TRUE(::IsWindow(main));

    release(9003);
    EXPECT_TRUE(waitForStatus(main, "测试安装已结束。 另一个安装流程仍在进行。"));
    release(9004);
    EXPECT_TRUE(waitForStatus(main, "测试安装已结束。"));
    // With no run left, a job asking to close ends the program.
    click(main, 9002);
    release(9002);
    EXPECT_TRUE(run.app.waitForExit(10000));
}

LRESULT queryEndSession(HWND main) {
    DWORD_PTR answer = 0xBAD;
    ::SendMessageTimeoutW(main, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 5000, &answer);
    return static_cast<LRESULT>(answer);
}

TEST(Session, ComApartmentAndLogOffWhileWorking) {
    Running run(paths().testProgram);
    ASSERT_TRUE(run.main);
    HWND main = run.main;
    click(main, 9005);  // the window thread joins a single-threaded apartment before ShellExecuteW runs on it
    EXPECT_TRUE(waitForStatus(main, "COM: STA"));

    // A log-off is refused while a job or an installer run is active, and allowed again after it.
    EXPECT_EQ(queryEndSession(main), TRUE);
    click(main, 9001);
    ASSERT_TRUE(waitForStatus(main, "测试任务进行中..."));
    EXPECT_EQ(queryEndSession(main), FALSE);
    release(9001);
    ASSERT_TRUE(waitForStatus(main, "测试任务已结束。"));
    EXPECT_EQ(queryEndSession(main), TRUE);
    click(main, 9004);
    ASSERT_TRUE(waitForStatus(main, "测试安装进行中..."));
    EXPECT_EQ(queryEndSession(main), FALSE);
    release(9004);
    ASSERT_TRUE(waitForStatus(main, "测试安装已结束。"));
    EXPECT_EQ(queryEndSession(main), TRUE);
    EXPECT_TRUE(::IsWindow(main));
}

TEST(Contact, CopyPutsTheWeChatIdOnTheClipboard) {
    Running run(paths().program);
    ASSERT_TRUE(run.main);
    click(run.main, 407);
    click(run.main, 505);
    EXPECT_EQ(statusText(run.main), "微信号已复制。");
    EXPECT_EQ(clipboardText(), settings::kSupportWeChat);
}

TEST(Commands, SwitchWithoutKeyOpensApiPageAndCancelledResetDoesNothing) {
    Running run(paths().program);
    ASSERT_TRUE(run.main);
    click(run.main, 403);
    click(run.main, 102);  // no "claude" key saved
    EXPECT_EQ(topOfTitle(run.main, 1), 28);
    EXPECT_EQ(statusText(run.main), "就绪");

    click(run.main, 406);
    ::PostMessageW(run.main, WM_COMMAND, MAKEWPARAM(517, BN_CLICKED), 0);
    MessageBoxInfo question = waitForMessageBox(run.app.pid());
    ASSERT_TRUE(question.hwnd);
    EXPECT_EQ(question.text,
              "将清除 Codex 当前登录和接入配置，并强制重启。请先保存工作，重启后需重新登录帐号。");
    answer(question, IDNO);
    settle(run.main);
    EXPECT_EQ(statusText(run.main), "就绪");
    EXPECT_TRUE(::IsWindowEnabled(::GetDlgItem(run.main, 503)));  // no job was started
}

}  // namespace

const Paths& paths() {
    static Paths p;
    return p;
}

}  // namespace kestrive::acceptance

int wmain(int argc, wchar_t** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc == 3 && std::wstring(argv[1]) == L"--screenshot")
        return kestrive::acceptance::screenshotRunning(argv[2], 120000) ? 0 : 1;
    if (argc == 4 && std::wstring(argv[1]) == L"--picture")
        return kestrive::acceptance::pictureOfFreshStart(argv[3], argv[2]) ? 0 : 1;
    if (argc != 5) {
        fwprintf(stderr,
                 L"usage: kestrive_acceptance Kestrive.exe Kestrive-test.exe artifacts-folder controls.tsv\n"
                 L"       kestrive_acceptance --screenshot file.png\n"
                 L"       kestrive_acceptance --picture file.png Kestrive.exe\n");
        return 2;
    }
    auto& p = const_cast<kestrive::acceptance::Paths&>(kestrive::acceptance::paths());
    p.program = argv[1];
    p.testProgram = argv[2];
    p.artifacts = argv[3];
    p.controls = argv[4];
    return RUN_ALL_TESTS();
}
