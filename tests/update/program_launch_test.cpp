// launchProgramUpdate with the powershell.exe stand-in
// (tests/lifecycle/standin) under a private SystemRoot, natively and under
// Wine: what the updater is given, how it is started, and what is cleaned up
// when it cannot be.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/zip_write.h"
#include "support/tempdir.h"
#include "update/program.h"

#ifdef _WIN32
#include "platform/win32.h"
#else
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kestrive {
namespace {

#ifdef _WIN32
const char kStandInName[] = "powershell_standin.exe";
// The launched updater is expected to receive this test process's id as its -ParentPid argument.
std::uint32_t osProcessId() {
    return ::GetCurrentProcessId();
}
// Opens the process for waiting and polls it with a zero timeout: WAIT_TIMEOUT means it has not
// ended yet, while a failed open or a signalled handle counts as not running.
bool stillRunning(unsigned long pid) {
    HandleCloser h(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    return h.valid() && ::WaitForSingleObject(h.h, 0) == WAIT_TIMEOUT;
}
// Waits up to 10 000 ms after terminating, so a stillRunning check that follows sees the process
// gone.
void stop(unsigned long pid) {
    HandleCloser h(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    if (!h.valid()) return;
    ::TerminateProcess(h.h, 1);
    ::WaitForSingleObject(h.h, 10000);
}
#else
const char kStandInName[] = "powershell_standin";
std::uint32_t osProcessId() {
    return static_cast<std::uint32_t>(::getpid());
}
// Signal 0 sends nothing and only checks that the pid can be signalled, so a zero return counts as
// still running.
bool stillRunning(unsigned long pid) {
    return ::kill(static_cast<pid_t>(pid), 0) == 0;
}
void stop(unsigned long pid) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
}
#endif

// The UTF-8 byte order mark: the written script must start with exactly one, whether or not the
// given text already begins with it.
const std::string kMark = "\xEF\xBB\xBF";
// CRLF line ends and non-ASCII text, so the byte-for-byte comparison of the written script checks
// that both pass through unchanged.
const std::string kScript = "param($Archive)\r\n# 更新\r\n";

struct StandInLog {
    unsigned long pid = 0;
    bool nullHandles = false;
    std::vector<std::string> args;
};

// Waits for the stand-in's log to hold `count` arguments.
StandInLog waitForLog(const std::string& path, std::size_t count) {
    // Polls up to 400 times, 50 ms apart (about 20 s), and returns the last parse even if it is
    // short, so a failed comparison shows what did arrive.
    StandInLog log;
    for (int i = 0; i < 400; ++i) {
        // Each pass re-reads the whole file from scratch, so a half-written log is simply parsed
        // again on the next pass.
        log = {};
        // A log not yet created reads as empty rather than failing.
        std::istringstream in(test::exists(path) ? test::readFile(path) : "");
        for (std::string line; std::getline(in, line);) {
            // Lines written with CRLF ends lose their CR here, so arguments compare equal on both
            // platforms.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // Only the first pid line, and a handles line seen before any argument, count as
            // metadata; every other line is kept as an argument.
            if (line.rfind("pid=", 0) == 0 && log.pid == 0)
                log.pid = std::stoul(line.substr(4));
            else if (line.rfind("handles=", 0) == 0 && log.args.empty())
                log.nullHandles = line == "handles=null";
            else
                log.args.push_back(line);
        }
        // Callers pass 23, the number of arguments the updater's command line is expected to
        // carry.
        if (log.args.size() >= count) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return log;
}

// A cache folder with a checked archive, a program folder with an
// executable, and a SystemRoot whose powershell.exe is the stand-in.
struct Staged {
    // Members are initialised in declaration order, and the ones below call dir.file, so the
    // temporary folder has to come first.
    test::TempDir dir;
    // A space, a single quote and non-ASCII text in the cache path exercise how paths are quoted
    // for PowerShell.
    std::string cache = dir.file("update cache '更新'");
    std::string archive;
    Asset asset;
    std::string exe = joinPath(dir.file("program"), "Kestrive.exe");
    std::string root = dir.file("root");
    std::string log = dir.file("standin.log");
    UpdaterLaunch how;

    Staged() {
        std::string bytes =
            writeZip({zipRecord(kProgramExeEntry, "MZ new"), zipRecord(kProgramNoteEntry, "note")});
        // Digest and size come from the very bytes written, so the hash check passes unless a case
        // later rewrites the archive.
        asset = {"program/x.zip", digest(bytes), static_cast<std::int64_t>(bytes.size())};
        EXPECT_FALSE(makeFolder(cache));
        // Named by its digest plus ".zip", as the cache stores program archives.
        archive = joinPath(cache, asset.SHA256 + ".zip");
        test::writeFile(archive, bytes);
        EXPECT_FALSE(makeFolder(parentPath(exe)));
        test::writeFile(exe, "MZ old");

        // Creates each folder of the root/System32/WindowsPowerShell/v1.0 chain in turn, parents
        // before children.
        std::string folder = root;
        for (const char* part : {"", "System32", "WindowsPowerShell", "v1.0"}) {
            folder = joinPath(folder, part);
            EXPECT_FALSE(makeFolder(folder));
        }
        std::string standIn = joinPath(parentPath(programPath().value), kStandInName);
        std::string powershell = joinPath(folder, "powershell.exe");
        test::writeFile(powershell, test::readFile(standIn));
#ifndef _WIN32
        // The copied file lacks an execute bit; 0700 makes it runnable as powershell.exe.
        EXPECT_EQ(::chmod(powershell.c_str(), 0700), 0);
#endif
        how.script = kScript;
        // The updater's target is the staged executable, not the test binary, so the real program
        // is never touched.
        how.ownPath = [this] { return Result<std::string>{exe, {}}; };
    }
    // Finds updater scripts by their program-update- prefix and .ps1 suffix; the length check
    // keeps substr in range.
    std::vector<std::string> scripts() const {
        std::vector<std::string> out;
        for (const std::string& name : test::listDir(cache))
            if (name.rfind("program-update-", 0) == 0 && name.size() > 4 &&
                name.substr(name.size() - 4) == ".ps1")
                out.push_back(name);
        return out;
    }
};

TEST(ProgramLaunch, StartsTheUpdaterHiddenWithItsArgumentsAndReturnsAtOnce) {
    for (const std::string& text : {kScript, kMark + kScript}) {
        Staged s;
        s.how.script = text;
        // A stale failure outcome written beforehand must be removed by the launch.
        test::writeFile(joinPath(s.cache, kProgramResultFile), "FAILED:UPDATE_START");
        test::ScopedEnv root("SystemRoot", s.root);
        test::ScopedEnv log("KESTRIVE_STANDIN_LOG", s.log);
        test::ScopedEnv hang("KESTRIVE_STANDIN_EXIT", "hang");
        test::ScopedEnv started("KESTRIVE_STANDIN_UPDATER", "1");

        Error err = launchProgramUpdateWith(s.archive, s.asset, s.how);
        ASSERT_FALSE(err) << err.text();
        EXPECT_FALSE(test::exists(joinPath(s.cache, kProgramResultFile))) << "the old outcome stays";
        ASSERT_EQ(s.scripts().size(), 1u);
        const std::string script = joinPath(s.cache, s.scripts()[0]);
        EXPECT_EQ(test::readFile(script), kMark + kScript);

        StandInLog seen = waitForLog(s.log, 23);
        // Returned while the updater still runs.
        EXPECT_TRUE(stillRunning(seen.pid));
        stop(seen.pid);
        // The updater must be started with null standard handles.
        EXPECT_TRUE(seen.nullHandles);
        // The script path appears twice: once after -File and again as -ScriptPath.
        const std::vector<std::string> want = {"-NoLogo",
                                               "-NoProfile",
                                               "-NonInteractive",
                                               "-WindowStyle",
                                               "Hidden",
                                               "-ExecutionPolicy",
                                               "Bypass",
                                               "-File",
                                               script,
                                               "-Archive",
                                               s.archive,
                                               "-Target",
                                               s.exe,
                                               "-ParentPid",
                                               std::to_string(osProcessId()),
                                               "-WorkDir",
                                               s.cache,
                                               "-ScriptPath",
                                               script,
                                               "-Sha256",
                                               s.asset.SHA256,
                                               "-Bytes",
                                               std::to_string(s.asset.Bytes)};
        EXPECT_EQ(seen.args, want);
    }
}

// Field condition: PowerShell refuses the script (an execution policy forced
// by group policy, antivirus), so the updater never logs that it started.
// Lines of earlier runs do not count; without a new one the started process
// is ended, the script deleted, and the program stays.
TEST(ProgramLaunch, AnUpdaterThatNeverStartsIsAStartFailure) {
    // Lines from an earlier run, including a start line, that the launch must not take as a sign
    // of this run's start.
    const std::string earlier =
        "2026-01-01T00:00:00.0000000Z Updater started.\r\n2026-01-01T00:00:01.0000000Z "
        "FAILED:UPDATE_START\r\n";
    struct Case {
        const char* name;
        bool writesLine;
        const char* exit;
    } cases[] = {
        {"writes the line and waits for the program", true, "hang"},
        {"never writes it, keeps running", false, "hang"},
        {"never writes it, ends at once", false, "1"},
    };
    for (const Case& c : cases) {
        Staged s;
        // Caps how long the launch waits for a new start line before treating the start as failed.
        s.how.startWait = std::chrono::milliseconds(1500);
        const std::string log = joinPath(s.cache, kProgramLogFile);
        test::writeFile(log, earlier);
        test::ScopedEnv root("SystemRoot", s.root);
        test::ScopedEnv standInLog("KESTRIVE_STANDIN_LOG", s.log);
        test::ScopedEnv exit("KESTRIVE_STANDIN_EXIT", c.exit);
        std::optional<test::ScopedEnv> writes;
        // Set only in the case that writes the line, and unset again at the end of that iteration.
        if (c.writesLine) writes.emplace("KESTRIVE_STANDIN_UPDATER", "1");

        Error err = launchProgramUpdateWith(s.archive, s.asset, s.how);
        StandInLog seen = waitForLog(s.log, 23);
        ASSERT_NE(seen.pid, 0ul) << c.name;
        if (c.writesLine) {
            EXPECT_FALSE(err) << c.name << ": " << err.text();
            EXPECT_EQ(s.scripts().size(), 1u) << c.name;
            EXPECT_TRUE(stillRunning(seen.pid)) << c.name;
            stop(seen.pid);
        } else {
            EXPECT_EQ(err.text(), "UPDATE_PROGRAM_START") << c.name;
            EXPECT_EQ(s.scripts(), std::vector<std::string>{}) << c.name;
            for (int i = 0; i < 50 && stillRunning(seen.pid); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_FALSE(stillRunning(seen.pid)) << c.name;
            // The log is left exactly as the earlier run wrote it.
            EXPECT_EQ(test::readFile(log), earlier) << c.name;
        }
        EXPECT_EQ(test::readFile(s.exe), "MZ old") << c.name;
    }
}

// Each failure before the start leaves no script behind and starts nothing.
TEST(ProgramLaunch, FailuresBeforeTheStart) {
    struct Case {
        const char* name;
        std::function<void(Staged&)> arrange;
        // Besides "", "elsewhere" selects an empty folder under the temp dir; any other value is
        // used as given, such as the relative "Windows".
        std::string systemRoot;  // "" = the stand-in's root
        const char* code;
    } cases[] = {
        {"archive changed since it was cached", [](Staged& s) { test::writeFile(s.archive, "other"); }, "",
         "UPDATE_HASH"},
        {"own path relative",
         [](Staged& s) { s.how.ownPath = [] {
                             return Result<std::string>{"Kestrive.exe", {}};
                         }; }, "",
         "UPDATE_PROGRAM_PATH"},
        {"own path not found",
         [](Staged& s) {
             s.how.ownPath = [] { return Result<std::string>{{}, Error::code("PROGRAM_PATH: gone")}; };
         },
         "", "UPDATE_PROGRAM_PATH: PROGRAM_PATH: gone"},
        {"program folder not writable",
         [](Staged& s) { s.how.createProbe = [](const std::string&) { return Error::code("DENIED"); }; }, "",
         "UPDATE_PROGRAM_PERMISSION: DENIED"},
        {"SystemRoot relative", [](Staged&) {}, "Windows", "APP_SYSTEM_PATH"},
        {"SystemRoot without powershell.exe", [](Staged&) {}, "elsewhere", "PROCESS_START"},
    };
    for (const Case& c : cases) {
        Staged s;
        c.arrange(s);
        test::writeFile(joinPath(s.cache, kProgramResultFile), "OK");
        std::string root = c.systemRoot.empty()          ? s.root
                           : c.systemRoot == "elsewhere" ? s.dir.file("empty root")
                                                         : c.systemRoot;
        test::ScopedEnv systemRoot("SystemRoot", root);
        test::ScopedEnv log("KESTRIVE_STANDIN_LOG", s.log);
        Error err = launchProgramUpdateWith(s.archive, s.asset, s.how);
        // Prefix match: rfind from position 0 returns 0 only when the text starts with the code.
        EXPECT_EQ(err.text().rfind(c.code, 0), 0u) << c.name << ": " << err.text();
        EXPECT_EQ(s.scripts(), std::vector<std::string>{}) << c.name;
        EXPECT_FALSE(test::exists(s.log)) << c.name;
        EXPECT_EQ(test::readFile(s.exe), "MZ old") << c.name;
    }
}

}  // namespace
}  // namespace kestrive
