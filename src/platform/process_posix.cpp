#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <poll.h>
#include <sys/pidfd.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/process.h"

extern char** environ;

namespace kestrive {

namespace {

Error errnoError(int number) {
    return Error::system(std::strerror(number), number);
}

struct FileActions {
    posix_spawn_file_actions_t actions{};
    bool ready = false;
    FileActions() { ready = ::posix_spawn_file_actions_init(&actions) == 0; }
    ~FileActions() {
        if (ready) ::posix_spawn_file_actions_destroy(&actions);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

// The argument vector, built before any fork (nothing may allocate after it).
struct Argv {
    std::vector<std::string> texts;
    std::vector<char*> pointers;

    Error init(const ProcessRequest& request) {
        texts.push_back(request.program);
        texts.insert(texts.end(), request.args.begin(), request.args.end());
        bool nul = request.workingFolder.find('\0') != std::string::npos;
        for (const auto& a : texts)
            nul = nul || a.find('\0') != std::string::npos;
        if (nul) return Error::wrap("PROCESS_START", errnoError(EINVAL));
        for (auto& a : texts)
            pointers.push_back(a.data());
        pointers.push_back(nullptr);
        return {};
    }
};

// In the detached grandchild: reports errno through the pipe and ends.
[[noreturn]] void failChild(int report) {
    int number = errno;
    ssize_t ignored = ::write(report, &number, sizeof number);
    (void)ignored;
    ::_exit(127);
}

}  // namespace

Error runProcess(const ProcessRequest& request) {
    Argv argv;
    if (Error e = argv.init(request)) return e;
    auto& pointers = argv.pointers;

    FileActions files;
    if (!files.ready) return Error::wrap("PROCESS_START", errnoError(ENOMEM));
    if (request.window == ProcessWindow::hidden) {
        if (::posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0) != 0 ||
            ::posix_spawn_file_actions_addopen(&files.actions, 1, "/dev/null", O_WRONLY, 0) != 0 ||
            ::posix_spawn_file_actions_adddup2(&files.actions, 1, 2) != 0) {
            return Error::wrap("PROCESS_START", errnoError(ENOMEM));
        }
    }
    if (!request.workingFolder.empty()) {
        int rc = ::posix_spawn_file_actions_addchdir_np(&files.actions, request.workingFolder.c_str());
        if (rc != 0) return Error::wrap("PROCESS_START", errnoError(rc));
    }
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, request.program.c_str(), &files.actions, nullptr, pointers.data(), environ);
    if (rc != 0) return Error::wrap("PROCESS_START", errnoError(rc));

    // Polled with a short, growing pause: no signal handler or extra thread
    // is needed, and a child that ends is seen within a few milliseconds.
    auto pause = std::chrono::milliseconds(1);
    int status = 0;
    for (;;) {
        pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) break;
        if (got < 0 && errno != EINTR) {
            Error e = Error::wrap("PROCESS_WAIT", errnoError(errno));
            ::kill(pid, SIGKILL);
            return e;
        }
        auto now = std::chrono::steady_clock::now();
        if (request.deadline && now >= *request.deadline) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return Error::code("PROCESS_TIMEOUT");
        }
        std::chrono::steady_clock::duration sleep = pause;
        if (request.deadline) sleep = std::min(sleep, *request.deadline - now);
        std::this_thread::sleep_for(sleep);
        if (pause < std::chrono::milliseconds(50)) pause *= 2;
    }
    if (WIFEXITED(status)) {
        int code = WEXITSTATUS(status);
        return code == 0 ? Error() : exitError(static_cast<std::uint32_t>(code));
    }
    // Killed by a signal: no exit code to report, and never a success.
    return Error::code("PROCESS_SIGNAL");
}

Error startDetached(const ProcessRequest& request) {
    HeldProcess held;
    return startDetachedHeld(request, held);
}

HeldProcess::~HeldProcess() {
    if (handle >= 0) ::close(static_cast<int>(handle));
}

Error endHeld(HeldProcess& held) {
    if (held.handle < 0) return {};
    const int pidfd = static_cast<int>(held.handle);
    if (::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0) != 0) {
        if (errno == ESRCH) return {};
        return errnoError(errno);
    }
    // Readable once the process has ended.
    pollfd ended{pidfd, POLLIN, 0};
    while (::poll(&ended, 1, 10000) < 0 && errno == EINTR) {
    }
    return {};
}

Error startDetachedHeld(const ProcessRequest& request, HeldProcess& held) {
    Argv argv;
    if (Error e = argv.init(request)) return e;
    const char* folder = request.workingFolder.empty() ? nullptr : request.workingFolder.c_str();
    bool hidden = request.window == ProcessWindow::hidden;

    // The grandchild reports a failed start through this pipe; a successful
    // exec closes it (close-on-exec) with nothing written.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return Error::wrap("PROCESS_START", errnoError(errno));
    // The middle process tells the grandchild's id through this one.
    int told[2];
    if (::pipe2(told, O_CLOEXEC) != 0) {
        Error e = Error::wrap("PROCESS_START", errnoError(errno));
        ::close(report[0]);
        ::close(report[1]);
        return e;
    }
    pid_t middle = ::fork();
    if (middle < 0) {
        Error e = Error::wrap("PROCESS_START", errnoError(errno));
        for (int fd : {report[0], report[1], told[0], told[1]})
            ::close(fd);
        return e;
    }
    if (middle == 0) {
        // Only async-signal-safe calls from here on.
        ::close(report[0]);
        if (::setsid() < 0) failChild(report[1]);
        pid_t child = ::fork();
        if (child < 0) failChild(report[1]);
        // The middle process ends at once, so the grandchild belongs to init
        // (or the nearest subreaper), which reaps it.
        if (child > 0) {
            (void)!::write(told[1], &child, sizeof child);
            ::_exit(0);
        }
        if (folder != nullptr && ::chdir(folder) != 0) failChild(report[1]);
        if (hidden) {
            int null = ::open("/dev/null", O_RDWR);
            if (null < 0) failChild(report[1]);
            if (::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) failChild(report[1]);
            if (null > 2) ::close(null);
        }
        // Nothing of the caller's open files goes with the program.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execv(argv.pointers[0], argv.pointers.data());
        failChild(report[1]);
    }
    ::close(report[1]);
    ::close(told[1]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    pid_t child = -1;
    ssize_t toldBytes;
    while ((toldBytes = ::read(told[0], &child, sizeof child)) < 0 && errno == EINTR) {
    }
    ::close(told[0]);
    if (toldBytes == static_cast<ssize_t>(sizeof child) && child > 0) {
        // Taken at once: only a child that has already ended and been reaped
        // could have passed its id on meanwhile.
        int pidfd = ::pidfd_open(child, 0);
        if (pidfd >= 0) {
            if (held.handle >= 0) ::close(static_cast<int>(held.handle));
            held.handle = pidfd;
        }
    }
    int number = 0;
    ssize_t got;
    while ((got = ::read(report[0], &number, sizeof number)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof number)) return Error::wrap("PROCESS_START", errnoError(number));
    if (got != 0) return Error::wrap("PROCESS_START", errnoError(EIO));
    return {};
}

Result<std::string> programPath() {
    Result<std::string> out;
    std::string buffer(256, '\0');
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            out.err = Error::wrap("PROGRAM_PATH", errnoError(errno));
            return out;
        }
        // readlink truncates silently: a full buffer may be a cut name.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            out.value = std::move(buffer);
            return out;
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::uint32_t currentProcessId() {
    return static_cast<std::uint32_t>(::getpid());
}

}  // namespace kestrive
