// Child processes: hidden runs with a deadline (the lifecycle scripts), runs
// in a console window of their own without one (installers and maintenance
// scripts), and detached starts that are not waited for (the program
// updater). For a waited run the caller learns only how the child ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace kestrive {

enum class ProcessWindow {
    // No window at all (CREATE_NO_WINDOW, hidden start-up), standard input,
    // output and error on the null device.
    hidden,
    // A new console window (CREATE_NEW_CONSOLE) whose handles are its own.
    // The POSIX backend has no consoles to make and lets the child share the
    // caller's terminal.
    newConsole,
};

struct ProcessRequest {
    std::string program;            // absolute path; also the application name
    std::vector<std::string> args;  // after the program name
    ProcessWindow window = ProcessWindow::hidden;
    // Past it the child is terminated; none: wait as long as it runs.
    // Not used by startDetached.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // The child's working folder; empty: the caller's.
    std::string workingFolder;
};

// Starts the program with the caller's environment and working folder and
// waits for it. No error only for exit code 0. A non-zero exit gives
// exitError(code); a child still running at the deadline is terminated and
// gives "PROCESS_TIMEOUT"; a failed start "PROCESS_START: <cause>"; a failed
// wait or exit-code read "PROCESS_WAIT: <cause>".
Error runProcess(const ProcessRequest& request);

// Starts the program in a new console window of its own and waits for it
// without a time limit: CreateProcessW with the program as application name
// and commandLine(program, args) as command line (callers measure that text),
// no handle inherited, CREATE_NEW_CONSOLE and no other flag, a start-up record
// with only its size set, the caller's environment and folder, no elevation.
// Returns the exit code, whatever it is; "PROCESS_START: <cause>" or
// "PROCESS_WAIT: <cause>" when there is none. POSIX: the child shares the
// caller's terminal, and a child killed by a signal gives "PROCESS_SIGNAL".
Result<std::uint32_t> runConsole(const std::string& program, const std::vector<std::string>& args);

// Starts the program and returns at once; the child outlives the caller and
// is never waited for. Nothing else is inherited: hidden gives the child the
// null device as standard input, output and error (Windows: CREATE_NO_WINDOW
// with a hidden start-up, the null device its only inherited handle), and
// newConsole CREATE_NEW_CONSOLE; POSIX: a new session in a grandchild, so no
// zombie is left, and descriptors other than 0-2 closed. "PROCESS_START: <cause>" when the program cannot be
// started (also for a missing working folder).
Error startDetached(const ProcessRequest& request);

// A child of startDetached still held by its starter, who may end it while
// waiting for a sign of life from it. Letting go of the holder (destroying
// it) leaves the child running.
struct HeldProcess {
    std::intptr_t handle = -1;  // process HANDLE; POSIX: a pidfd
    HeldProcess() = default;
    HeldProcess(const HeldProcess&) = delete;
    HeldProcess& operator=(const HeldProcess&) = delete;
    ~HeldProcess();
};
// startDetached, keeping the child in `held`.
Error startDetachedHeld(const ProcessRequest& request, HeldProcess& held);
// Ends the held child if it still runs and waits for its end; no error when
// it had already ended.
Error endHeld(HeldProcess& held);

// The absolute path of the running program's executable (GetModuleFileNameW,
// any length; /proc/self/exe natively). "PROGRAM_PATH: <cause>" on failure.
Result<std::string> programPath();

// The running program's own process id (GetCurrentProcessId; getpid natively),
// the one a detached child can watch for this process's end.
std::uint32_t currentProcessId();

// "PROCESS_EXIT: <code>", the error of a child that ended with a non-zero code.
Error exitError(std::uint32_t code);
// The code carried by an exit error, looked for in the error and its causes;
// null for every other error.
std::optional<std::uint32_t> exitCodeOf(const Error& err);

// One argument quoted by the Windows rules (those of CommandLineToArgvW and
// the C runtime), so that the child reads it back unchanged: plain words as
// they are, anything else in double quotes with backslashes doubled only
// where they precede a quote.
std::string quoteArgument(std::string_view arg);
// The program followed by its arguments, each quoted, separated by spaces.
std::string commandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace kestrive
