// "导出诊断信息" (519) end to end: Kestrive.exe under Wine with two keys saved
// through the window and planted, with secrets of the customer's own, in
// every file the bundle reads; the zip it leaves on the Desktop is opened and
// every entry searched.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "acceptance/driver.h"
#include "platform/zip.h"
#include "support/acl_win.h"

namespace kestrive::acceptance {
namespace {

// Both keys are saved through the window and also planted in the files, so finding either one in
// an entry means it was copied unmasked. The second ends in "5Gf1", which is the tail the
// config.toml check expects after masking.
const std::string kDefaultKey = "sk-accept-default-Hn4Rt8Wq2Zx6Lp0V";
const std::string kClaudeKey = "clk-accept-Jd7Mv3Bs9Ky5Gf1";
// These are not saved keys but values from the user's own settings (an MCP token, a header value,
// a hook command), and the bundle must drop them as well.
const std::vector<std::string> kOwnSecrets = {"ghp_ownMcpToken8812", "own-header-value-3391",
                                              "own-hook-cmd-7742"};

// Each char becomes its byte followed by a zero byte after the FF FE mark. That is UTF-16LE only
// for ASCII input; for example "ab" becomes FF FE 61 00 62 00.
std::string utf16le(const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii)
        out += std::string{c, '\0'};
    return out;
}

// Read in binary, so CRLFs and the zip's bytes come back unchanged.
std::string readAll(const std::wstring& path) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Every file the export reads gets a saved key or an own secret in a place where a plain copy
// would expose it. Two of the files are UTF-16 with a BOM, so the bundle has to decode them.
void plant(const Profile& p) {
    const std::wstring codex = p.userProfile() + L"\\.codex\\";
    writeBytes(
        codex + L"config.toml",
        utf16le(
            "model = \"gpt-5.5\"\r\nmodel_provider = \"Open\"\r\n[model_providers.Open]\r\nname = "
            "\"Open\"\r\n"
            "base_url = \"https://relay.example/v1\"\r\nexperimental_bearer_token = \"" +
            kClaudeKey +
            "\"\r\nhttp_headers = { \"X-Own\" = \"own-header-value-3391\" }\r\n"
            "[mcp_servers.gh]\r\ncommand = \"npx\"\r\nenv = { GITHUB_TOKEN = \"ghp_ownMcpToken8812\" }\r\n"));
    // This file appears in the bundle as codex/auth.json.txt.
    writeBytes(codex + L"auth.json", "{\n  \"OPENAI_API_KEY\": \"" + kDefaultKey + "\"\n}\n");
    writeBytes(p.userProfile() + L"\\.claude\\settings.json",
               "{\"env\":{\"ANTHROPIC_AUTH_TOKEN\":\"" + kClaudeKey +
                   "\",\"ANTHROPIC_BASE_URL\":\"https://relay.example\"},\"hooks\":{\"Stop\":[{\"hooks\":[{"
                   "\"type\":\"command\",\"command\":\"own-hook-cmd-7742\"}]}]}}");
    const std::wstring desktop = p.localAppData() + L"\\Claude-3p\\";
    writeBytes(desktop + L"claude_desktop_config.json",
               utf16le("{\"deploymentMode\":\"3p\",\"mcpServers\":{\"gh\":{\"env\":{\"TOKEN\":\"ghp_"
                       "ownMcpToken8812\"}}}}"));
    writeBytes(desktop + L"configLibrary\\_meta.json", "{\"appliedId\":\"\",\"entries\":[]}");
    writeBytes(desktop + L"configLibrary\\11111111-2222-4333-8444-555555555555.json",
               "{\"inferenceGatewayApiKey\":\"" + kClaudeKey + "\"}");
    const std::wstring updates = p.localAppData() + L"\\Quorvel\\Kestrive\\updates\\";
    // Here the key follows "Bearer" inside a log line, not a setting.
    writeBytes(updates + L"program-update.log",
               "2026-12-01T01:00:00Z Updater started.\r\n2026-12-01T01:00:01Z Error: Bearer " + kDefaultKey +
                   "\r\n");
    // The result file is UTF-16 and carries the second key after the error code.
    writeBytes(updates + L"program-update-result.txt", utf16le("FAILED:UPDATE_HASH " + kClaudeKey));
    // A large archive in the cache: hashing it keeps the job busy long enough to be seen.
    writeBytes(updates + L"0000000000000000000000000000000000000000000000000000000000000000.zip",
               std::string(60u << 20, 'z'));
}

// Saves two keys, exports, then opens the zip and checks its entry names and order, that no secret
// or profile path appears, the summary lines and the masked token.
TEST(Diagnostics, BundleOnTheDesktopHoldsNoKey) {
    Profile profile;
    plant(profile);
    // The known-folder lookup may name the profile's Desktop; it must exist to be used.
    std::filesystem::create_directories(std::filesystem::path(profile.userProfile() + L"\\Desktop"));
    App app;
    ASSERT_TRUE(app.start(paths().program, profile));
    HWND main = app.waitForWindow();
    ASSERT_TRUE(main);

    // The edit and save button pairs are 301/201 and 302/202, one pair for each row.
    navigate(main, 402);
    setEditText(main, 301, kDefaultKey);
    click(main, 201);
    setEditText(main, 302, kClaudeKey);
    click(main, 202);
    // Page 407 holds button 519.
    navigate(main, 407);
    auto list = controls(main);
    const ControlInfo* button = byId(list, 519);
    ASSERT_TRUE(button);
    EXPECT_EQ(button->text, "导出诊断信息");
    EXPECT_TRUE(button->visible);
    ::Sleep(300);
    EXPECT_TRUE(screenshot(main, paths().artifacts + L"\\support-page.png"));

    click(main, 519);
    EXPECT_TRUE(waitForStatus(main, "正在导出诊断信息...")) << statusText(main);
    // The button stays disabled while the job runs, so a second export cannot start; it is enabled
    // again after success.
    EXPECT_FALSE(::IsWindowEnabled(byId(controls(main), 519)->hwnd));
    const std::string prefix = "诊断包已保存到桌面：";
    std::string result;
    // Up to 600 polls of 100 ms (about 60 s) wait for the prefix. The failure text ends the wait
    // early, so the assertion shows that text.
    for (int i = 0; i < 600 && result.rfind(prefix, 0) != 0; ++i) {
        ::Sleep(100);
        result = statusText(main);
        if (result == "诊断包未能保存，请检查桌面和临时文件夹的写入权限。") break;
    }
    ASSERT_EQ(result.rfind(prefix, 0), 0u) << result;
    EXPECT_TRUE(::IsWindowEnabled(byId(controls(main), 519)->hwnd));
    // What follows the prefix is the zip's full path.
    const std::string path = result.substr(prefix.size());
    // The prefix's Desktop may be the machine's own home folder: the zip goes,
    // whatever the test finds.
    struct Remove {
        // The destructor runs on every exit from the test, including a failed ASSERT, so the zip
        // is always deleted.
        std::wstring file;
        ~Remove() { ::DeleteFileW(file.c_str()); }
    } remove{*wide(path)};
    EXPECT_NE(path.find("\\Kestrive-诊断-"), std::string::npos) << path;
    EXPECT_EQ(path.substr(path.size() - 4), ".zip");

    // Owner-only, like every file the program writes for the user.
    EXPECT_EQ(test::daclOf(path), "D:" + std::string(test::underWine() ? "" : "P") + "(A;;FA;;;SY)(A;;FA;;;" +
                                      test::userSid() + ")");

    const std::string zip = readAll(*wide(path));
    // ZipLimits{} means the default limits; err is set when the archive cannot be read within
    // them.
    auto entries = readZip(zip, ZipLimits{});
    ASSERT_FALSE(entries.err) << entries.err.text();
    std::vector<std::string> names;
    for (const ZipEntry& e : entries.value)
        names.push_back(e.name);
    // The order is fixed: later checks read entries 0, 1 and 2 by position as summary, files list
    // and config.toml.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "summary.txt", "files.txt", "codex/config.toml", "codex/auth.json.txt",
                         "claude/settings.json", "claude-desktop/claude_desktop_config.json",
                         "claude-desktop/configLibrary/_meta.json",
                         "claude-desktop/configLibrary/11111111-2222-4333-8444-555555555555.json",
                         "update/program-update.log", "update/program-update-result.txt"}));

    // The profile root is forbidden too, so the bundle must not show the temp folder; files.txt
    // writes %LOCALAPPDATA% and %USERPROFILE% instead.
    std::vector<std::string> forbidden = {kDefaultKey, kClaudeKey, narrow(profile.root)};
    forbidden.insert(forbidden.end(), kOwnSecrets.begin(), kOwnSecrets.end());
    // This catches any sk- value, even a partly masked one: "sk-accept-Hn" still matches, because
    // "accept-Hn" has nine allowed characters.
    const std::regex skValue("sk-[A-Za-z0-9_-]{6,}");
    for (const ZipEntry& e : entries.value) {
        SCOPED_TRACE(e.name);
        for (const std::string& f : forbidden)
            EXPECT_EQ(e.data.find(f), std::string::npos) << f << "\n" << e.data;
        EXPECT_FALSE(std::regex_search(e.data, skValue)) << e.data;
    }
    const std::string& summary = entries.value[0].data;
    // The first two families report a saved key and the third does not, matching the two keys
    // saved above; no connection check has run.
    for (const char* line : {"ChatGPT (default)：是", "Claude (claude)：是", "Grok (grok)：否",
                             "上次连接检测：未检测", "Windows：", "屏幕：1920 × 1080"})
        EXPECT_NE(summary.find(line), std::string::npos) << line << "\n" << summary;
    // The locale's code pages, not the program's own UTF-8.
    std::smatch pages;
    ASSERT_TRUE(std::regex_search(summary, pages, std::regex("系统代码页：ANSI ([0-9]+)，OEM ([0-9]+)")))
        << summary;
    EXPECT_NE(pages[1], "65001");
    const std::string& files = entries.value[1].data;
    // files.txt lists state.dpapi as a file, and each copied entry with its source path and "已复制".
    EXPECT_NE(files.find("%LOCALAPPDATA%\\Quorvel\\Kestrive\\state.dpapi\t文件\t"), std::string::npos)
        << files;
    EXPECT_NE(files.find("claude/settings.json：%USERPROFILE%\\.claude\\settings.json，已复制"),
              std::string::npos)
        << files;
    // The token is kept but masked to four stars plus its last four characters.
    EXPECT_NE(entries.value[2].data.find("experimental_bearer_token = \"**** 5Gf1\""), std::string::npos)
        << entries.value[2].data;

    EXPECT_TRUE(screenshot(main, paths().artifacts + L"\\support-exported.png"));
    // The texts a support person reads, beside the screenshots.
    writeBytes(paths().artifacts + L"\\diag-summary.txt", summary);
    writeBytes(paths().artifacts + L"\\diag-files.txt", files);
}

}  // namespace
}  // namespace kestrive::acceptance
