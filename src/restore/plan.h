// What "还原配置" offers and what each choice writes: undo the most recent
// change to any of Codex, Claude Code and Claude Desktop (a restore is a
// change too, so undo undoes an undo), or put every file back as it was
// before the first change. Plans are built from the backups alone; running
// them is restore/run.h.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "codex/profile.h"
#include "restore/backups.h"

namespace kestrive {

// Where each tool keeps its files; none when the folder cannot be found.
struct RestoreFolders {
    std::optional<std::string> codex, claudeCode, claudeDesktop;
    std::optional<std::string> profile;  // the user's profile folder, for the runtime-switch records
    int offsetMinutes = 0;               // local time minus UTC, for showing record times
    // The user's CODEX_CLI_PATH now (inner none: unset); outer none when it
    // cannot be told, and then the variable's step is always offered.
    std::optional<std::optional<std::string>> cliPath;
    const std::optional<std::string>& of(RestoreTool tool) const {
        return tool == RestoreTool::codex        ? codex
               : tool == RestoreTool::claudeCode ? claudeCode
                                                 : claudeDesktop;
    }
};

struct RestoreHistory {
    RestoreFolders folders;
    std::map<RestoreTool, std::vector<BackupFolder>> backups;  // oldest first, damaged ones included
    std::vector<RuntimeRecord> runtime;                        // oldest first, damaged ones included
};
RestoreHistory readRestoreHistory(const RestoreFolders& folders);

// One tool's files to write.
struct ToolRestore {
    RestoreTool tool = RestoreTool::codex;
    std::string root;
    // Relative name -> bytes, or none: the file must not be there (moved aside).
    std::map<std::string, std::optional<std::string>> desired;
    // What each target held when the plan was made; the write refuses a change since.
    std::map<std::string, std::optional<std::string>> live;
    // Targets changed since the change being undone wrote them.
    std::vector<std::string> conflicts;
    LocalTime from;  // the time of the backup the files come from
};

struct RuntimeRestore {
    std::string bytes;  // the record as read, handed to the script as a private copy
    std::optional<std::string> value;
};

struct RestorePlan {
    std::string operation;  // "restore-undo" or "restore-original"
    // The change undone, as the dialog names it ("Codex：切换到 Claude 系列（12月14日 18:05）").
    std::string change;
    // Undo: the parts of the change that never took effect ("Claude Code 部分当时未生效，"),
    // said with the result; empty when all of it did.
    std::string partial;
    // Undo: why the last change cannot be undone (its record is damaged or
    // missing); the plan is empty then, and nothing older is offered instead.
    std::string blocked;
    std::vector<ToolRestore> tools;
    std::optional<RuntimeRestore> runtime;
    LocalTime runtimeFrom;
    // Damaged backups left out: "<tool> 备份 <stamp>：<reason>".
    std::vector<std::string> skipped;
    bool empty() const { return tools.empty() && !runtime; }
    bool conflicted() const {
        for (const ToolRestore& t : tools)
            if (!t.conflicts.empty()) return true;
        return false;
    }
};

// The last applied action of the customer undone, every file of every tool it
// changed (a part that never took effect is left alone); empty when there is
// none or when the last change cannot be told (see RestorePlan::blocked).
RestorePlan planUndo(const RestoreHistory& history, const std::vector<Profile>& catalogue);
// Every file back as it was just before the first applied change to it
// (folders of earlier versions, which have no record, count for the files
// they hold); targets that already hold it are left alone. Empty when
// nothing differs.
RestorePlan planOriginal(const RestoreHistory& history);

// The path of a relative name ("/" between parts) under root.
std::string restorePath(const std::string& root, const std::string& name);
// "Codex", "Claude Code", "Claude Desktop".
std::string restoreToolName(RestoreTool tool);
// "12月14日 18:05"
std::string shownTime(const LocalTime& t);

}  // namespace kestrive
