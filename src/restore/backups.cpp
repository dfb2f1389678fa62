/*
 * Finds backup folders and runtime-switch records under a tool's root and judges each one by its
 * stamped name and its contents. scanBackups lists the stamped folders. For each one, readFolder
 * reads every allowed file through takeFile against a byte budget shared across the scan, then
 * checks the change record against those files. A damaged folder keeps its place in the list but
 * loses its contents. scanRuntimeRecords checks each JSON record field by field, and both scans
 * sort their results by changeOrder keys.
 */
#include "restore/backups.h"

#include <algorithm>

#include "claude/desktop_json.h"
#include "codex/guarded.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/json.h"
#include "platform/paths.h"

namespace kestrive {
namespace {

constexpr char kLinkDamage[] = "含有链接或非普通文件";
constexpr char kTooLargeDamage[] = "文件过大";
constexpr char kRecordDamage[] = "变更记录无法识别";
constexpr char kMissingDamage[] = "缺少记录中的文件";
constexpr char kUnreadableDamage[] = "无法读取";
constexpr char kLibrary[] = "configLibrary";

// An empty string fails, so a missing field is never read as zero.
bool digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts lowercase hex only, of exactly n characters.
bool hexDigits(std::string_view s, std::size_t n) {
    return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Accumulates base-10 digits with no checks of its own, so "07" gives 7; callers vet the text
// first.
int number(std::string_view s) {
    int v = 0;
    for (char c : s)
        v = v * 10 + (c - '0');
    return v;
}

// "YYYYMMDD-hhmmss" at the start of a name.
bool stampTime(std::string_view name, LocalTime& t) {
    // The stamp is 8 date digits, a '-', then 6 time digits, which makes 15 characters.
    if (name.size() < 15 || name[8] != '-' || !digits(name.substr(0, 8)) || !digits(name.substr(9, 6)))
        return false;
    t = LocalTime{number(name.substr(0, 4)),
                  number(name.substr(4, 2)),
                  number(name.substr(6, 2)),
                  number(name.substr(9, 2)),
                  number(name.substr(11, 2)),
                  number(name.substr(13, 2)),
                  0};
    // The ranges are coarse: day 31 is accepted for any month and the year is not bounded.
    return t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 && t.hour < 24 && t.minute < 60 &&
           t.second < 60;
}

// The stamped folder names the writers make: the guarded writer's and the
// account-login reset's for Codex and Claude Code, the Desktop writer's.
bool stampedName(RestoreTool tool, std::string_view name, LocalTime& t) {
    // After the stamp comes a '-' and a tool-specific tail: 10 hex digits for Desktop and 16 for
    // the others, and Codex also allows "account-" before its 16.
    if (!stampTime(name, t) || name.size() < 16 || name[15] != '-') return false;
    std::string_view rest = name.substr(16);
    if (tool == RestoreTool::claudeDesktop) return hexDigits(rest, 10);
    if (tool == RestoreTool::codex && rest.rfind("account-", 0) == 0) rest.remove_prefix(8);
    return hexDigits(rest, 16);
}

// Maps a read error to a damage label; any error other than these two counts as unreadable.
std::string damageOf(const Error& err) {
    if (err.has("CONFIG_TOO_LARGE")) return kTooLargeDamage;
    if (err.has("CONFIG_NOT_REGULAR")) return kLinkDamage;
    return kUnreadableDamage;
}

// Reads one file of a backup into the folder's map, or marks the folder
// damaged; false once the budget is spent.
bool takeFile(BackupFolder& b, const std::string& name, const std::string& path, std::uint64_t& budget) {
    // Reads at most the smaller of the per-file cap and what is left of the budget.
    ReadResult r = regularRead(path, std::min<std::uint64_t>(kBackupFileCap, budget));
    if (r.err) {
        // A too-large error while the budget is below the cap means the budget ran out, so the
        // whole scan stops. Otherwise the file itself is over the cap, and only this folder is
        // marked damaged.
        if (r.err.has("CONFIG_TOO_LARGE") && budget < kBackupFileCap) return false;
        b.damage = damageOf(r.err);
        return true;
    }
    // With neither bytes nor an error, nothing is stored and the folder is not marked.
    if (r.bytes) {
        // This cannot underflow, because the read was limited to the remaining budget.
        budget -= r.bytes->size();
        b.files[name] = std::move(*r.bytes);
    }
    return true;
}

// The folder as read; none once the budget is spent.
std::optional<BackupFolder> readFolder(RestoreTool tool, const std::string& path, const std::string& stamp,
                                       std::uint64_t& budget) {
    BackupFolder b;
    b.tool = tool;
    b.stamp = stamp;
    b.path = path;
    Result<std::vector<std::string>> names = listFolder(path, kBackupFolderEntries);
    if (names.err) {
        // Hitting the listing cap counts as unreadable; any other listing error is labelled as a
        // link or non-regular entry.
        b.damage = names.err.has("FOLDER_LIST_CAP") ? kUnreadableDamage : kLinkDamage;
        return b;
    }
    for (const std::string& name : names.value) {
        // Reading stops at the first damage, so later files are not read.
        if (!b.damage.empty()) break;
        const std::string full = joinPath(path, name);
        if (name == kChangeRecordFile) {
            ReadResult r = regularRead(full, kChangeRecordCap);
            if (r.err) {
                // An oversized change record is reported as an unrecognized record rather than as
                // a large file.
                b.damage = r.err.has("CONFIG_TOO_LARGE") ? kRecordDamage : damageOf(r.err);
            } else if (r.bytes) {
                Result<ChangeRecord> rec = decodeChangeRecord(*r.bytes);
                if (rec.err)
                    b.damage = kRecordDamage;
                else
                    b.record = std::move(rec.value);
            }
        } else if (tool == RestoreTool::claudeDesktop && name == kLibrary) {
            // Desktop's configLibrary is read one level deep, and each entry is named
            // "configLibrary/<entry>" so that restorableName can match it.
            Result<std::vector<std::string>> inner = listFolder(full, kBackupFolderEntries);
            if (inner.err) {
                b.damage = kLinkDamage;
                break;
            }
            for (const std::string& entry : inner.value) {
                std::string rel = std::string(kLibrary) + "/" + entry;
                if (restorableName(tool, rel) && !takeFile(b, rel, joinPath(full, entry), budget))
                    return std::nullopt;
                if (!b.damage.empty()) break;
            }
        } else if (restorableName(tool, name)) {
            if (!takeFile(b, name, full, budget)) return std::nullopt;
        }
    }
    // The record is checked against the files only for a folder that is still undamaged.
    if (b.damage.empty() && b.record) {
        for (const ChangedFile& f : b.record->files) {
            if (!restorableName(tool, f.name)) {
                b.damage = kRecordDamage;
                break;
            }
            // A run that stopped may lack backups: of files it never got to
            // (a file moved aside is its own backup), or of all of them.
            if (f.existed && !b.files.count(f.name) && b.record->outcome == ChangeOutcome::applied) {
                b.damage = kMissingDamage;
                break;
            }
        }
    }
    return b;
}

// Returns the member only when its name occurs exactly once. A duplicate key gives nullptr just as
// a missing one does, so callers reject both.
const JsonValue* exactMember(const JsonValue& object, std::string_view name) {
    const JsonValue* found = nullptr;
    for (const JsonMember& m : object.members)
        if (m.first == name) {
            if (found) return nullptr;
            found = &m.second;
        }
    return found;
}

}  // namespace

// A fixed allowlist for each tool. For Desktop, "configLibrary/X.json" passes when X passes
// desktopIdValid, and the length test rejects an empty X.
bool restorableName(RestoreTool tool, std::string_view name) {
    switch (tool) {
        case RestoreTool::codex:
            return name == "codex-models.json" || name == "auth.json" || name == "config.toml";
        case RestoreTool::claudeCode:
            return name == "settings.json";
        case RestoreTool::claudeDesktop: {
            if (name == "claude_desktop_config.json" || name == "configLibrary/_meta.json") return true;
            constexpr std::string_view prefix = "configLibrary/", suffix = ".json";
            if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
                name.substr(name.size() - suffix.size()) != suffix)
                return false;
            return desktopIdValid(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
        }
    }
    return false;
}

Result<std::vector<BackupFolder>> scanBackups(RestoreTool tool, const std::string& root, int offsetMinutes,
                                              std::uint64_t& budget) {
    Result<std::vector<BackupFolder>> out;
    const std::string base = joinPath(root, kBackupFolder);
    EntryInfo info = inspectEntry(base);
    if (info.err) {
        out.err = Error::wrap("BACKUP_SCAN", info.err);
        return out;
    }
    // A missing backup folder is not an error; the result is simply empty.
    if (info.kind == EntryKind::missing) return out;
    Result<std::vector<std::string>> names = listFolder(base, kBackupRunsCap);
    if (names.err) {
        out.err = Error::wrap("BACKUP_SCAN", names.err);
        return out;
    }
    for (const std::string& name : names.value) {
        LocalTime t;
        // Names without a valid stamp are skipped silently.
        if (!stampedName(tool, name, t)) continue;
        std::optional<BackupFolder> read = readFolder(tool, joinPath(base, name), name, budget);
        // A spent budget discards everything gathered so far and fails the scan, so the caller
        // never gets a partial list.
        if (!read) {
            out.value.clear();
            out.err = Error::code("BACKUP_SCAN");
            return out;
        }
        BackupFolder& b = *read;
        // Folders with no damage and nothing read are dropped.
        if (b.damage.empty() && b.empty()) continue;
        b.local = t;
        if (b.record) {
            b.recorded = true;
            // For a recorded folder, the local time comes from the record's UTC time shifted by
            // offsetMinutes, not from the folder name.
            b.local = localFromUtc(*utcMillis(b.record->time) / 1000, offsetMinutes);
        }
        // A folder stays a unit: nothing of a damaged one is used.
        if (!b.damage.empty()) {
            b.files.clear();
            b.record.reset();
        }
        out.value.push_back(std::move(b));
    }
    std::sort(out.value.begin(), out.value.end(),
              [](const BackupFolder& a, const BackupFolder& b) { return changeOrder(a) < changeOrder(b); });
    return out;
}

ChangeOrder changeOrder(const BackupFolder& b) {
    // The key is (recorded, sequence or UTC millis, stamp), and the stamp breaks ties. Unrecorded
    // folders get false and a 0 key.
    if (!b.recorded) return {false, 0, b.stamp};
    if (!b.record) return {true, 0, b.stamp};  // damaged since: kept in place, not used
    // A note sequence of 0 falls back to the record's UTC millis.
    return {true, b.record->note.sequence ? b.record->note.sequence : *utcMillis(b.record->time), b.stamp};
}

ChangeOrder changeOrder(const RuntimeRecord& r) {
    // Uses the same key shape as folders, so runtime records and folders compare on one scale.
    return {true, r.sequence ? r.sequence : r.utcMillis, r.name};
}

std::optional<std::int64_t> offsetTimeMillis(std::string_view t, LocalTime* local) {
    // "YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)"
    if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':')
        return std::nullopt;
    std::string_view rest = t.substr(19);
    std::string millis = "000";
    if (!rest.empty() && rest[0] == '.') {
        std::size_t n = 1;
        while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9')
            ++n;
        // The fraction must have 1 to 9 digits; a bare '.' or more than nine digits is rejected.
        if (n == 1 || n > 10) return std::nullopt;
        // Padding with "00" and then keeping the first three digits turns ".5" into 500 ms and
        // ".123456" into 123 ms.
        millis = std::string(rest.substr(1, n - 1)) + "00";
        rest.remove_prefix(n);
    }
    // The wall-clock text is read as if it were UTC, and utcMillis validates its fields.
    std::optional<std::int64_t> base =
        utcMillis(std::string(t.substr(0, 19)) + "." + millis.substr(0, 3) + "Z");
    if (!base) return std::nullopt;
    int offset = 0;
    if (rest == "Z") {
        offset = 0;
    } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':' &&
               digits(rest.substr(1, 2)) && digits(rest.substr(4, 2))) {
        // "+05:30" gives 330 minutes; anything beyond 14 hours either way is rejected.
        offset = number(rest.substr(1, 2)) * 60 + number(rest.substr(4, 2));
        if (offset > 14 * 60) return std::nullopt;
        if (rest[0] == '-') offset = -offset;
    } else {
        return std::nullopt;
    }
    // The local fields are taken from the text as written, along with the offset, with no
    // conversion.
    if (local) {
        std::string_view d = t;
        *local = LocalTime{number(d.substr(0, 4)),
                           number(d.substr(5, 2)),
                           number(d.substr(8, 2)),
                           number(d.substr(11, 2)),
                           number(d.substr(14, 2)),
                           number(d.substr(17, 2)),
                           offset};
    }
    // Local time equals UTC plus the offset, so UTC is local minus the offset; "+02:00" subtracts
    // 7,200,000 ms.
    return *base - static_cast<std::int64_t>(offset) * 60000;
}

Result<std::vector<RuntimeRecord>> scanRuntimeRecords(const std::string& profileFolder) {
    Result<std::vector<RuntimeRecord>> out;
    const std::string folder =
        joinPath(joinPath(joinPath(profileFolder, ".codex"), "repair-backups"), "runtime-switch");
    EntryInfo info = inspectEntry(folder);
    if (info.err) {
        out.err = Error::wrap("BACKUP_SCAN", info.err);
        return out;
    }
    if (info.kind == EntryKind::missing) return out;
    Result<std::vector<std::string>> names = listFolder(folder, kBackupFolderEntries);
    if (names.err) {
        out.err = Error::wrap("BACKUP_SCAN", names.err);
        return out;
    }
    for (const std::string& name : names.value) {
        // "yyyyMMdd-HHmmss-<32 hex>.json"
        LocalTime stamp;
        // 53 characters are 15 for the stamp, 1 for '-', 32 hex digits and 5 for ".json".
        if (name.size() != 53 || !stampTime(name, stamp) || name[15] != '-' ||
            !hexDigits(name.substr(16, 32), 32) || name.substr(48) != ".json")
            continue;
        RuntimeRecord r;
        r.name = name;
        r.path = joinPath(folder, name);
        r.local = stamp;
        // This is a provisional time taken from the name as if it were UTC; a valid createdAt
        // replaces it.
        r.utcMillis =
            civilSeconds(stamp.year, stamp.month, stamp.day, stamp.hour, stamp.minute, stamp.second) * 1000;
        ReadResult read = regularRead(r.path, kRuntimeRecordCap);
        // An unreadable file is still listed, carrying its damage label.
        if (read.err || !read.bytes) {
            r.damage = read.err ? damageOf(read.err) : kUnreadableDamage;
            out.value.push_back(std::move(r));
            continue;
        }
        r.bytes = std::move(*read.bytes);
        Result<JsonValue> parsed = parseJson(r.bytes);
        const JsonValue& v = parsed.value;
        const JsonValue *schema = nullptr, *variable = nullptr, *scope = nullptr, *value = nullptr,
                        *replacement = nullptr, *created = nullptr;
        const JsonValue *actionId = nullptr, *sequence = nullptr;
        // A record has six members for schema 1, or eight with actionId and sequence for schema 2.
        // Every required name must occur exactly once, so the exact count leaves no room for
        // unknown keys.
        bool ok = !parsed.err && v.isObject() && (v.members.size() == 6 || v.members.size() == 8);
        if (ok && v.members.size() == 8) {
            actionId = exactMember(v, "actionId");
            sequence = exactMember(v, "sequence");
            ok = actionId && sequence && actionId->isString() && actionId->text.size() == 32 &&
                 hexDigits(actionId->text, 32) && sequence->type == JsonValue::Type::integer &&
                 sequence->integer > 0;
        }
        if (ok) {
            schema = exactMember(v, "schemaVersion");
            variable = exactMember(v, "variable");
            scope = exactMember(v, "scope");
            value = exactMember(v, "value");
            replacement = exactMember(v, "replacement");
            created = exactMember(v, "createdAt");
            ok = schema && variable && scope && value && replacement && created;
        }
        std::optional<std::int64_t> at;
        if (ok) {
            const std::int64_t version = actionId ? 2 : 1;
            // schemaVersion may parse as either a signed or an unsigned integer, and both are
            // accepted. The version must be 2 when actionId is present and 1 otherwise.
            ok = ((schema->type == JsonValue::Type::integer && schema->integer == version) ||
                  (schema->type == JsonValue::Type::unsignedInteger &&
                   schema->unsignedInteger == static_cast<std::uint64_t>(version))) &&
                 variable->isString() && variable->text == "CODEX_CLI_PATH" && scope->isString() &&
                 scope->text == "User" && (value->isString() || value->isNull()) &&
                 (replacement->isString() || replacement->isNull()) && created->isString() &&
                 (!value->isString() || value->text.find('\0') == std::string::npos);
            // On success, r.local is overwritten with the fields of createdAt.
            if (ok) at = offsetTimeMillis(created->text, &r.local);
            ok = ok && at.has_value();
        }
        if (!ok) {
            r.damage = kRecordDamage;
            // The bytes of a damaged record are cleared so that nothing of it can be used.
            r.bytes.clear();
        } else {
            r.utcMillis = *at;
            if (value->isString()) r.value = value->text;
            if (actionId) {
                r.actionId = actionId->text;
                r.sequence = sequence->integer;
            }
        }
        out.value.push_back(std::move(r));
    }
    // Sorted by the same changeOrder keys that are used for backup folders.
    std::sort(out.value.begin(), out.value.end(),
              [](const RuntimeRecord& a, const RuntimeRecord& b) { return changeOrder(a) < changeOrder(b); });
    return out;
}

}  // namespace kestrive
