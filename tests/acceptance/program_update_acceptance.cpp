// "检查并更新" (503) offering a newer program: Kestrive.exe under Wine against
// the local shop (run.sh signs the records and names their folder in
// KESTRIVE_ACCEPTANCE_PROGRAM_RECORDS), with the powershell.exe stand-in in
// place of the updater's PowerShell.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "acceptance/driver.h"
#include "acceptance/standin.h"

namespace kestrive::acceptance {
namespace {

std::wstring envWide(const wchar_t* name) {
    wchar_t value[1024];
    DWORD n = ::GetEnvironmentVariableW(name, value, 1024);
    return n == 0 || n >= 1024 ? std::wstring() : std::wstring(value, n);
}

// Serves one of run.sh's records as the shop's "stable.json" for the life of
// the object, then puts the shop's own back.
struct Offer {
    std::wstring stable, saved;
    Offer(const std::wstring& records, const wchar_t* record) {
        stable = records + L"\\publish\\config-tool\\windows\\stable.json";
        saved = records + L"\\stable.json.saved";
        ::CopyFileW(stable.c_str(), saved.c_str(), FALSE);
        ::CopyFileW((records + L"\\" + record).c_str(), stable.c_str(), FALSE);
    }
    ~Offer() { ::CopyFileW(saved.c_str(), stable.c_str(), FALSE); }
};

// A fresh profile and Kestrive.exe with the stand-in; run() serves a record
// and clicks "检查并更新".
class ProgramUpdate : public ::testing::Test {
  protected:
    std::wstring records = envWide(L"KESTRIVE_ACCEPTANCE_PROGRAM_RECORDS");
    Profile profile;
    // Runs until ended, as the real updater waits for the program to exit.
    StandIn standIn{L"hang", profile};
    std::wstring cache = profile.localAppData() + L"\\Quorvel\\Kestrive\\updates";
    std::wstring log = cache + L"\\program-update.log";
    // Lines of an earlier update, which must not count for this one.
    const std::string earlier =
        "2026-01-01T00:00:00.0000000Z Updater started.\r\n2026-01-01T00:00:03.0000000Z "
        "FAILED:UPDATE_START\r\n";
    std::optional<Offer> offer;
    App app;
    HWND main = nullptr;

    void SetUp() override {
        if (records.empty()) GTEST_SKIP() << "needs the local shop with program records (run.sh starts it)";
        if (!standIn.ready) GTEST_SKIP() << "the stand-in replaces powershell.exe only inside a Wine prefix";
        writeBytes(log, earlier);
    }
    void TearDown() override {
        ::SetEnvironmentVariableW(L"KESTRIVE_STANDIN_UPDATER", nullptr);
        for (const auto& run : standIn.seen()) {
            HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, run.pid);
            if (h) {
                ::TerminateProcess(h, 1);
                ::CloseHandle(h);
            }
        }
    }
    void run(const wchar_t* record) {
        offer.emplace(records, record);
        ASSERT_TRUE(app.start(paths().program, profile));
        main = app.waitForWindow();
        ASSERT_TRUE(main);
        click(main, 503);
    }
};

TEST_F(ProgramUpdate, NewerProgramStartsTheUpdaterAndTheWindowCloses) {
    // The stand-in logs "Updater started." as the updater's first act.
    ::SetEnvironmentVariableW(L"KESTRIVE_STANDIN_UPDATER", L"1");
    ASSERT_NO_FATAL_FAILURE(run(L"program-good.json"));
    ASSERT_TRUE(app.waitForExit(90000)) << "the window stayed open: " << statusText(main);

    auto runs = standIn.seen();
    ASSERT_EQ(runs.size(), 1u);
    const std::vector<std::string>& args = runs[0].args;
    ASSERT_EQ(args.size(), 23u);
    const std::string cache = narrow(profile.localAppData()) + "\\Quorvel\\Kestrive\\updates";
    const std::vector<std::string> fixed = {"-NoLogo", "-NoProfile",       "-NonInteractive", "-WindowStyle",
                                            "Hidden",  "-ExecutionPolicy", "Bypass",          "-File"};
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 8), fixed);
    const std::string script = args[8];
    EXPECT_EQ(script.rfind(cache + "\\program-update-", 0), 0u) << script;
    EXPECT_EQ(args[9], "-Archive");
    EXPECT_EQ(args[10].rfind(cache + "\\", 0), 0u) << args[10];
    EXPECT_EQ(args[11], "-Target");
    EXPECT_EQ(args[12], narrow(paths().program));
    EXPECT_EQ(args[13], "-ParentPid");
    EXPECT_EQ(args[14], std::to_string(app.pid()));
    EXPECT_EQ(args[15], "-WorkDir");
    EXPECT_EQ(args[16], cache);
    EXPECT_EQ(args[17], "-ScriptPath");
    EXPECT_EQ(args[18], script);
    EXPECT_EQ(args[19], "-Sha256");
    EXPECT_EQ(args[10], cache + "\\" + args[20] + ".zip");
    EXPECT_EQ(args[21], "-Bytes");
    EXPECT_TRUE(fileExists(wide(args[10]).value_or(L""))) << "the cached archive";
}

// Field condition: PowerShell refuses the script (group policy forcing
// AllSigned, antivirus), so the updater never logs its first line. The
// program ends it, deletes the script and stays open with the start failure.
TEST_F(ProgramUpdate, UpdaterThatNeverStartsKeepsTheWindowOpen) {
    ASSERT_NO_FATAL_FAILURE(run(L"program-good.json"));
    EXPECT_TRUE(waitForStatus(
        main, "配置模板已更新，下次切换模型时生效。 程序更新启动失败，请重新下载新版程序。", 60000))
        << statusText(main);
    EXPECT_FALSE(app.waitForExit(1000));
    auto runs = standIn.seen();
    ASSERT_EQ(runs.size(), 1u);
    HANDLE updater = ::OpenProcess(SYNCHRONIZE, FALSE, runs[0].pid);
    if (updater) {
        EXPECT_EQ(::WaitForSingleObject(updater, 5000), WAIT_OBJECT_0) << "the updater still runs";
        ::CloseHandle(updater);
    }
    ASSERT_EQ(runs[0].args.size(), 23u);
    EXPECT_FALSE(fileExists(wide(runs[0].args[8]).value_or(L""))) << "the script stays";
    EXPECT_EQ(readBytes(log), earlier);
}

TEST_F(ProgramUpdate, BrokenArchiveKeepsTheWindowOpen) {
    ASSERT_NO_FATAL_FAILURE(run(L"program-broken.json"));
    EXPECT_TRUE(
        waitForStatus(main, "配置模板已更新，下次切换模型时生效。 程序更新下载失败，请稍后重试。", 60000))
        << statusText(main);
    EXPECT_FALSE(app.waitForExit(1000));
    EXPECT_EQ(standIn.runs(), 0);
}

}  // namespace
}  // namespace kestrive::acceptance
