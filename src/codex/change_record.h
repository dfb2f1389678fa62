// The record a configuration change leaves beside its backups, so that the
// change can be undone later: which files it handled, which of them existed
// before, what it wrote, and when (UTC: folder stamps are local time, which
// can go backwards).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/system.h"

namespace kestrive {

inline constexpr char kChangeRecordFile[] = "quorvel-change.json";
// As many files as a backup folder may hold (kBackupFolderEntries), each with
// a name of at most 200 characters: whatever a writer records, the reader takes.
inline constexpr std::size_t kChangeRecordMaxFiles = 4096;
inline constexpr std::size_t kChangeRecordCap = 2 * 1024 * 1024;
// The record format written now; version 1 (SHA-256 digests, no action, no
// outcome but "applied") is still read.
inline constexpr int kChangeRecordSchema = 2;

// What the caller says the change was: one action of the customer, shared by
// every record that action leaves (one per tool, and the CODEX_CLI_PATH one).
struct ChangeNote {
    // "switch", "account-login", "configure", "restore-undo", "restore-original";
    // empty when the caller named none.
    std::string operation;
    std::string detail;  // the family of a switch; empty otherwise
    // 32 lower-case hex digits; empty in records of version 1.
    std::string actionId;
    // The action's place among all actions (see beginAction); 0 in records of version 1.
    std::int64_t sequence = 0;
};

// A record is written "pending" before the first file is replaced, then
// turned "applied" or "rolled back". A pending one outlives a run that
// stopped half way (power loss, a rollback that failed): the files tell then.
enum class ChangeOutcome { pending, applied, rolledBack };

struct ChangedFile {
    std::string name;  // relative to the configuration folder, "/" between parts
    bool existed = false;
    // Lower-case hex digest (see changeDigest) of the bytes written; none when
    // the change left no file there.
    std::optional<std::string> digest;
};

struct ChangeRecord {
    int schema = kChangeRecordSchema;
    ChangeNote note;
    ChangeOutcome outcome = ChangeOutcome::applied;
    std::vector<ChangedFile> files;
    std::string time;  // "YYYY-MM-DDThh:mm:ss.mmmZ": changes a second apart still sort
};

// The digest a record of the schema keeps of written bytes: SHA-256 in
// version 1, XXH3-128 (canonical, big-endian) since.
std::string changeDigest(int schema, std::string_view bytes);

// changeDigest of the current schema taken piece by piece, as the bytes go to
// a file: the digest of all pieces joined, without a second pass over them.
class ChangeDigestStream {
  public:
    ChangeDigestStream();
    ~ChangeDigestStream();
    ChangeDigestStream(ChangeDigestStream&&) noexcept;
    ChangeDigestStream& operator=(ChangeDigestStream&&) noexcept;
    void add(std::string_view piece);
    // Of every piece added so far.
    std::string digest() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// A new action: a fresh id and a sequence above every one handed out before
// and not below the clock (milliseconds since 1970), so that actions after a
// clock that ran ahead still come later. The last sequence is kept in
// `counterPath` (a missing or unreadable one counts as 0; a failed write
// leaves the clock alone to order the next action).
ChangeNote beginActionWith(std::string operation, std::string detail, std::int64_t nowMillis,
                           const std::string& counterPath);
// The same with the counter beside the state file (the clock alone when
// there is no such folder).
ChangeNote beginAction(std::string operation, std::string detail, std::int64_t nowMillis);
ChangeNote beginAction(std::string operation, std::string detail = {});

// "YYYY-MM-DDThh:mm:ss.mmmZ" of milliseconds since 1970.
std::string utcText(std::int64_t millis);
// The system clock's milliseconds since 1970.
std::int64_t utcNowMillis();
// Milliseconds since 1970 of a "YYYY-MM-DDThh:mm:ss.mmmZ" text; none for any other text.
std::optional<std::int64_t> utcMillis(std::string_view text);
// The local time of UTC seconds at the given offset.
LocalTime localFromUtc(std::int64_t utcSeconds, int offsetMinutes);
// Seconds since 1970 of a civil date and time (no range check).
std::int64_t civilSeconds(int year, int month, int day, int hour, int minute, int second);

// A relative name that stays inside its folder: parts of letters, digits,
// '.', '_' and '-', none of them "." or "..", separated by single '/'.
bool safeRelativeName(std::string_view name);

// Sorted, indented JSON with one line feed at the end.
std::string encodeChangeRecord(const ChangeRecord& record);
// Strict: exactly the members encodeChangeRecord writes for the record's
// schema (1 or 2), each of its type, safe file names without repeats.
// "CHANGE_RECORD" (with the cause where the JSON itself was bad) for anything else.
Result<ChangeRecord> decodeChangeRecord(std::string_view text);

}  // namespace kestrive
