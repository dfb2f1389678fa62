// Thin Win32 helpers: UTF-16 at the call, errors that keep GetLastError(),
// RAII for handles and LocalAlloc memory. Windows build only.
#pragma once
#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace kestrive {

// Text to NUL-terminated UTF-16; null when the text holds a NUL, so the
// procedure receiving it fails with its own error.
std::optional<std::wstring> wide(std::string_view text);
// Pointer for a W procedure: the text, or null.
inline const wchar_t* widePtr(const std::optional<std::wstring>& w) {
    return w ? w->c_str() : nullptr;
}
std::string narrow(std::wstring_view text);

// The system's error text for a code, with the number kept.
Error winError(DWORD code);
inline Error lastError() {
    return winError(::GetLastError());
}

struct HandleCloser {
    HANDLE h = INVALID_HANDLE_VALUE;
    HandleCloser() = default;
    explicit HandleCloser(HANDLE handle) : h(handle) {}
    HandleCloser(const HandleCloser&) = delete;
    HandleCloser& operator=(const HandleCloser&) = delete;
    ~HandleCloser() { reset(); }
    bool valid() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
    // Closes now; the close error, when there is one.
    BOOL reset() {
        BOOL ok = TRUE;
        if (valid()) ok = ::CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
        return ok;
    }
};

struct LocalMem {
    HLOCAL p = nullptr;
    LocalMem() = default;
    LocalMem(const LocalMem&) = delete;
    LocalMem& operator=(const LocalMem&) = delete;
    ~LocalMem() {
        if (p) ::LocalFree(p);
    }
};

// The owner-only security descriptor (LocalSystem and the current user, full
// control, protected list) into `descriptor`; `inheritable` passes it on to
// what a folder will hold. Defined with the file-safety functions.
Error ownerOnlyDescriptor(LocalMem& descriptor, bool inheritable);

}  // namespace kestrive

#endif
