#include "app/shutdown.h"

namespace kestrive::app {

void holdShutdown(ShutdownGuard& guard, HWND window, bool working) {
    if (!window) return;
    if (working && !guard.held) {
        static const auto reason = wide(kStillWorking);
        guard.held = guard.create(window, widePtr(reason)) != FALSE;
    } else if (!working && guard.held) {
        guard.destroy(window);
        guard.held = false;
    }
}

LRESULT queryEndSession(ShutdownGuard& guard, HWND window, bool working) {
    holdShutdown(guard, window, working);
    return working ? FALSE : TRUE;
}

}  // namespace kestrive::app
