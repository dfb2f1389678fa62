// The two Claude configuration commands end to end: Kestrive.exe under Wine
// with the powershell.exe stand-in answering every lifecycle run with one
// exit code, so each status text can be reached on purpose.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "acceptance/driver.h"

namespace kestrive::acceptance {
namespace {

constexpr char kKey[] = "sk-claude-acceptance-0123456789";

// The stand-in lands in the tests folder, one above the driver.
std::wstring standInProgram() {
    wchar_t self[MAX_PATH];
    DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, n);
    for (int up = 0; up < 2; ++up)
        path = path.substr(0, path.find_last_of(L"\\/"));
    return path + L"\\powershell_standin.exe";
}

// Puts the stand-in over Wine's powershell.exe (which does nothing and exits
// 0) for one test; programs started meanwhile get its exit code and log.
struct StandIn {
    std::wstring target, saved, log;
    bool ready = false;
    StandIn(const wchar_t* exitCode, const Profile& profile) {
        auto ntdll = ::GetModuleHandleW(L"ntdll.dll");
        if (!ntdll || !::GetProcAddress(ntdll, "wine_get_version")) return;  // never on a real system
        wchar_t root[MAX_PATH];
        DWORD length = ::GetEnvironmentVariableW(L"SystemRoot", root, MAX_PATH);
        if (length == 0 || length >= MAX_PATH) return;
        target = std::wstring(root, length) + L"\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
        saved = profile.root + L"\\powershell.exe.saved";
        log = profile.root + L"\\standin.log";
        if (!::CopyFileW(target.c_str(), saved.c_str(), FALSE)) return;
        ready = ::CopyFileW(standInProgram().c_str(), target.c_str(), FALSE) != 0;
        ::SetEnvironmentVariableW(L"KESTRIVE_STANDIN_EXIT", exitCode);
        ::SetEnvironmentVariableW(L"KESTRIVE_STANDIN_LOG", log.c_str());
    }
    ~StandIn() {
        ::SetEnvironmentVariableW(L"KESTRIVE_STANDIN_EXIT", nullptr);
        ::SetEnvironmentVariableW(L"KESTRIVE_STANDIN_LOG", nullptr);
        if (!saved.empty()) ::CopyFileW(saved.c_str(), target.c_str(), FALSE);
    }
    // How many PowerShell runs there were so far.
    int runs() const {
        std::ifstream f(log.c_str());
        std::string line;
        int n = 0;
        while (std::getline(f, line))
            n += line.rfind("pid=", 0) == 0;
        return n;
    }
};

struct Case {
    const wchar_t* exitCode;
    std::string vscodeText, desktopText;
    bool settingsWritten;
};

void runBothCommands(const Case& c) {
    Profile profile;
    StandIn standIn(c.exitCode, profile);
    if (!standIn.ready) GTEST_SKIP() << "the stand-in replaces powershell.exe only inside a Wine prefix";
    App app;
    ASSERT_TRUE(app.start(paths().program, profile));
    HWND main = app.waitForWindow();
    ASSERT_TRUE(main);

    click(main, 402);
    setEditText(main, 302, kKey);
    click(main, 202);
    click(main, 404);

    click(main, 504);
    EXPECT_TRUE(waitForStatus(main, c.vscodeText, 60000)) << statusText(main);
    const int vscodeRuns = standIn.runs();
    EXPECT_EQ(vscodeRuns, c.settingsWritten ? 2 : 1);  // stop, then restart only after a write
    EXPECT_EQ(fileExists(profile.userProfile() + L"\\.claude\\settings.json"), c.settingsWritten);

    click(main, 512);
    EXPECT_TRUE(waitForStatus(main, c.desktopText, 60000)) << statusText(main);
    EXPECT_EQ(standIn.runs(), vscodeRuns + 1);
    EXPECT_TRUE(fileExists(profile.localAppData() + L"\\Claude-3p\\claude_desktop_config.json"));
    EXPECT_TRUE(fileExists(profile.localAppData() + L"\\Claude-3p\\configLibrary\\_meta.json"));
}

TEST(ClaudeCommands, AppsRestarted) {
    runBothCommands({L"0", "旧配置已备份，新配置已写入，VS Code 已重新启动。",
                     "Claude Desktop 配置已保存，并已重启。", true});
}

TEST(ClaudeCommands, AppsNotInstalled) {
    runBothCommands({L"2", "新配置已保存，未找到 VS Code，请先安装。",
                     "配置已保存，未找到 Claude Desktop，请先从一键安装中安装。", true});
}

TEST(ClaudeCommands, AppsFailing) {
    runBothCommands({L"1", "无法关闭 VS Code，原配置未修改。请保存工作并检查运行权限。（编号：VS01）",
                     "配置已保存，请手动重启 Claude Desktop。", false});
}

}  // namespace
}  // namespace kestrive::acceptance
