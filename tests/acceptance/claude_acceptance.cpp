// The two Claude configuration commands end to end: Kestrive.exe under Wine
// with the powershell.exe stand-in answering every lifecycle run with one
// exit code, so each status text can be reached on purpose.
#include <gtest/gtest.h>

#include <string>

#include "acceptance/driver.h"
#include "acceptance/standin.h"

namespace kestrive::acceptance {
namespace {

constexpr char kKey[] = "sk-claude-acceptance-0123456789";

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
