// Background jobs, installer runs, the view refresh and the window's small
// helpers, for the code that hooks a button into the window.
//
// Hooking a command in (window thread only):
//   - In a .cpp file of src/app, register one handler per command ID:
//         static const CommandRegistration hook{504, [] { ... }};
//     The window procedure calls it for a click only when canInvoke(ID) allows
//     it (navigation and the EN_CHANGE marks are the window's own). A command
//     without a handler does nothing.
//   - A handler reads what it needs through currentState(), currentCatalogue(),
//     currentRelease(), currentChecks(), copies it, and either reports at once (status(),
//     notice()) or starts work with
//         job("busy text", [copy] { jobResult r; r.text = ...; return r; });
//     The body runs on a background thread: it must not touch any window or
//     the session; it hands back new values in its jobResult (state already
//     saved by the body, catalogue, release, exit to close the program).
//   - An installer run: startInstall(product, startText, body); the body
//     returns its installResult on a background thread as well.
#pragma once
#ifdef _WIN32

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codex/profile.h"
#include "keycheck/keycheck.h"
#include "keystore/state.h"
#include "platform/win32.h"
#include "update/release.h"

namespace kestrive::app {

struct jobResult {
    std::string text;
    std::optional<std::vector<Profile>> rows;
    std::optional<Release> release;
    std::optional<State> state;
    std::optional<std::vector<KeyCheck>> checks;  // replaces the session's check results
    bool exit = false;
    // Runs on the window thread once the result is taken (a question the job's
    // findings lead to); may start the next job.
    std::function<void()> then;
};

struct installResult {
    std::string product;  // "codex", "vscode" or "claude"
    std::string text;
};

inline constexpr UINT kJobDone = WM_APP + 1;
inline constexpr UINT kInstallDone = WM_APP + 2;

// Sets the busy state, shows the busy text and runs the body in the background.
void job(std::string busyText, std::function<jobResult()> body);
// Adds the product to the installing set, shows the start text and runs the body in the background.
void startInstall(std::string product, std::string startText, std::function<installResult()> body);

// Handlers of kJobDone and kInstallDone.
void takeJobResult();
void takeInstallResult();

void setBusy(bool busy);
// A job or an installer run is in progress: the window must not close, nor the session end.
bool working();
void syncControls();
bool canInvoke(int id);
void refresh(bool full);
// A message box owned by the main window, caption "Kestrive"; the button pressed.
int notice(std::string_view message, UINT flags);
std::string editValue(HWND control);
// Sets the status line.
void status(std::string_view message);

const State& currentState();
const std::vector<Profile>& currentCatalogue();
const Release& currentRelease();
// The last connection check's result per family (no keys in it).
const std::map<std::string, KeyCheck>& currentChecks();
HWND mainWindow();

using CommandHandler = std::function<void()>;
struct CommandRegistration {
    CommandRegistration(int id, CommandHandler handler);
};
// The registered handler of a command ID, or null.
const CommandHandler* commandHandler(int id);

}  // namespace kestrive::app

#endif
