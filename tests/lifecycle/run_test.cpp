// runLifecycle and the five operations against the powershell.exe stand-in
// (standin/powershell_standin.c). Natively SystemRoot points at a private
// folder that holds it; under Wine it replaces the prefix's powershell.exe for
// the suite and the original is put back afterwards.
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

std::string besideTests(const std::string& name) {
#ifdef _WIN32
    wchar_t buffer[MAX_PATH];
    DWORD n = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return joinPath(parentPath(narrow(std::wstring_view(buffer, n))), name + ".exe");
#else
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    return joinPath(parentPath(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0)), name);
#endif
}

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

// One run as the stand-in saw it.
struct Seen {
    unsigned long pid = 0;
    bool nullHandles = false;
    std::vector<std::string> args;
};

std::vector<Seen> readLog(const std::string& path) {
    std::vector<Seen> runs;
    if (!test::exists(path)) return runs;
    std::istringstream in(test::readFile(path));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("pid=", 0) == 0) {
            runs.emplace_back();
            runs.back().pid = std::stoul(line.substr(4));
        } else if (runs.empty()) {
            continue;
        } else if (line.rfind("handles=", 0) == 0 && runs.back().args.empty()) {
            runs.back().nullHandles = line == "handles=null";
        } else {
            runs.back().args.push_back(line);
        }
    }
    return runs;
}

std::string decodeScript(const std::string& encoded) {
    auto bytes = base64Decode(encoded);
    if (!bytes || bytes->size() % 2 != 0) return "<not UTF-16LE Base64>";
    std::u16string units;
    for (std::size_t i = 0; i < bytes->size(); i += 2) {
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>((*bytes)[i]) |
                                              (static_cast<unsigned char>((*bytes)[i + 1]) << 8)));
    }
    return fromUtf16(units);
}

class LifecycleRun : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        standIn_ = besideTests("powershell_standin");
#ifdef _WIN32
        // Replacing a system file is only done inside a Wine prefix.
        auto ntdll = ::GetModuleHandleW(L"ntdll.dll");
        if (!ntdll || !::GetProcAddress(ntdll, "wine_get_version")) return;
        target_ = joinPath(getEnv("SystemRoot"), "System32\\WindowsPowerShell\\v1.0\\powershell.exe");
        backup_ = new test::TempDir;
        if (!::CopyFileW(widePtr(wide(target_)), widePtr(wide(backup_->file("powershell.exe"))), FALSE) ||
            !::CopyFileW(widePtr(wide(standIn_)), widePtr(wide(target_)), FALSE)) {
            target_.clear();
        }
#endif
    }
    static void TearDownTestSuite() {
#ifdef _WIN32
        if (!target_.empty())
            ::CopyFileW(widePtr(wide(backup_->file("powershell.exe"))), widePtr(wide(target_)), FALSE);
        delete backup_;
        backup_ = nullptr;
        target_.clear();
#endif
    }

    void SetUp() override {
#ifdef _WIN32
        if (target_.empty()) GTEST_SKIP() << "the stand-in replaces powershell.exe only inside a Wine prefix";
#else
        std::string folder = temp_.path;
        for (const char* part : {"root", "System32", "WindowsPowerShell", "v1.0"}) {
            folder = joinPath(folder, part);
            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        }
        std::string program = joinPath(folder, "powershell.exe");
        test::writeFile(program, test::readFile(standIn_));
        ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
        root_.emplace("SystemRoot", joinPath(temp_.path, "root"));
#endif
    }

    // Runs with the stand-in set to exit with `behaviour` ("hang" or a code).
    Error run(const std::string& behaviour, const std::function<Error()>& operation) {
        test::ScopedEnv exit("KESTRIVE_STANDIN_EXIT", behaviour);
        return operation();
    }
    std::vector<Seen> seen() const {
        return readLog(log_);
    }

    static std::string standIn_;
#ifdef _WIN32
    static std::string target_;
    static test::TempDir* backup_;
#endif
    test::TempDir temp_;
    std::string log_ = temp_.file("standin.log");
    test::ScopedEnv logEnv_{"KESTRIVE_STANDIN_LOG", log_};
    std::optional<test::ScopedEnv> root_;
};
std::string LifecycleRun::standIn_;
#ifdef _WIN32
std::string LifecycleRun::target_;
test::TempDir* LifecycleRun::backup_ = nullptr;
#endif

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
