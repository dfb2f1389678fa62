// The API page's connection check end to end: Kestrive.exe under Wine asks the
// local shop that run.sh starts (on the compiled-in API address) with four
// saved keys, which check-keys.json makes a slow good key, a good key whose
// relay lacks the family's default model, an unknown key and a busy one.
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

TEST(ConnectionCheck, RowsAndSummaryAfterACheckAgainstTheShop) {
    if (!shopRunning()) GTEST_SKIP() << "needs the local shop (run.sh starts it)";
    Profile profile;
    App app;
    ASSERT_TRUE(app.start(paths().program, profile));
    HWND main = app.waitForWindow();
    ASSERT_TRUE(main);

    navigate(main, kApiPage);
    const ControlInfo* button = byId(controls(main), kCheck);
    ASSERT_TRUE(button);
    EXPECT_EQ(button->text, "检测连接");
    EXPECT_FALSE(::IsWindowEnabled(button->hwnd)) << "no key saved yet";
    for (int r = 0; r < 4; ++r) {
        setEditText(main, 301 + r, kKeys[r]);
        click(main, 201 + r);
    }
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
    ASSERT_TRUE(std::regex_match(lines[0].text, m,
                                 std::regex("已保存  \\*\\*\\*\\* 0001  可用 · (\\d+) ms · 3 个模型")))
        << lines[0].text;
    EXPECT_GE(std::stoi(m[1]), 2000) << "the time to the answer";
    EXPECT_TRUE(std::regex_match(
        lines[1].text,
        std::regex("已保存  \\*\\*\\*\\* 0002  可用 · (\\d+ ms · )?默认模型 claude-opus-4-8 暂不可用")))
        << lines[1].text;
    EXPECT_EQ(lines[2].text, "已保存  **** 0003  密钥无效或已过期（401）");
    EXPECT_EQ(lines[3].text, "已保存  **** 0004  中转站繁忙（429）");
    for (const ControlInfo& line : lines) {
        EXPECT_LE(drawnWidth(line), line.rect.right - line.rect.left) << line.text;
        for (const char* key : kKeys)
            EXPECT_EQ(line.text.find(key), std::string::npos);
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
    EXPECT_TRUE(
        std::regex_match(lines[0].text, std::regex("已保存  \\*\\*\\*\\* 0001  可用 · \\d+ ms · 3 个模型")))
        << lines[0].text;
}

}  // namespace
}  // namespace kestrive::acceptance
