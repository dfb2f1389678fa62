// Claude Desktop's gateway entry: the library index, the entry file and the
// app configuration, replaced together with backups, change checks, read-back
// and restore.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codex/guarded.h"
#include "platform/error.h"
#include "platform/json.h"

namespace kestrive {

// Moves a finished temporary file onto its target (atomicReplace, or a stand-in in tests).
using DesktopReplace = ReplaceFile;

struct DesktopDocument {
    std::optional<std::string> raw;  // the bytes as read; none when the file is missing
    JsonValue object;
    Error err;
};
// A missing file gives the fallback object; anything but a JSON object is
// "DESKTOP_CONFIG_INVALID_JSON".
DesktopDocument readDesktopJSON(const std::string& path, const JsonValue& fallback);

// Adds or updates the "Quorvel API" entry, applies it and switches the app to
// "3p". Errors: "DESKTOP_CONFIG_*" words, "CONFIG_LOCKED", "CONFIG_ROLLBACK_FAILED"
// (targets left new: the backups are needed) and those of the file helpers.
Error applyClaudeDesktop(const std::string& key, const DesktopReplace& replace);

// Replaces every target of `contents` (in that order) under `root`. A target
// named in `expected` must still hold those bytes (none: must be missing).
Error writeDesktopUpdates(const std::string& root,
                          const std::vector<std::pair<std::string, std::string>>& contents,
                          const std::map<std::string, std::optional<std::string>>& expected,
                          const DesktopReplace& replace);

// The same with every file operation given (tests swap single ones).
Error writeDesktopUpdatesWith(const std::string& root,
                              const std::vector<std::pair<std::string, std::string>>& contents,
                              const std::map<std::string, std::optional<std::string>>& expected,
                              const GuardedFileOps& ops);

// New contents by path, in order; none: the target must not be there
// afterwards (an existing one is moved into the run's backup folder, and back
// on a failure). Runs under the data folder's own lock file (kConfigLockFile).
// The backup folder gets its change record naming `note` (file names relative
// to `root`) as the guarded writer writes it: pending first, then its outcome.
using DesktopContents = std::vector<std::pair<std::string, std::optional<std::string>>>;
Error writeDesktopChangesWith(const std::string& root, const DesktopContents& contents,
                              const std::map<std::string, std::optional<std::string>>& expected,
                              const GuardedFileOps& ops, const ChangeNote& note);

// Puts a target back: deleted when it did not exist, else rewritten from `old`
// through a rollback file of a fresh name.
Error restoreDesktopFile(const std::string& path, const std::optional<std::string>& old,
                         const DesktopReplace& replace);

// The Claude Desktop command's work: write the gateway entry, then restart
// the app. Always returns the text for the status line.
std::string runClaudeDesktopConfiguration(const std::string& key, const ReplaceFile& replace,
                                          const std::function<Error()>& restart);

}  // namespace kestrive
