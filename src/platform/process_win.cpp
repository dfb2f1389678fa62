#include <algorithm>
#include <vector>

#include "platform/process.h"
#include "platform/win32.h"

namespace kestrive {

namespace {

// Milliseconds to wait for a deadline, INFINITE for none.
DWORD waitMillis(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
    if (!deadline) return INFINITE;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return 0;
    return static_cast<DWORD>(std::min<long long>(left, INFINITE - 1));
}

// The attribute list that limits inheritance to the given handle, so a hidden
// child never receives other inheritable handles of this process.
struct InheritOnly {
    std::vector<unsigned char> buffer;
    LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
    HANDLE handle = nullptr;
    InheritOnly() = default;
    InheritOnly(const InheritOnly&) = delete;
    InheritOnly& operator=(const InheritOnly&) = delete;
    ~InheritOnly() {
        if (list) ::DeleteProcThreadAttributeList(list);
    }
    Error init(HANDLE h) {
        handle = h;
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        buffer.resize(size);
        auto candidate = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
        if (!::InitializeProcThreadAttributeList(candidate, 1, 0, &size)) return lastError();
        list = candidate;
        if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &handle, sizeof handle,
                                         nullptr, nullptr)) {
            return lastError();
        }
        return {};
    }
};

// The texts CreateProcessW takes. A NUL in any of them is refused here: a
// missing command line or folder would otherwise start the program without
// its arguments or in the caller's folder.
struct Launch {
    std::wstring application;
    std::vector<wchar_t> line;  // writable: CreateProcessW may change it
    std::optional<std::wstring> folder;

    Error init(const ProcessRequest& request) {
        auto app = wide(request.program);
        auto text = wide(commandLine(request.program, request.args));
        if (!request.workingFolder.empty()) {
            folder = wide(request.workingFolder);
            if (!folder) return Error::wrap("PROCESS_START", winError(ERROR_INVALID_PARAMETER));
        }
        if (!app || !text) return Error::wrap("PROCESS_START", winError(ERROR_INVALID_PARAMETER));
        application = std::move(*app);
        line.assign(text->c_str(), text->c_str() + text->size() + 1);
        return {};
    }
    const wchar_t* folderPtr() const { return widePtr(folder); }
};

// A hidden start: no window, and the null device as standard input, output
// and error, the only handle the child inherits.
Error startHidden(Launch& launch, PROCESS_INFORMATION& info) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HandleCloser nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!nul.valid()) return Error::wrap("PROCESS_START", lastError());
    InheritOnly inherit;
    if (Error e = inherit.init(nul.h)) return Error::wrap("PROCESS_START", e);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    startup.StartupInfo.hStdInput = nul.h;
    startup.StartupInfo.hStdOutput = nul.h;
    startup.StartupInfo.hStdError = nul.h;
    startup.lpAttributeList = inherit.list;
    if (!::CreateProcessW(launch.application.c_str(), launch.line.data(), nullptr, nullptr, TRUE,
                          CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, launch.folderPtr(),
                          &startup.StartupInfo, &info))
        return Error::wrap("PROCESS_START", lastError());
    return {};
}

}  // namespace

Error runProcess(const ProcessRequest& request) {
    Launch launch;
    if (Error e = launch.init(request)) return e;

    PROCESS_INFORMATION info{};
    BOOL started = FALSE;
    if (request.window == ProcessWindow::hidden) {
        if (Error e = startHidden(launch, info)) return e;
        started = TRUE;
    } else {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        started = ::CreateProcessW(launch.application.c_str(), launch.line.data(), nullptr, nullptr, FALSE,
                                   CREATE_NEW_CONSOLE, nullptr, launch.folderPtr(), &startup, &info);
    }
    if (!started) return Error::wrap("PROCESS_START", lastError());
    HandleCloser process(info.hProcess);
    HandleCloser thread(info.hThread);

    DWORD waited = ::WaitForSingleObject(process.h, waitMillis(request.deadline));
    if (waited == WAIT_TIMEOUT) {
        ::TerminateProcess(process.h, 1);
        // Gone before the caller goes on, so nothing of the run outlives it.
        ::WaitForSingleObject(process.h, 5000);
        return Error::code("PROCESS_TIMEOUT");
    }
    if (waited != WAIT_OBJECT_0) {
        Error e = Error::wrap("PROCESS_WAIT", lastError());
        ::TerminateProcess(process.h, 1);
        return e;
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.h, &code)) return Error::wrap("PROCESS_WAIT", lastError());
    if (code != 0) return exitError(code);
    return {};
}

Error startDetached(const ProcessRequest& request) {
    HeldProcess held;
    return startDetachedHeld(request, held);
}

HeldProcess::~HeldProcess() {
    if (handle != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

Error endHeld(HeldProcess& held) {
    if (held.handle == -1) return {};
    HANDLE process = reinterpret_cast<HANDLE>(held.handle);
    if (::WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return {};
    // Fails with access denied once the process has ended on its own.
    if (!::TerminateProcess(process, 1) && ::WaitForSingleObject(process, 0) != WAIT_OBJECT_0)
        return lastError();
    ::WaitForSingleObject(process, 10000);
    return {};
}

Error startDetachedHeld(const ProcessRequest& request, HeldProcess& held) {
    Launch launch;
    if (Error e = launch.init(request)) return e;
    PROCESS_INFORMATION info{};
    if (request.window == ProcessWindow::hidden) {
        if (Error e = startHidden(launch, info)) return e;
    } else {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        if (!::CreateProcessW(launch.application.c_str(), launch.line.data(), nullptr, nullptr, FALSE,
                              CREATE_NEW_CONSOLE, nullptr, launch.folderPtr(), &startup, &info))
            return Error::wrap("PROCESS_START", lastError());
    }
    ::CloseHandle(info.hThread);
    if (held.handle != -1) ::CloseHandle(reinterpret_cast<HANDLE>(held.handle));
    held.handle = reinterpret_cast<std::intptr_t>(info.hProcess);
    return {};
}

Result<std::string> programPath() {
    Result<std::string> out;
    // Long paths reach 32767 characters; the buffer grows until the name fits.
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            out.err = Error::wrap("PROGRAM_PATH", lastError());
            return out;
        }
        if (n < buffer.size()) {
            out.value = narrow(std::wstring_view(buffer.data(), n));
            return out;
        }
        // Truncated (the whole buffer used, ERROR_INSUFFICIENT_BUFFER).
        if (buffer.size() >= 65536) {
            out.err = Error::wrap("PROGRAM_PATH", winError(ERROR_INSUFFICIENT_BUFFER));
            return out;
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::uint32_t currentProcessId() {
    return ::GetCurrentProcessId();
}

}  // namespace kestrive
