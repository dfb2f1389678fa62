// The API page's connection check end to end: Kestrive.exe under Wine asks the
// local shop that run.sh starts (on the compiled-in API address) with four
// saved keys, which check-keys.json makes a slow good key with some left, a good
// key with little left whose relay lacks the family's default model, an unknown
// key and a busy one; then four more: unlimited, expired, a relay without the
// billing answers, and a large amount on a slow key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "acceptance/driver.h"

namespace kestrive::acceptance {
namespace {

constexpr int kApiPage = 402;
constexpr int kCheck = 221;
// The shop knows these (check-keys.json); the third it does not.
const char* const kKeys[] = {"sk-acceptance-check-0001", "sk-acceptance-check-0002",
                             "sk-acceptance-check-0003", "sk-acceptance-check-0004"};
const char* const kMoreKeys[] = {"sk-acceptance-check-0005", "sk-acceptance-check-0006",
                                 "sk-acceptance-check-0007", "sk-acceptance-check-0008"};

bool shopRunning() {
    wchar_t value[8];
    return ::GetEnvironmentVariableW(L"KESTRIVE_ACCEPTANCE_SHOP", value, 8) > 0;
}

// The four key status lines of the API page, top to bottom.
std::vector<ControlInfo> keyStatusLines(HWND main) {
    std::vector<ControlInfo> lines;
    for (const ControlInfo& c : controls(main))
        if (c.visible && c.className == "Static" &&
            (c.text.rfind("已保存", 0) == 0 || c.text.rfind("未保存", 0) == 0 ||
             c.text.rfind("修改后", 0) == 0))
            lines.push_back(c);
    std::sort(lines.begin(), lines.end(),
              [](const ControlInfo& a, const ControlInfo& b) { return a.rect.top < b.rect.top; });
    return lines;
}

// Width of the text in the window's body font at the label's scale.
int drawnWidth(const ControlInfo& label) {
    const double scale = (label.rect.right - label.rect.left) / 480.0;
    HDC dc = ::GetDC(nullptr);
    HFONT font = ::CreateFontW(-static_cast<int>(std::trunc(15 * scale + 0.5)), 0, 0, 0, 400, FALSE, FALSE,
                               FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                               CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Microsoft YaHei UI");
    HGDIOBJ old = ::SelectObject(dc, font);
    auto w = wide(label.text);
    SIZE size{};
    ::GetTextExtentPoint32W(dc, w->c_str(), static_cast<int>(w->size()), &size);
    ::SelectObject(dc, old);
    ::DeleteObject(font);
    ::ReleaseDC(nullptr, dc);
    return size.cx;
}

// The darkest pixel of a label as painted: its text colour (anti-aliasing only lightens it).
struct Pixel {
    int r = 255, g = 255, b = 255;
};
Pixel darkestPixel(const Picture& shot, const RECT& rect) {
    Pixel darkest;
    for (int y = std::max(0L, rect.top); y < std::min<LONG>(shot.height, rect.bottom); ++y)
        for (int x = std::max(0L, rect.left); x < std::min<LONG>(shot.width, rect.right); ++x) {
            const unsigned char* px = &shot.rgb[(static_cast<std::size_t>(y) * shot.width + x) * 3];
            if (px[0] + px[1] + px[2] < darkest.r + darkest.g + darkest.b) darkest = {px[0], px[1], px[2]};
        }
    return darkest;
}

// Whether any dark pixel of the label is grey rather than coloured: text left in a grey.
bool anyDarkGrey(const Picture& shot, const RECT& rect) {
    for (int y = std::max(0L, rect.top); y < std::min<LONG>(shot.height, rect.bottom); ++y)
        for (int x = std::max(0L, rect.left); x < std::min<LONG>(shot.width, rect.right); ++x) {
            const unsigned char* px = &shot.rgb[(static_cast<std::size_t>(y) * shot.width + x) * 3];
            if (px[0] < 200 && px[1] < 200 && px[2] < 200 && std::abs(px[0] - px[2]) < 30) return true;
        }
    return false;
}

// Amber B26A00, or the muted grey 71777B.
bool isAmber(const Pixel& p) {
    return std::abs(p.r - 0xB2) <= 24 && std::abs(p.g - 0x6A) <= 24 && p.b <= 40;
}
bool isMutedGrey(const Pixel& p) {
    return std::abs(p.r - 0x71) <= 24 && std::abs(p.g - 0x77) <= 24 && std::abs(p.b - 0x7B) <= 24;
}

void saveKeys(HWND main, const char* const (&keys)[4]) {
    for (int r = 0; r < 4; ++r) {
        setEditText(main, 301 + r, keys[r]);
        click(main, 201 + r);
    }
}

// Every file and folder below a folder, as relative paths.
void listTree(const std::wstring& root, const std::wstring& under, std::set<std::wstring>& out) {
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileW((root + under + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        out.insert(under + L"\\" + name);
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) listTree(root, under + L"\\" + name, out);
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
}

bool enabled(HWND main, int id) {
    const ControlInfo* c = byId(controls(main), id);
    return c && ::IsWindowEnabled(c->hwnd);
}

// Starts the program with a fresh profile and shows the API page; null when no window came.
HWND apiPage(App& app, Profile& profile) {
    if (!app.start(paths().program, profile)) return nullptr;
    HWND main = app.waitForWindow();
    if (main) navigate(main, kApiPage);
    return main;
}

TEST(ConnectionCheck, RowsAndSummaryAfterACheckAgainstTheShop) {
    if (!shopRunning()) GTEST_SKIP() << "needs the local shop (run.sh starts it)";
    Profile profile;
    App app;
    HWND main = apiPage(app, profile);
    ASSERT_TRUE(main);

    const ControlInfo* button = byId(controls(main), kCheck);
    ASSERT_TRUE(button);
    EXPECT_EQ(button->text, "检测连接");
    EXPECT_FALSE(::IsWindowEnabled(button->hwnd)) << "no key saved yet";
    saveKeys(main, kKeys);
    EXPECT_TRUE(enabled(main, kCheck));

    std::set<std::wstring> before;
    listTree(profile.root, L"", before);
    click(main, kCheck);
    // The first key's answer takes two seconds: the job is still running.
    EXPECT_EQ(statusText(main), "正在检测连接...");
    EXPECT_FALSE(enabled(main, kCheck));
    EXPECT_FALSE(enabled(main, 201));
    EXPECT_TRUE(enabled(main, 403));
    ASSERT_TRUE(waitForStatus(main, "2 个密钥可用，1 个无效，1 个未能确认。", 30000)) << statusText(main);
    EXPECT_TRUE(enabled(main, kCheck));

    std::vector<ControlInfo> lines = keyStatusLines(main);
    ASSERT_EQ(lines.size(), 4u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        lines[0].text, m,
        std::regex("已保存  \\*\\*\\*\\* 0001  可用 · (\\d+) ms · 3 个模型 · 剩余额度 \\$12\\.34")))
        << lines[0].text;
    EXPECT_GE(std::stoi(m[1]), 2000) << "the time to the model list's answer";
    EXPECT_LT(std::stoi(m[1]), 4000) << "the model list's time alone";
    // Too long for its label: the time goes first, then the model's name is cut as little as the
    // font allows; the amount stays whole.
    const std::string name = "claude-opus-4-8";
    ASSERT_TRUE(std::regex_match(lines[1].text, m,
                                 std::regex("已保存  \\*\\*\\*\\* 0002  可用 · 默认模型 "
                                            "([-a-z0-9]*)… 暂不可用 · 剩余额度不足 \\$0\\.05")))
        << lines[1].text;
    ASSERT_LT(m[1].length(), name.size());
    EXPECT_EQ(name.compare(0, m[1].length(), m[1].str()), 0) << lines[1].text;
    ControlInfo longer = lines[1];
    longer.text = "已保存  **** 0002  可用 · 默认模型 " + name.substr(0, m[1].length() + 1) +
                  "… 暂不可用 · 剩余额度不足 $0.05";
    EXPECT_GT(drawnWidth(longer), lines[1].rect.right - lines[1].rect.left) << "one letter more would fit";
    EXPECT_EQ(lines[2].text, "已保存  **** 0003  密钥无效或已过期（401）");
    EXPECT_EQ(lines[3].text, "已保存  **** 0004  中转站繁忙（429）");
    for (const ControlInfo& line : lines) {
        EXPECT_LE(drawnWidth(line), line.rect.right - line.rect.left) << line.text;
        for (const char* key : kKeys)
            EXPECT_EQ(line.text.find(key), std::string::npos);
    }
    // Little left: the whole line in amber; the others keep the muted grey.
    const Picture shot = captureClient(main);
    ASSERT_FALSE(shot.rgb.empty());
    const Pixel warned = darkestPixel(shot, lines[1].rect);
    EXPECT_TRUE(isAmber(warned)) << warned.r << "," << warned.g << "," << warned.b;
    EXPECT_FALSE(anyDarkGrey(shot, lines[1].rect)) << "the whole line in amber";
    for (int r : {0, 2, 3}) {
        const Pixel p = darkestPixel(shot, lines[r].rect);
        EXPECT_TRUE(isMutedGrey(p)) << lines[r].text << ": " << p.r << "," << p.g << "," << p.b;
    }
    std::set<std::wstring> after;
    listTree(profile.root, L"", after);
    EXPECT_TRUE(before == after) << "the check left a file";
    EXPECT_TRUE(screenshot(main, paths().artifacts + L"\\check-api-page.png"));

    // Saving a key again drops its result; the others come back with the refresh.
    click(main, 202);
    lines = keyStatusLines(main);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1].text, "已保存  **** 0002");
    const Pixel plain = darkestPixel(captureClient(main), lines[1].rect);
    EXPECT_TRUE(isMutedGrey(plain)) << "the amber goes with the result: " << plain.r << "," << plain.g << ","
                                    << plain.b;
    EXPECT_EQ(lines[2].text, "已保存  **** 0003  密钥无效或已过期（401）");
    // Clearing one drops it as well, also when the same key is saved again.
    click(main, 214);
    MessageBoxInfo box = waitForMessageBox(app.pid());
    ASSERT_TRUE(box.hwnd);
    answer(box, IDYES);
    setEditText(main, 304, kKeys[3]);
    click(main, 204);
    lines = keyStatusLines(main);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3].text, "已保存  **** 0004");
    EXPECT_TRUE(std::regex_match(
        lines[0].text,
        std::regex("已保存  \\*\\*\\*\\* 0001  可用 · \\d+ ms · 3 个模型 · 剩余额度 \\$12\\.34")))
        << lines[0].text;
}

TEST(ConnectionCheck, UnlimitedExpiredUnknownAndALargeAmount) {
    if (!shopRunning()) GTEST_SKIP() << "needs the local shop (run.sh starts it)";
    Profile profile;
    App app;
    HWND main = apiPage(app, profile);
    ASSERT_TRUE(main);
    saveKeys(main, kMoreKeys);
    click(main, kCheck);
    ASSERT_TRUE(waitForStatus(main, "4 个密钥可用。", 30000)) << statusText(main);

    std::vector<ControlInfo> lines = keyStatusLines(main);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(std::regex_match(
        lines[0].text, std::regex("已保存  \\*\\*\\*\\* 0005  可用 · \\d+ ms · 1 个模型 · 额度不限")))
        << lines[0].text;
    // 20 December 2025, noon UTC, seen from the program's zone in a later year.
    EXPECT_TRUE(std::regex_match(
        lines[1].text,
        std::regex("已保存  \\*\\*\\*\\* 0006  可用 · \\d+ ms · 1 个模型 · 已于 2025年12月20日 过期")))
        << lines[1].text;
    // No billing answers: nothing is shown, never zero.
    EXPECT_TRUE(
        std::regex_match(lines[2].text, std::regex("已保存  \\*\\*\\*\\* 0007  可用 · \\d+ ms · 2 个模型")))
        << lines[2].text;
    // The usual line too long for its label: the time is left out first.
    EXPECT_EQ(lines[3].text, "已保存  **** 0008  可用 · 3 个模型 · 剩余额度 $123456789012.50");
    // The screen is read: this window, which started after another one went, in front and drawn now.
    ::SetForegroundWindow(main);
    ::RedrawWindow(main, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    settle(main);
    ControlInfo timed = lines[3];  // the key answers after two seconds: four digits at least
    timed.text = "已保存  **** 0008  可用 · 2000 ms · 3 个模型 · 剩余额度 $123456789012.50";
    EXPECT_GT(drawnWidth(timed), timed.rect.right - timed.rect.left) << "the time had to go";
    const Picture shot = captureClient(main);
    ASSERT_FALSE(shot.rgb.empty());
    for (std::size_t r = 0; r < lines.size(); ++r) {
        EXPECT_LE(drawnWidth(lines[r]), lines[r].rect.right - lines[r].rect.left) << lines[r].text;
        const Pixel p = darkestPixel(shot, lines[r].rect);
        EXPECT_EQ(isAmber(p), r == 1) << lines[r].text << ": " << p.r << "," << p.g << "," << p.b;
        for (const char* key : kMoreKeys)
            EXPECT_EQ(lines[r].text.find(key), std::string::npos);
    }
    EXPECT_TRUE(screenshot(main, paths().artifacts + L"\\check-api-page-2.png"));
}

}  // namespace
}  // namespace kestrive::acceptance
