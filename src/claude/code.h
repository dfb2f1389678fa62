// Claude Code's user settings, written for the VS Code extension: the file,
// its guarded rebuild, and the texts the user reads afterwards.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "codex/guarded.h"
#include "platform/error.h"

namespace kestrive {

// The generated "settings.json": schema address, effort level and the three env
// members, sorted and indented. "CONFIG_INPUT" when the key fails the key rule.
Result<std::string> claudeSettings(const std::string& key);

// The replace operation of the rebuild: deletes the old file (when there was
// one), moves the new one in, and on a failed move puts `previous` back. It is
// judged by what the target holds afterwards: when the source held `previous`
// (the guarded write's rollback), putting it back is success.
// Errors: "CLAUDE_CONFIG_REMOVE: <cause>", "CLAUDE_CONFIG_REBUILD: <cause>",
// "CONFIG_ROLLBACK_FAILED" (the old content could not be put back either).
ReplaceFile claudeRebuild(std::optional<std::string> previous, const GuardedFileOps& ops = {});

// Rebuilds "settings.json" in claudeDir under the folder's lock, expecting the
// content read just before and keeping the customer's own settings of it.
// `replace` moves each finished file into place; `note` learns what the
// success text says about the existing file (carriedSettingsNote).
Error applyClaude(const std::string& key, const ReplaceFile& replace = atomicReplace,
                  std::string* note = nullptr);
// The same with every file operation given; the settings file is read through ops.read too.
Error applyClaudeWith(const std::string& key, const GuardedFileOps& ops, std::string* note = nullptr);

// The app-not-found result of a lifecycle run.
bool vsCodeNotFound(const Error& err);

// The user's text for a failed applyClaude.
std::string claudeConfigErrorMessage(const Error& err);

// The VS Code command's work: close VS Code, rebuild the settings, start it
// again. Always returns the text for the status line.
std::string runVSCodeConfiguration(const std::string& key, const std::function<Error()>& stop,
                                   const std::function<Error()>& restart, const ReplaceFile& replace);

}  // namespace kestrive
