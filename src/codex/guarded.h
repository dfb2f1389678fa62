// Guarded replacement of a set of configuration files in one folder: a lock
// file, a backup of every file that changes, a re-check for changes made
// behind our back, verification by reading back, and rollback on failure.
// Used for the Codex folder and for Claude Code's settings.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "codex/change_record.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/system.h"

namespace kestrive {

inline constexpr char kConfigLockFile[] = ".quorvel-config.lock";
inline constexpr char kBackupFolder[] = "quorvel-backups";

// Moves a finished temporary file onto its target.
using ReplaceFile = std::function<Error(const std::string& source, const std::string& target)>;

// New bytes by file name. Only "codex-models.json", "auth.json", "config.toml"
// and "settings.json" are written, in that order; other names are ignored.
using ConfigFiles = std::map<std::string, std::string>;
// What the caller believes each target holds; nullopt bytes: must not exist.
using ExpectedFiles = std::map<std::string, std::optional<std::string>>;
// New bytes by file name, or nullopt: the file must not be there afterwards.
// An existing one is moved into the run's backup folder (moved back on
// rollback), so nothing is ever deleted.
using DesiredFiles = std::map<std::string, std::optional<std::string>>;

// No error when every handled file holds its new bytes. Otherwise the error of
// the random source, checkedDirectory, regularRead or createPrivate (nothing
// changed), "CONFIG_LOCKED", "CONFIG_CHANGED", "CONFIG_WRITE_FAILED: <cause>"
// (all undone, cause attached) or "CONFIG_ROLLBACK_FAILED" (the backups are
// needed). A lock file that cannot be removed at the end turns a failure other
// than "CONFIG_ROLLBACK_FAILED" into "CONFIG_LOCKED"; after a success it stays
// unreported until the next run, which it refuses with "CONFIG_LOCKED".
//
// The run's backup folder gets its change record (kChangeRecordFile, naming
// `note`) as "pending", flushed with the backups and new files before any
// target changes; a record that cannot be written stops the run there. It is
// turned "applied" after a success and "rolled back" after a failure that was
// undone (a failure to do so leaves it pending, which the files then decide).
// A backup is the old file itself under a second name where that keeps it
// private and unshared (see startLink), a copy elsewhere; a run that stops
// turns the second names of targets it left in place into copies, so that
// later edits of those targets do not reach the backups.
Error applyConfigurationExpected(const std::string& folder, const ConfigFiles& files,
                                 const std::optional<ExpectedFiles>& expected,
                                 const ReplaceFile& replace = replaceDeferred, const ChangeNote& note = {});

// The operations a run uses; tests swap single ones for faulty ones.
struct GuardedFileOps {
    std::function<ReadResult(const std::string&, std::uint64_t cap)> read = regularRead;
    // The re-check and the read-back: compared in place, not read into memory.
    std::function<MatchResult(const std::string&, std::optional<std::string_view>)> matches = regularMatches;
    std::function<Error(const std::string&, std::string_view)> create = createPrivate;
    // The backups, temporary files and the pending record: all written first,
    // then all flushed. A new file's pieces go to the sink as they are written.
    std::function<Error(const std::string&, std::string_view, PrivateWrite&, const WrittenSink&)> start =
        startPrivate;
    // A backup as a second name of the old file, finished with the others; a
    // refused one is copied instead.
    std::function<Error(const std::string& existing, const std::string& link, PrivateWrite&)> link =
        startLink;
    std::function<Error(PrivateWrite&)> finish = finishPrivate;
    // Makes a folder's names durable: the backup folder's once its files are
    // all flushed, the targets' folder once they are all replaced.
    std::function<Error(const std::string&)> syncFolder = kestrive::syncFolder;
    // Also removes the lock file at the end of the run.
    std::function<Error(const std::string&)> remove = removeFile;
    ReplaceFile replace = replaceDeferred;
    // Moves a file out of the way and back (absent desired content): never over another file.
    std::function<Error(const std::string&, const std::string&)> move = moveNew;
    std::function<Result<std::string>(std::size_t)> random = [](std::size_t count) {
        return Result<std::string>{randomBytes(count), {}};
    };
    // The clock: UTC milliseconds for the record, local time for the folder's stamp.
    std::function<std::int64_t()> utcNow = utcNowMillis;
    std::function<LocalTime()> localNow = kestrive::localNow;
};
Error applyConfigurationWith(const std::string& folder, const ConfigFiles& files,
                             const std::optional<ExpectedFiles>& expected, const GuardedFileOps& ops,
                             const ChangeNote& note = {});
// The same with absent desired contents allowed.
Error applyConfigurationDesired(const std::string& folder, const DesiredFiles& files,
                                const std::optional<ExpectedFiles>& expected, const GuardedFileOps& ops,
                                const ChangeNote& note = {});

// The change record of a run's backup folder, kept while the run goes on:
// begin() writes it "pending" (its files as handled, in order, with the
// digests of what is about to be written); mark() replaces it whole with the
// outcome. After a rollback that failed, standing() names the files still
// changed, so that later edits of them cannot hide which part took effect.
// Errors are returned; the caller decides.
class ChangeRecordWriter {
  public:
    ChangeRecordWriter(std::string backupFolder, const ChangeNote& note, std::vector<ChangedFile> files,
                       const GuardedFileOps& ops);
    Error begin();
    // begin() in halves (ops.start; the caller's ops.finish), for a writer that
    // flushes the record with its other files in one round.
    Error start(PrivateWrite& out);
    // For a writer that learns the digests as it writes the files.
    std::vector<ChangedFile>& files() { return record_.files; }
    Error mark(ChangeOutcome outcome);
    // "applied", with only the named files (in their order); the rest were put back.
    Error standing(const std::set<std::string>& names);

  private:
    Error rewrite(bool deferred);
    std::string folder_;
    ChangeRecord record_;
    const GuardedFileOps& ops_;
};
// The note a writer records when its caller gave no action: an action of its own.
ChangeNote actionOrOwn(const ChangeNote& note, std::string_view operation, std::int64_t nowMillis);
// Refuses more files than a record may name ("CHANGE_RECORD"): nothing is
// written that the reader would take as damaged.
Error recordable(std::size_t files);

// The folder's lock file, shared by every writer that honours it: created
// empty and exclusively, removed by release() or, failing that, when the holder
// goes out of scope. A lock that was already there is never removed.
struct ConfigLock {
    std::string path;  // empty while not held
    ConfigLock() = default;
    ConfigLock(const ConfigLock&) = delete;
    ConfigLock& operator=(const ConfigLock&) = delete;
    ~ConfigLock();
    // Removes the lock file now; its error when the file stays.
    Error release(const std::function<Error(const std::string&)>& remove = removeFile);
};
// Any failure to create the lock file is "CONFIG_LOCKED".
Error lockConfigFolder(const std::string& folder, ConfigLock& lock);

// "YYYYMMDD-hhmmss" local time, the infix, and 16 hex digits of 8 random bytes.
std::string runStamp(std::string_view infix = "-", const LocalTime& now = localNow());

}  // namespace kestrive
