// "还原配置" end to end: Kestrive.exe under Wine with the powershell.exe
// stand-in, two switches through the window, then the task dialog's three
// choices: undo, cancel, and back to the files from before Kestrive.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "acceptance/driver.h"
#include "acceptance/standin.h"
#include "support/acl_win.h"

namespace kestrive::acceptance {
namespace {

namespace fs = std::filesystem;

constexpr char kDefaultKey[] = "sk-default-acceptance-0123456789";
constexpr char kClaudeKey[] = "sk-claude-acceptance-0123456789";
constexpr int kUndoButton = 1001, kOriginalButton = 1002;

std::optional<std::string> bytesOf(const std::wstring& path) {
    std::ifstream f(fs::path(path), std::ios::binary);
    if (!f) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(f), {});
}

using Files = std::map<std::string, std::optional<std::string>>;
Files codexFiles(const std::wstring& folder) {
    Files out;
    for (const char* name : {"auth.json", "config.toml", "codex-models.json"})
        out[name] = bytesOf(folder + L"\\" + std::wstring(name, name + std::strlen(name)));
    return out;
}

// Every text in the dialog (instruction, content, buttons, footer) joined.
std::string dialogTexts(HWND dialog) {
    std::string all = windowText(dialog);
    ::EnumChildWindows(
        dialog,
        [](HWND child, LPARAM param) -> BOOL {
            *reinterpret_cast<std::string*>(param) += "\n" + windowText(child);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&all));
    return all;
}

// The PowerShell text of a hidden lifecycle run: "-EncodedCommand" is its last
// argument but one.
std::string lifecycleCommand(const StandIn::Run& run) {
    if (run.args.size() < 2 || run.args[run.args.size() - 2] != "-EncodedCommand") return {};
    return encodedCommandText(run.args.back());
}

bool waitForStatusStart(HWND main, const std::string& start, int timeoutMs) {
    const DWORD until = ::GetTickCount() + timeoutMs;
    while (::GetTickCount() < until) {
        if (statusText(main).rfind(start, 0) == 0) return true;
        ::Sleep(100);
    }
    return false;
}

TEST(Restore, UndoCancelAndFirstConfigurationThroughTheWindow) {
    Profile profile;
    StandIn standIn(L"0", profile);
    if (!standIn.ready) GTEST_SKIP() << "the stand-in replaces powershell.exe only inside a Wine prefix";
    // The customer's own Codex set-up from before Kestrive: a key of theirs, no model catalogue.
    const std::wstring codex = profile.userProfile() + L"\\.codex";
    fs::create_directories(fs::path(codex));
    const std::string customerAuth = "{\n  \"OPENAI_API_KEY\": \"sk-customer-own-before\"\n}\n";
    const std::string customerConfig = "model = \"o3\"\r\n";
    writeBytes(codex + L"\\auth.json", customerAuth);
    writeBytes(codex + L"\\config.toml", customerConfig);
    const Files before = codexFiles(codex);

    App app;
    ASSERT_TRUE(app.start(paths().program, profile));
    HWND main = app.waitForWindow();
    ASSERT_TRUE(main);

    // Nothing changed yet: nothing to restore, and no dialog.
    navigate(main, 406);
    click(main, 518);
    EXPECT_TRUE(waitForStatus(main, "没有可还原的配置备份。")) << statusText(main);

    navigate(main, 402);
    setEditText(main, 301, kDefaultKey);
    click(main, 201);
    setEditText(main, 302, kClaudeKey);
    click(main, 202);
    navigate(main, 403);
    click(main, 102);
    ASSERT_TRUE(waitForStatusStart(main, "已切换至 ", 60000)) << statusText(main);
    const Files afterFirst = codexFiles(codex);
    ASSERT_TRUE(afterFirst.at("codex-models.json"));
    click(main, 101);
    ASSERT_TRUE(waitForStatusStart(main, "已切换至 ", 60000)) << statusText(main);
    ASSERT_NE(codexFiles(codex), afterFirst);
    int runs = standIn.runs();

    // Undo the second switch.
    navigate(main, 406);
    ::SendMessageW(main, WM_VSCROLL, SB_BOTTOM, 0);
    settle(main);
    ::Sleep(300);
    EXPECT_TRUE(screenshot(main, paths().artifacts + L"\\restore-tools-page.png"));
    click(main, 518);
    MessageBoxInfo dialog = waitForMessageBox(app.pid());
    ASSERT_TRUE(dialog.hwnd);
    ::Sleep(300);
    EXPECT_TRUE(screenshot(dialog.hwnd, paths().artifacts + L"\\restore-dialog.png"));
    const std::string texts = dialogTexts(dialog.hwnd);
    EXPECT_NE(texts.find("撤销上一次修改"), std::string::npos) << texts;
    EXPECT_NE(texts.find("Codex：切换到 ChatGPT 系列（"), std::string::npos) << texts;
    EXPECT_NE(texts.find("恢复到首次使用前"), std::string::npos) << texts;
    EXPECT_EQ(texts.find("sk-"), std::string::npos) << "no key in the dialog";
    answer(dialog, kUndoButton);
    ASSERT_TRUE(waitForStatusStart(main, "已撤销：Codex：切换到 ChatGPT 系列（", 60000)) << statusText(main);
    EXPECT_EQ(codexFiles(codex), afterFirst);
    for (const char* name : {"auth.json", "config.toml", "codex-models.json"})
        EXPECT_EQ(test::daclOf(narrow(codex) + "\\" + name),
                  "D:" + std::string(test::underWine() ? "" : "P") + "(A;;FA;;;SY)(A;;FA;;;" +
                      test::userSid() + ")")
            << name;
    EXPECT_EQ(standIn.runs(), runs + 1);  // the app restarted, as after a switch
    runs = standIn.runs();
    EXPECT_EQ(statusText(main).find("sk-"), std::string::npos);

    // Cancel changes nothing.
    const std::string shown = statusText(main);
    click(main, 518);
    dialog = waitForMessageBox(app.pid());
    ASSERT_TRUE(dialog.hwnd);
    answer(dialog, IDCANCEL);
    settle(main);
    EXPECT_EQ(codexFiles(codex), afterFirst);
    EXPECT_EQ(statusText(main), shown);
    EXPECT_EQ(standIn.runs(), runs);

    // Back to the files from before Kestrive, and CODEX_CLI_PATH to the value
    // before the first redirect, after the files.
    const std::wstring runtime = codex + L"\\repair-backups\\runtime-switch";
    fs::create_directories(fs::path(runtime));
    writeBytes(runtime + L"\\20261201-090000-0123456789abcdef0123456789abcdef.json",
               "{\r\n    \"schemaVersion\":  1,\r\n    \"variable\":  \"CODEX_CLI_PATH\",\r\n"
               "    \"scope\":  \"User\",\r\n    \"value\":  null,\r\n"
               "    \"replacement\":  \"C:\\\\cli\\\\codex.exe\",\r\n"
               "    \"createdAt\":  \"2026-12-01T09:00:00.0000000+08:00\"\r\n}");
    // The variable still holds the redirect, so there is something to restore.
    const wchar_t redirect[] = L"C:\\cli\\codex.exe";
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, L"Environment", L"CODEX_CLI_PATH", REG_SZ, redirect,
                                sizeof redirect),
              ERROR_SUCCESS);
    click(main, 518);
    dialog = waitForMessageBox(app.pid());
    ASSERT_TRUE(dialog.hwnd);
    answer(dialog, kOriginalButton);
    ASSERT_TRUE(waitForStatusStart(main, "已恢复首次使用前的配置：Codex（", 60000)) << statusText(main);
    const std::string done = statusText(main);
    ::RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Environment", L"CODEX_CLI_PATH");
    EXPECT_NE(done.find("、CODEX_CLI_PATH（12月1日 09:00 之前）。"), std::string::npos) << done;
    EXPECT_EQ(codexFiles(codex), before);
    // The runtime script on a private copy of the record, then the app's restart.
    ASSERT_EQ(standIn.runs(), runs + 2);
    const std::string script = lifecycleCommand(standIn.seen()[runs]);
    EXPECT_NE(script.find("\\Restore-CodexAppCLI.ps1' -RestoreBackup '"), std::string::npos) << script;
    EXPECT_NE(script.find("\\runtime-backup.json' -ActionId '"), std::string::npos) << script;
    EXPECT_NE(script.find("; exit $LASTEXITCODE"), std::string::npos) << script;
    EXPECT_EQ(script.find(narrow(runtime)), std::string::npos) << "never the record itself";
    // The catalogue that did not exist is gone from the folder and kept in the newest backup.
    bool kept = false;
    for (const auto& run : fs::directory_iterator(fs::path(codex + L"\\quorvel-backups"))) {
        auto record = bytesOf(run.path().wstring() + L"\\quorvel-change.json");
        if (record && record->find("\"restore-original\"") != std::string::npos)
            kept =
                bytesOf(run.path().wstring() + L"\\codex-models.json") == afterFirst.at("codex-models.json");
    }
    EXPECT_TRUE(kept);
    // The current-config line reads the restored file, the state names no family.
    navigate(main, 403);
    const auto list = controls(main);
    bool line = false;
    for (const ControlInfo& c : list)
        line = line || c.text == "当前配置  o3";
    EXPECT_TRUE(line);
    EXPECT_NE(readStateJson(profile).find("\"family\":\"\""), std::string::npos) << readStateJson(profile);
}

}  // namespace
}  // namespace kestrive::acceptance
