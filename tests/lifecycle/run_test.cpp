// runLifecycle and the five operations against the powershell.exe stand-in
// (support/standin.h).
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <sstream>
#include <vector>

#include "lifecycle/expected_texts.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/scripts.h"
#include "platform/base64.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/text.h"
#include "support/standin.h"
#include "support/tempdir.h"

#ifdef _WIN32
#include "platform/win32.h"
#else
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kestrive {
namespace {

// Long enough for Wine to start the stand-in and let it write its log.
#ifdef _WIN32
constexpr std::chrono::milliseconds kHangLimit{3000};
#else
constexpr std::chrono::milliseconds kHangLimit{1000};
#endif

bool processGone(unsigned long pid) {
#ifdef _WIN32
    HandleCloser h(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    return !h.valid() || ::WaitForSingleObject(h.h, 0) == WAIT_OBJECT_0;
#else
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
#endif
}

using test::decodeScript;

class LifecycleRun : public test::PowerShellStandIn {};

TEST_F(LifecycleRun, StartsPowerShellHiddenWithTheEncodedScript) {
    // Quotes, spaces, Chinese and a character beyond U+FFFF survive the trip.
    std::string script = "Write-Host '\xE5\x85\xB3\xE9\x97\xAD \"x\" \xF0\x9F\x98\x80'; exit 0";
    ASSERT_FALSE(run("0", [&] { return runLifecycle(script); }));
    auto runs = seen();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].nullHandles);
    ASSERT_EQ(runs[0].args.size(), 5u);
    std::vector<std::string> switches(runs[0].args.begin(), runs[0].args.begin() + 4);
    EXPECT_EQ(switches,
              (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand"}));
    // Decoded independently of encodedPowerShell.
    EXPECT_EQ(decodeScript(runs[0].args[4]), script);
}

TEST_F(LifecycleRun, ExitCodeDecidesTheOutcome) {
    struct Case {
        const char* behaviour;
        bool ok;
        bool notFound;
    } cases[] = {{"0", true, false}, {"2", false, true}, {"1", false, false}, {"3", false, false}};
    for (const auto& c : cases) {
        Error err = run(c.behaviour, [] { return runLifecycle("exit"); });
        EXPECT_EQ(err.ok(), c.ok) << c.behaviour << " " << err.text();
        EXPECT_EQ(lifecycleNotFound(err), c.notFound) << c.behaviour;
        if (!c.ok) {
            EXPECT_EQ(exitCodeOf(err), static_cast<std::uint32_t>(std::stoul(c.behaviour)));
        }
    }
}

TEST_F(LifecycleRun, HangIsTerminatedAtTheLimit) {
    Error err = run("hang", [] { return runLifecycle("exit", kHangLimit); });
    EXPECT_TRUE(err.is("PROCESS_TIMEOUT")) << err.text();
    EXPECT_FALSE(lifecycleNotFound(err));
    auto runs = seen();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(processGone(runs[0].pid));
}

#ifndef _WIN32
// A PowerShell whose exit code cannot be had (killed by a signal, or reaped
// unseen while SIGCHLD is ignored) is a failure, never "not found", even when
// it would have answered 2.
TEST_F(LifecycleRun, NoExitCodeIsAFailureNotNotFound) {
    struct Case {
        const char* behaviour;
        bool ignoreChildren;
        const char* code;
    } cases[] = {{"signal", false, "PROCESS_SIGNAL"}, {"2", true, "PROCESS_WAIT"}};
    for (const Case& c : cases) {
        struct sigaction ignore {
        }, old{};
        ignore.sa_handler = SIG_IGN;
        if (c.ignoreChildren) ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
        Error err = run(c.behaviour, [] { return runLifecycle("exit"); });
        if (c.ignoreChildren) ::sigaction(SIGCHLD, &old, nullptr);
        EXPECT_TRUE(err.has(c.code)) << c.behaviour << " " << err.text();
        EXPECT_FALSE(lifecycleNotFound(err)) << c.behaviour;
        EXPECT_FALSE(exitCodeOf(err)) << c.behaviour;
    }
    EXPECT_EQ(seen().size(), std::size(cases));
}
#endif

TEST_F(LifecycleRun, SystemRootMustBeAbsolute) {
    for (const char* value : {"", "Windows", "relative/System"}) {
        test::ScopedEnv root("SystemRoot", value);
        Error err = run("0", [] { return runLifecycle("exit"); });
        EXPECT_TRUE(err.is("APP_SYSTEM_PATH")) << value << " " << err.text();
    }
    EXPECT_TRUE(seen().empty());
}

TEST_F(LifecycleRun, MissingPowerShellIsAFailureNotNotFound) {
    test::ScopedEnv root("SystemRoot", temp_.path);
    Error err = run("2", [] { return runLifecycle("exit"); });
    EXPECT_TRUE(err.has("PROCESS_START")) << err.text();
    EXPECT_FALSE(lifecycleNotFound(err));
}

TEST_F(LifecycleRun, OperationsRunTheirTexts) {
    struct Case {
        const char* name;
        std::function<Error()> operation;
        LifecycleOperation runs;
    } cases[] = {
        {"restartApp", restartApp, LifecycleOperation::restartApp},
        {"stopCodex", stopCodex, LifecycleOperation::stopCodex},
        {"restartVSCode", restartVSCode, LifecycleOperation::restartVSCode},
        {"stopVSCode", stopVSCode, LifecycleOperation::stopVSCode},
        {"restartClaudeDesktop", restartClaudeDesktop, LifecycleOperation::restartClaudeDesktop},
    };
    for (const auto& c : cases) {
        std::string_view mainLine;
        for (const auto& expected : test::kExpectedLifecycleTexts) {
            if (expected.operation == c.runs) mainLine = expected.mainLine;
        }
        ASSERT_FALSE(mainLine.empty()) << c.name;
        if (test::exists(log_)) {
            ASSERT_FALSE(removeFile(log_));
        }
        Error err = run("2", c.operation);
        EXPECT_TRUE(lifecycleNotFound(err)) << c.name << " " << err.text();
        auto runs = seen();
        ASSERT_EQ(runs.size(), 1u) << c.name;
        ASSERT_EQ(runs[0].args.size(), 5u) << c.name;
        EXPECT_TRUE(test::sameText(decodeScript(runs[0].args[4]), test::expectedLifecycleText(mainLine)))
            << c.name;
    }
}

#ifndef _WIN32
// Natively a console run shares the caller's handles and passes the exit code;
// under Wine a new console would need a display, so this stays native.
TEST_F(LifecycleRun, ConsoleRunKeepsItsHandles) {
    ProcessRequest request;
    request.program = standIn_;
    request.args = {"a b", "c\\\"d"};
    request.window = ProcessWindow::newConsole;
    test::ScopedEnv exit("KESTRIVE_STANDIN_EXIT", "5");
    Error err = runProcess(request);
    EXPECT_EQ(exitCodeOf(err), 5u) << err.text();
    auto runs = seen();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].args, request.args);
}
#endif

}  // namespace
}  // namespace kestrive
