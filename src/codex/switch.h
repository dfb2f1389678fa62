// Switching Codex to a model family, and clearing Codex's relay set-up so that
// it signs in with an account again. Both run inside background jobs; the app
// operations come in as functions so that the work runs with stand-ins too.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "codex/guarded.h"
#include "codex/profile.h"
#include "keystore/state.h"
#include "keystore/statefile.h"
#include "platform/error.h"

namespace kestrive {

// What a job hands back to the window thread: the status line text and, when
// the job saved one, the state that becomes the current state.
struct JobOutcome {
    std::string text;
    std::optional<State> state;
};

// Stop and restart of the ChatGPT/Codex app.
struct CodexAppControl {
    std::function<Error()> stop;                     // stops the app; not installed counts as done
    std::function<Error()> restart;                  // restarts the app
    std::function<bool(const Error&)> notInstalled;  // the run reported "app not installed"
};

struct SwitchOps {
    CodexAppControl app;
    std::function<Error(const State&)> save = saveState;
    ReplaceFile replace = replaceDeferred;  // the writer flushes the folder after the last one
};

// The work of one switch: render, guarded write, record the family and model
// in the state copy, save it, restart the app. The outcome carries the copy
// once the configuration is written, also when saving it failed.
// `catalogue` tells which template wrote the settings in place (see templateInForce).
JobOutcome switchWork(const Profile& profile, const Credential& credential, State copy, const SwitchOps& ops,
                      const std::vector<Profile>& catalogue = {});

// What the window needs for a "切换" click on a catalogue row: either no key
// is saved for the row (show the API page, nothing else), or the busy text and
// the job body, which owns copies of everything it needs.
struct SwitchStart {
    bool needsKey = true;
    std::string busyText;
    std::function<JobOutcome()> work;
};
SwitchStart prepareSwitch(const std::vector<Profile>& catalogue, const State& current, std::size_t row,
                          const SwitchOps& ops);

// Moves "auth.json" and "config.toml" out of the Codex folder into a backup,
// under the folder's lock, restoring what it deleted when deleting fails.
// Errors: configDir's, checkedDirectory's, "CONFIG_LOCKED",
// "ACCOUNT_CONFIG_READ: <cause>", "ACCOUNT_CONFIG_BACKUP[: <cause>]",
// "CONFIG_CHANGED", "ACCOUNT_CONFIG_DELETE: <cause>", "CONFIG_ROLLBACK_FAILED".
// What stays of "config.toml" are the customer's own settings, without those
// of the template in force (found through `catalogue`); `notKept` learns
// whether the file could not be read, so that none of them stayed.
Error resetCodexLogin(const std::function<Error(const std::string&)>& remove, const ReplaceFile& replace,
                      const std::vector<Profile>& catalogue = {}, bool* notKept = nullptr);
// The same with every file operation given (tests swap single ones); the
// restore file is always removed with removeFile.
Error resetCodexLoginWith(const GuardedFileOps& ops, const std::vector<Profile>& catalogue = {},
                          bool* notKept = nullptr, const ChangeNote& note = {});

inline constexpr char kAccountLoginQuestion[] =
    "将清除 Codex 当前登录和接入配置，并强制重启。请先保存工作，重启后需重新登录帐号。";
inline constexpr char kAccountLoginBusyText[] = "正在切回帐号登录...";

// Stop the app, clear the login set-up, start the app again; the status text
// names the failed step by its support code.
std::string runAccountLogin(const CodexAppControl& app,
                            const std::function<Error(const std::string&)>& remove,
                            const ReplaceFile& replace, const std::vector<Profile>& catalogue = {});

}  // namespace kestrive
