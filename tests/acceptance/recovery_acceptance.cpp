// "打开" of the history recovery row (502) end to end: Kestrive.exe under Wine
// runs the built-in record's tool (the development stand-in, which appends
// how it was started to the same log as the powershell.exe stand-in), with
// the ChatGPT app closed before it and opened again after it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "acceptance/driver.h"
#include "acceptance/standin.h"
#include "assets/builtin.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/scripts.h"
#include "platform/win32.h"
#include "update/recovery.h"
#include "update/release.h"

namespace kestrive::acceptance {
namespace {

const Release& builtinRecord() {
    static const Release r = verifyEnvelope(builtinEnvelope(), releasePublicKey()).value;
    return r;
}

// The archive the build packed for the built-in record: build\assets, three
// folders above the driver.
std::string builtArchive() {
    std::ifstream in(std::filesystem::path(aboveDriver(3) + L"\\assets\\recovery.zip"), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

struct Paths502 {
    std::wstring folder, archive, tool;
    explicit Paths502(const Profile& profile) {
        folder = profile.localAppData() + L"\\Quorvel\\Kestrive\\recovery";
        archive = folder + L"\\" + *wide(builtinRecord().Recovery.SHA256) + L".zip";
        tool = folder + L"\\" + *wide(builtinRecord().RecoveryEXE);
    }
};

// What the log shows, one word per event: "stop" and "restart" for the two
// lifecycle runs (told apart by their encoded text), "tool <cwd>" for the tool.
std::vector<std::string> events(const StandIn& standIn) {
    const std::string stop = encodedPowerShell(stopCodexScript());
    const std::string restart = encodedPowerShell(restartCodexScript());
    std::vector<std::string> out;
    for (const std::string& line : standIn.lines()) {
        if (line == stop) out.push_back("stop");
        if (line == restart) out.push_back("restart");
        if (line.rfind("cwd=", 0) == 0) out.push_back("tool " + line.substr(4));
        if (line.rfind("args=", 0) == 0 && line != "args=0") out.push_back("tool arguments " + line);
    }
    return out;
}

struct Case {
    const char* name;
    const wchar_t* powershellExit;
    const wchar_t* toolExit;
    bool otherReadme;  // the tool folder holds a README.md with other bytes
    bool download;     // from the local shop when run.sh started one, else cached beforehand
    std::string text;
    bool toolRuns, appClosed, appOpened;
};

void runRecovery(const Case& c) {
    SCOPED_TRACE(c.name);
    const std::string archive = builtArchive();
    ASSERT_EQ(digest(archive), builtinRecord().Recovery.SHA256) << "the build's recovery archive";
    Profile profile;
    StandIn standIn(c.powershellExit, profile);
    if (!standIn.ready) GTEST_SKIP() << "the stand-in replaces powershell.exe only inside a Wine prefix";
    const Paths502 where(profile);
    const bool shop = ::GetEnvironmentVariableW(L"KESTRIVE_ACCEPTANCE_UPDATE_VERSION", nullptr, 0) > 0;
    if (!(c.download && shop)) writeBytes(where.archive, archive);
    if (c.otherReadme) writeBytes(where.tool + L"\\README.md", "another tool's readme\n");
    ::SetEnvironmentVariableW(L"KESTRIVE_RECOVERY_MARKER", standIn.log.c_str());
    ::SetEnvironmentVariableW(L"KESTRIVE_RECOVERY_EXIT", c.toolExit);

    App app;
    ASSERT_TRUE(app.start(paths().program, profile));
    HWND main = app.waitForWindow();
    ASSERT_TRUE(main);
    click(main, 406);
    click(main, 502);
    MessageBoxInfo box = waitForMessageBox(app.pid());
    ASSERT_TRUE(box.hwnd);
    EXPECT_EQ(box.text, kRecoveryQuestion);
    answer(box, IDYES);
    EXPECT_TRUE(waitForStatus(main, c.text, 60000)) << statusText(main);

    std::vector<std::string> expected;
    if (c.appClosed) expected.push_back("stop");
    if (c.toolRuns) expected.push_back("tool " + narrow(where.tool));
    if (c.appOpened) expected.push_back("restart");
    EXPECT_EQ(events(standIn), expected);
    if (c.toolRuns) {
        EXPECT_TRUE(fileExists(where.archive));
    }
    ::SetEnvironmentVariableW(L"KESTRIVE_RECOVERY_MARKER", nullptr);
    ::SetEnvironmentVariableW(L"KESTRIVE_RECOVERY_EXIT", nullptr);
}

TEST(Recovery, ToolRunsBetweenClosingAndReopening) {
    runRecovery({"tool ends well", L"0", L"0", false, true, kRecoveryDoneText, true, true, true});
}

TEST(Recovery, ToolFailing) {
    runRecovery({"tool ends with 5", L"0", L"5", false, false, kRecoveryToolFailedText, true, true, true});
}

TEST(Recovery, AppNotInstalled) {
    // Stopping succeeds when the app is missing; the restart reports it missing.
    runRecovery(
        {"app not installed", L"0,2", L"0", false, false, kRecoveryReopenFailedText, true, true, true});
}

TEST(Recovery, NothingRunsWhenPreparingFails) {
    runRecovery(
        {"other README.md", L"0", L"0", true, false, kRecoveryPrepareFailedText, false, false, false});
    runRecovery(
        {"app will not close", L"1", L"0", false, false, kRecoveryStopFailedText, false, true, false});
}

TEST(Recovery, AnsweringNoChangesNothing) {
    Profile profile;
    StandIn standIn(L"0", profile);
    if (!standIn.ready) GTEST_SKIP() << "the stand-in replaces powershell.exe only inside a Wine prefix";
    App app;
    ASSERT_TRUE(app.start(paths().program, profile));
    HWND main = app.waitForWindow();
    ASSERT_TRUE(main);
    click(main, 406);
    const std::string before = statusText(main);
    click(main, 502);
    MessageBoxInfo box = waitForMessageBox(app.pid());
    ASSERT_TRUE(box.hwnd);
    answer(box, IDNO);
    settle(main);
    EXPECT_EQ(statusText(main), before);
    EXPECT_FALSE(fileExists(Paths502(profile).folder));
    EXPECT_EQ(standIn.runs(), 0);
}

}  // namespace
}  // namespace kestrive::acceptance
