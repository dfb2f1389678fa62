// The tools page's two console jobs end to end: Kestrive.exe under Wine with
// the powershell.exe stand-in in place of the console run. Chinese
// initialization (501) needs nothing else; image-generation setup (516) gets
// its ticket from the local shop that run.sh starts on the compiled-in origins.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "acceptance/driver.h"
#include "acceptance/standin.h"
#include "install/chinese.h"
#include "kestrive/settings.h"

namespace kestrive::acceptance {
namespace {

constexpr int kToolsPage = 406;
constexpr char kKey[] = "sk-imagegen-acceptance-0123456789";

bool shopRunning() {
    wchar_t value[8];
    return ::GetEnvironmentVariableW(L"KESTRIVE_ACCEPTANCE_SHOP", value, 8) > 0;
}

// Ends a run the stand-in is holding open, as closing its console window would.
void closeConsole(const StandIn::Run& run) {
    HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, run.pid);
    ASSERT_TRUE(process);
    ::TerminateProcess(process, 1);
    ::WaitForSingleObject(process, 10000);
    ::CloseHandle(process);
}

std::string readAll(const std::string& path) {
    std::ifstream f(widePtr(wide(path)), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class ToolsCommands : public ::testing::Test {
  protected:
    bool start(const wchar_t* exitCode, bool needsShop) {
        if (needsShop && !shopRunning()) {
            skipped = "needs the local shop (run.sh starts it)";
            return false;
        }
        standIn.emplace(exitCode, profile);
        if (!standIn->ready) {
            skipped = "the stand-in replaces powershell.exe only inside a Wine prefix";
            return false;
        }
        main = app.start(paths().program, profile) ? app.waitForWindow() : nullptr;
        EXPECT_TRUE(main);
        return main != nullptr;
    }
    Profile profile;
    std::optional<StandIn> standIn;
    App app;
    HWND main = nullptr;
    std::string skipped;
};

void saveDefaultKey(HWND main) {
    click(main, 402);
    setEditText(main, 301, kKey);
    click(main, 201);
    click(main, kToolsPage);
}

// Each job holds the window busy until its console closes; a console closed
// early is a failure.
TEST_F(ToolsCommands, JobsWaitForTheirConsoles) {
    if (!start(L"hang", true)) GTEST_SKIP() << skipped;
    saveDefaultKey(main);

    click(main, 501);
    EXPECT_TRUE(waitForStatus(main, "中文初始化进行中，请在新窗口完成操作。")) << statusText(main);
    ASSERT_TRUE(waitForRuns(*standIn, 1));
    const auto chinese = standIn->seen()[0];
    ASSERT_EQ(chinese.args.size(), 6u);
    EXPECT_EQ(chinese.args[4], "-EncodedCommand");
    // The whole script on the command line, nothing written to a file.
    EXPECT_EQ(decodedCommand(chinese), chineseInitScript());
    EXPECT_FALSE(::IsWindowEnabled(byId(controls(main), 516)->hwnd));
    closeConsole(chinese);
    EXPECT_TRUE(waitForStatus(main, "中文初始化未完成，请查看初始化窗口提示。", 20000)) << statusText(main);

    click(main, 516);
    EXPECT_TRUE(waitForStatus(main, "生图配置进行中，请在新窗口完成操作。")) << statusText(main);
    ASSERT_TRUE(waitForRuns(*standIn, 2));
    const auto imagegen = standIn->seen()[1];
    const std::string launcher = launcherPath(imagegen);
    ASSERT_FALSE(launcher.empty());
    EXPECT_NE(launcher.find("\\Quorvel-ImageGen-"), std::string::npos) << launcher;
    EXPECT_EQ(launcher.substr(launcher.size() - 13), "\\imagegen.cmd");
    {
        const std::string text = readAll(launcher);
        EXPECT_NE(text.find("\r\nset \"BOOTSTRAP_URL=" + std::string(settings::kVipOrigin) +
                            "/imagegen-launchers/"),
                  std::string::npos);
        const std::string line = "\r\nset \"QUORVEL_IMAGEGEN_TICKET=";
        const auto at = text.find(line);
        ASSERT_NE(at, std::string::npos);
        // A ticket of the shop's 32 characters stands in the placeholder; the key is nowhere.
        EXPECT_EQ(text.substr(at + line.size() + 32, 3), "\"\r\n");
        EXPECT_EQ(text.find(kKey), std::string::npos);
        EXPECT_EQ(text.find("\r\r"), std::string::npos);
    }
    closeConsole(imagegen);
    EXPECT_TRUE(waitForStatus(main, "生图配置未完成，请查看打开的配置窗口中的具体提示后重试。", 20000))
        << statusText(main);
    EXPECT_FALSE(fileExists(widePtr(wide(launcher))));
}

TEST_F(ToolsCommands, JobsEndingWithCodeZeroFinish) {
    if (!start(L"0", true)) GTEST_SKIP() << skipped;
    saveDefaultKey(main);
    click(main, 501);
    EXPECT_TRUE(waitForStatus(main, "中文初始化流程已结束。", 20000)) << statusText(main);
    click(main, 516);
    EXPECT_TRUE(waitForStatus(main, "生图配置流程已结束，请以打开窗口中的结果为准。", 30000))
        << statusText(main);
    EXPECT_EQ(standIn->runs(), 2);
}

}  // namespace
}  // namespace kestrive::acceptance
