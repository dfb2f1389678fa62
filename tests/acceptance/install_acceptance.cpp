// The install page's installer buttons end to end: Kestrive.exe under Wine, the
// local shop (run.sh) issuing the tickets on the origins compiled in, and the
// powershell.exe stand-in in place of the console run of the launcher.
#include <gtest/gtest.h>

#include <optional>

#include "acceptance/driver.h"
#include "acceptance/standin.h"
#include "platform/base64.h"
#include "platform/text.h"

namespace kestrive::acceptance {
namespace {

constexpr char kQuestion[] = "安装器可能关闭并重新启动对应应用。请先保存工作，再继续安装。";
constexpr char kFinished[] = "安装流程已结束，请以安装窗口中的结果为准。";
constexpr char kNotFinished[] = "安装未完成或已取消，请查看安装窗口中的具体提示后重试。";
constexpr char kKey[] = "sk-install-acceptance-0123456789";

bool shopRunning() {
    wchar_t value[8];
    return ::GetEnvironmentVariableW(L"KESTRIVE_ACCEPTANCE_SHOP", value, 8) > 0;
}

std::wstring folderOf(const std::string& path) {
    std::wstring w = widePtr(wide(path));
    return w.substr(0, w.find_last_of(L'\\'));
}

// Confirms the question box that a click on an installer button brings up.
void confirm(HWND main, DWORD pid, int id, int button = IDYES) {
    click(main, id);
    MessageBoxInfo box = waitForMessageBox(pid);
    ASSERT_TRUE(box.hwnd) << id;
    EXPECT_EQ(box.text, kQuestion);
    answer(box, button);
}

class InstallCommands : public ::testing::Test {
  protected:
    // Starts the program with the stand-in ending every run with `exitCode`,
    // and TMP set to `temp` when given. False when the test cannot go on; a
    // missing shop or stand-in is then named in `skipped`.
    bool start(const wchar_t* exitCode, bool needsShop, const std::wstring& temp = {}) {
        if (needsShop && !shopRunning()) {
            skipped = "needs the local shop (run.sh starts it)";
            return false;
        }
        standIn.emplace(exitCode, profile);
        if (!standIn->ready) {
            skipped = "the stand-in replaces powershell.exe only inside a Wine prefix";
            return false;
        }
        if (!temp.empty()) ::SetEnvironmentVariableW(L"TMP", temp.c_str());
        bool started = app.start(paths().program, profile);
        if (!temp.empty()) ::SetEnvironmentVariableW(L"TMP", nullptr);
        main = started ? app.waitForWindow() : nullptr;
        EXPECT_TRUE(main);
        return main != nullptr;
    }
    Profile profile;
    std::optional<StandIn> standIn;
    App app;
    HWND main = nullptr;
    std::string skipped;
};

TEST_F(InstallCommands, RefusedKeyAndDeclinedQuestionStartNothing) {
    if (!start(L"0", false)) GTEST_SKIP() << skipped;

    setEditText(main, 310, "sk 1");
    click(main, 508);
    MessageBoxInfo box = waitForMessageBox(app.pid());
    ASSERT_TRUE(box.hwnd);
    EXPECT_EQ(box.text, "请填写完整 API，不能包含空格或换行，最长 4096 字节。");
    answer(box, IDOK);

    setEditText(main, 310, "  ");
    confirm(main, app.pid(), 511, IDNO);
    settle(main);
    EXPECT_EQ(statusText(main).find("安装已启动"), std::string::npos) << statusText(main);
    EXPECT_EQ(standIn->runs(), 0);
}

// Two products at once, a second click on a running one, and the results of
// runs that end with a non-zero code (the console window closed early).
TEST_F(InstallCommands, TwoRunsTogether) {
    if (!start(L"hang", true)) GTEST_SKIP() << skipped;
    setEditText(main, 310, std::string("  ") + kKey + " ");

    confirm(main, app.pid(), 508);
    EXPECT_TRUE(waitForStatus(main, "vscode 安装已启动，另一个安装可以同时进行。")) << statusText(main);
    ASSERT_TRUE(waitForRuns(*standIn, 1));
    const auto vscode = standIn->seen()[0];
    const std::string vscodeLauncher = launcherPath(vscode);
    ASSERT_FALSE(vscodeLauncher.empty());
    {
        // The launcher holds a ticket, never the key.
        std::ifstream f(widePtr(wide(vscodeLauncher)), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("set \"QUORVEL_CLAUDE_TICKET="), std::string::npos);
        EXPECT_EQ(text.find("set \"QUORVEL_CLAUDE_TICKET=\"\r\nset \"QUORVEL_POWERSHELL"), std::string::npos);
        EXPECT_EQ(text.find(kKey), std::string::npos);
    }
    EXPECT_EQ(
        std::vector<std::string>(vscode.args.begin(), vscode.args.begin() + 5),
        (std::vector<std::string>{"-NoLogo", "-NoProfile", "-ExecutionPolicy", "Bypass", "-EncodedCommand"}));

    // The running product's button is off and a click on it does nothing.
    auto list = controls(main);
    ASSERT_TRUE(byId(list, 508));
    EXPECT_FALSE(::IsWindowEnabled(byId(list, 508)->hwnd));
    EXPECT_TRUE(::IsWindowEnabled(byId(list, 511)->hwnd));
    click(main, 508);
    EXPECT_FALSE(waitForMessageBox(app.pid(), 1500).hwnd);

    confirm(main, app.pid(), 511);
    EXPECT_TRUE(waitForStatus(main, "claude 安装已启动，另一个安装可以同时进行。")) << statusText(main);
    ASSERT_TRUE(waitForRuns(*standIn, 2));
    const auto claude = standIn->seen()[1];
    const std::string claudeLauncher = launcherPath(claude);
    EXPECT_EQ(standIn->runs(), 2);

    // The console windows close without success, one after the other.
    for (const auto* run : {&vscode, &claude}) {
        HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, run->pid);
        ASSERT_TRUE(process);
        ::TerminateProcess(process, 1);
        ::WaitForSingleObject(process, 10000);
        ::CloseHandle(process);
        std::string expected =
            std::string(kNotFinished) + (run == &vscode ? " 另一个安装流程仍在进行。" : "");
        EXPECT_TRUE(waitForStatus(main, expected, 20000)) << statusText(main);
    }
    EXPECT_FALSE(fileExists(folderOf(vscodeLauncher)));
    EXPECT_FALSE(fileExists(folderOf(claudeLauncher)));
    EXPECT_TRUE(::IsWindowEnabled(byId(controls(main), 508)->hwnd));
}

TEST_F(InstallCommands, FinishedRunWithoutKeyInAnAwkwardTemporaryFolder) {
    // A space, a quote and Chinese in the user's temporary folder.
    std::wstring temp = profile.root + L"\\tmp 'o\u4E2D";
    if (!start(L"0", true, temp)) GTEST_SKIP() << skipped;

    confirm(main, app.pid(), 507);
    EXPECT_TRUE(waitForStatus(main, kFinished, 30000)) << statusText(main);
    ASSERT_EQ(standIn->runs(), 1);
    std::string launcher = launcherPath(standIn->seen()[0]);
    ASSERT_FALSE(launcher.empty());
    EXPECT_EQ(folderOf(launcher).rfind(temp + L"\\Quorvel-Install-", 0), 0u) << launcher;
    EXPECT_FALSE(fileExists(folderOf(launcher)));
}

}  // namespace
}  // namespace kestrive::acceptance
