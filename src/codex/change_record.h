// The record a configuration change leaves beside its backups, so that the
// change can be undone later: which files it handled, which of them existed
// before, what it wrote, and when (UTC: folder stamps are local time, which
// can go backwards).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/system.h"

namespace kestrive {

inline constexpr char kChangeRecordFile[] = "quorvel-change.json";
// A record is a few hundred bytes; anything far larger is not ours.
inline constexpr std::size_t kChangeRecordCap = 64 * 1024;
inline constexpr std::size_t kChangeRecordMaxFiles = 16;

// What the caller says the change was.
struct ChangeNote {
    // "switch", "account-login", "configure", "restore-undo", "restore-original";
    // empty when the caller named none.
    std::string operation;
    std::string detail;  // the family of a switch; empty otherwise
};

struct ChangedFile {
    std::string name;  // relative to the configuration folder, "/" between parts
    bool existed = false;
    // Lower-case hex SHA-256 of the bytes written; none when the change left
    // no file there.
    std::optional<std::string> sha256;
};

struct ChangeRecord {
    ChangeNote note;
    std::vector<ChangedFile> files;
    std::string time;  // "YYYY-MM-DDThh:mm:ss.mmmZ": changes a second apart still sort
};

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
// Strict: exactly the members encodeChangeRecord writes, each of its type,
// schema version 1, safe file names without repeats. "CHANGE_RECORD" (with
// the cause where the JSON itself was bad) for anything else.
Result<ChangeRecord> decodeChangeRecord(std::string_view text);

}  // namespace kestrive
