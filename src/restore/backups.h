// What the backups of Codex, Claude Code and Claude Desktop hold, and the
// runtime-switch records of CODEX_CLI_PATH, read as hostile input: plain
// files only, links refused, every read capped, records parsed strictly.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "codex/change_record.h"
#include "platform/error.h"
#include "platform/files.h"

namespace kestrive {

enum class RestoreTool { codex, claudeCode, claudeDesktop };
inline constexpr RestoreTool kRestoreTools[] = {RestoreTool::codex, RestoreTool::claudeCode,
                                                RestoreTool::claudeDesktop};

// A backup file is a configuration file: the largest are Codex model catalogues.
inline constexpr std::size_t kBackupFileCap = 32 * 1024 * 1024;
// Entries looked at in one backup folder; more means the folder is not ours.
inline constexpr std::size_t kBackupFolderEntries = 4096;
// Backup folders of one tool: one per change, years of switching fit.
inline constexpr std::size_t kBackupRunsCap = 100000;
// Bytes of backups read for one restore, all tools together.
inline constexpr std::uint64_t kBackupTotalCap = 256u * 1024 * 1024;

// Whether a name (relative, "/" between parts) is a file the tool's writers handle.
bool restorableName(RestoreTool tool, std::string_view name);

// One stamped backup folder.
struct BackupFolder {
    RestoreTool tool = RestoreTool::codex;
    std::string stamp;  // the folder's name
    std::string path;
    std::optional<ChangeRecord> record;
    std::map<std::string, std::string> files;  // restorable name -> bytes held
    // Why the folder cannot be used; empty when it can. Nothing of a damaged
    // folder is used.
    std::string damage;
    LocalTime local;  // the stamp's local time, or the record's time in local time
    bool recorded = false;
    bool empty() const { return !record && files.empty(); }
};

// The place of a change among all changes. Folders without a record come
// first (those of earlier versions, by their stamps, which are local time);
// recorded changes follow by their action's sequence, or by UTC time for
// records that have none (which the sequence, never below the clock, allows).
// Never depends on today's UTC offset.
struct ChangeOrder {
    bool recorded = false;
    std::int64_t value = 0;
    std::string stamp;  // "YYYYMMDD-hhmmss..." of the folder or runtime record
    bool operator<(const ChangeOrder& o) const {
        if (recorded != o.recorded) return !recorded;
        if (value != o.value) return value < o.value;
        return stamp < o.stamp;
    }
};
ChangeOrder changeOrder(const BackupFolder& b);

// Every stamped folder under root's "quorvel-backups", oldest change first
// (see ChangeOrder); folders that are not stamped folders of ours are left
// out, empty ones too. A missing "quorvel-backups" is no error.
// `offsetMinutes` turns record times (UTC) into local time for showing.
// `budget` (bytes) shrinks by every file read; a scan that would go past it
// fails ("BACKUP_SCAN").
Result<std::vector<BackupFolder>> scanBackups(RestoreTool tool, const std::string& root, int offsetMinutes,
                                              std::uint64_t& budget);

// One runtime-switch record of CODEX_CLI_PATH.
struct RuntimeRecord {
    std::string name;
    std::string path;
    std::string bytes;                 // as read: handed on as a private copy
    std::optional<std::string> value;  // the value before the switch (none: unset)
    std::string damage;
    LocalTime local;
    std::int64_t utcMillis = 0;
    // Records the restore writes carry the action (schema version 2).
    std::string actionId;
    std::int64_t sequence = 0;
};
ChangeOrder changeOrder(const RuntimeRecord& r);
// The records in ".codex\repair-backups\runtime-switch" of the profile
// folder, oldest first. A missing folder is no error.
Result<std::vector<RuntimeRecord>> scanRuntimeRecords(const std::string& profileFolder);
inline constexpr std::size_t kRuntimeRecordCap = 64 * 1024;

// Parses a "createdAt" text (round-trip form with an offset) into UTC
// milliseconds and the local time it names; none for anything else.
std::optional<std::int64_t> offsetTimeMillis(std::string_view text, LocalTime* local);

}  // namespace kestrive
