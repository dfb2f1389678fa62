// Log-off and shutdown while work is in progress: Windows is told why the
// program holds the session open, in the words of the close guard.
#pragma once
#ifdef _WIN32

#include "platform/win32.h"

namespace kestrive::app {

inline constexpr char kStillWorking[] = "当前操作尚未结束，请先完成打开的工具或等待处理完成。";

struct ShutdownGuard {
    // The system procedures; tests put recorders in their place.
    BOOL(WINAPI* create)(HWND, LPCWSTR) = ::ShutdownBlockReasonCreate;
    BOOL(WINAPI* destroy)(HWND) = ::ShutdownBlockReasonDestroy;
    bool held = false;  // a reason is registered for the window
};

// Registers the reason while a job or an installer run is active and removes
// it when the window is idle again. Window thread only.
void holdShutdown(ShutdownGuard& guard, HWND window, bool working);
// Answer to WM_QUERYENDSESSION: TRUE lets the session end, FALSE keeps it
// while work is active (with the reason registered).
LRESULT queryEndSession(ShutdownGuard& guard, HWND window, bool working);

}  // namespace kestrive::app

#endif
