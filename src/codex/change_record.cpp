#include "codex/change_record.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstdio>
#include <set>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "keystore/statefile.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/paths.h"

namespace kestrive {
namespace {

constexpr std::string_view kOperations[] = {"",          "switch",       "account-login",
                                            "configure", "restore-undo", "restore-original"};

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isHexLower(std::string_view s) {
    for (char c : s)
        if (!isDigit(c) && !(c >= 'a' && c <= 'f')) return false;
    return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civilFromDays(std::int64_t z, int& year, int& month, int& day) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

constexpr std::string_view kOutcomes[] = {"pending", "applied", "rolled back"};
constexpr char kDigestName[] = "xxh3-128";

bool operationKnown(std::string_view op) {
    for (std::string_view known : kOperations)
        if (op == known) return true;
    return false;
}

bool detailValid(std::string_view detail) {
    if (detail.size() > 64) return false;
    for (char c : detail)
        if (!isDigit(c) && !(c >= 'a' && c <= 'z') && c != '-') return false;
    return true;
}

// The members of an object by exact name; false on a repeat or an unknown name.
bool exactMembers(const JsonValue& object, std::initializer_list<std::string_view> names,
                  std::vector<const JsonValue*>& out) {
    out.assign(names.size(), nullptr);
    for (const JsonMember& m : object.members) {
        std::size_t i = 0;
        for (std::string_view n : names) {
            if (m.first == n) break;
            ++i;
        }
        if (i == names.size() || out[i]) return false;
        out[i] = &m.second;
    }
    for (const JsonValue* v : out)
        if (!v) return false;
    return true;
}

bool integerIs(const JsonValue& v, std::int64_t want) {
    return (v.type == JsonValue::Type::integer && v.integer == want) ||
           (v.type == JsonValue::Type::unsignedInteger && want >= 0 &&
            v.unsignedInteger == static_cast<std::uint64_t>(want));
}

// A positive integer that a double would still hold exactly.
std::optional<std::int64_t> sequenceOf(const JsonValue& v) {
    constexpr std::int64_t kMax = std::int64_t{1} << 53;
    if (v.type == JsonValue::Type::integer && v.integer > 0 && v.integer <= kMax) return v.integer;
    if (v.type == JsonValue::Type::unsignedInteger && v.unsignedInteger > 0 &&
        v.unsignedInteger <= static_cast<std::uint64_t>(kMax))
        return static_cast<std::int64_t>(v.unsignedInteger);
    return std::nullopt;
}

}  // namespace

namespace {

std::string canonicalHex(XXH128_hash_t hash) {
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, hash);
    return hexLower(
        std::string_view(reinterpret_cast<const char*>(canonical.digest), sizeof canonical.digest));
}

}  // namespace

std::string changeDigest(int schema, std::string_view bytes) {
    if (schema == 1) return hexLower(sha256(bytes));
    return canonicalHex(XXH3_128bits(bytes.data(), bytes.size()));
}

struct ChangeDigestStream::State {
    XXH3_state_t xxh;
};

ChangeDigestStream::ChangeDigestStream() : state_(std::make_unique<State>()) {
    XXH3_128bits_reset(&state_->xxh);
}
ChangeDigestStream::~ChangeDigestStream() = default;
ChangeDigestStream::ChangeDigestStream(ChangeDigestStream&&) noexcept = default;
ChangeDigestStream& ChangeDigestStream::operator=(ChangeDigestStream&&) noexcept = default;

void ChangeDigestStream::add(std::string_view piece) {
    XXH3_128bits_update(&state_->xxh, piece.data(), piece.size());
}

std::string ChangeDigestStream::digest() const {
    return canonicalHex(XXH3_128bits_digest(&state_->xxh));
}

ChangeNote beginActionWith(std::string operation, std::string detail, std::int64_t nowMillis,
                           const std::string& counterPath) {
    ChangeNote note{std::move(operation), std::move(detail), hexLower(randomBytes(16)), 0};
    std::int64_t last = 0;
    ReadResult r = regularRead(counterPath, 32);
    if (!r.err && r.bytes && !r.bytes->empty() && r.bytes->size() <= 16) {
        for (char c : *r.bytes) {
            if (!isDigit(c)) {
                last = 0;
                break;
            }
            last = last * 10 + (c - '0');
        }
    }
    note.sequence = std::max(nowMillis, last + 1);
    // Replaced whole, never written in place.
    const std::string temp = counterPath + "." + note.actionId + ".tmp";
    if (!createPrivate(temp, std::to_string(note.sequence)) && atomicReplace(temp, counterPath))
        (void)removeFile(temp);
    return note;
}

ChangeNote beginAction(std::string operation, std::string detail) {
    return beginAction(std::move(operation), std::move(detail), utcNowMillis());
}

ChangeNote beginAction(std::string operation, std::string detail, std::int64_t nowMillis) {
    Result<std::string> state = statePath();
    std::string counter;
    if (!state.err) {
        const std::string folder = parentPath(state.value);
        if (!checkedDirectory(folder)) counter = joinPath(folder, "change-sequence");
    }
    if (counter.empty())
        return ChangeNote{std::move(operation), std::move(detail), hexLower(randomBytes(16)), nowMillis};
    return beginActionWith(std::move(operation), std::move(detail), nowMillis, counter);
}

std::int64_t civilSeconds(int year, int month, int day, int hour, int minute, int second) {
    return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

LocalTime localFromUtc(std::int64_t utcSeconds, int offsetMinutes) {
    std::int64_t s = utcSeconds + static_cast<std::int64_t>(offsetMinutes) * 60;
    std::int64_t days = s >= 0 ? s / 86400 : (s - 86399) / 86400;
    std::int64_t rest = s - days * 86400;
    LocalTime t;
    civilFromDays(days, t.year, t.month, t.day);
    t.hour = static_cast<int>(rest / 3600);
    t.minute = static_cast<int>(rest / 60 % 60);
    t.second = static_cast<int>(rest % 60);
    t.offsetMinutes = offsetMinutes;
    return t;
}

std::int64_t utcNowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string utcText(std::int64_t millis) {
    std::int64_t seconds = millis >= 0 ? millis / 1000 : (millis - 999) / 1000;
    LocalTime t = localFromUtc(seconds, 0);
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.year, t.month, t.day,
                  t.hour, t.minute, t.second, static_cast<int>(millis - seconds * 1000));
    return buffer;
}

std::optional<std::int64_t> utcMillis(std::string_view t) {
    // "YYYY-MM-DDThh:mm:ss.mmmZ"
    if (t.size() != 24 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' ||
        t[19] != '.' || t[23] != 'Z')
        return std::nullopt;
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u, 20u, 21u, 22u})
        if (!isDigit(t[i])) return std::nullopt;
    auto num = [&](std::size_t at, std::size_t n) {
        int v = 0;
        for (std::size_t i = 0; i < n; ++i)
            v = v * 10 + (t[at + i] - '0');
        return v;
    };
    int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return std::nullopt;
    return civilSeconds(y, mo, d, h, mi, s) * 1000 + num(20, 3);
}

bool safeRelativeName(std::string_view name) {
    if (name.empty() || name.size() > 200) return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        for (char c : part)
            if (!isDigit(c) && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '.' && c != '_' &&
                c != '-')
                return false;
        start = end + 1;
    }
    return true;
}

std::string encodeChangeRecord(const ChangeRecord& record) {
    const bool v1 = record.schema == 1;
    JsonValue files = JsonValue::makeArray();
    for (const ChangedFile& f : record.files) {
        JsonValue entry = JsonValue::makeObject();
        if (!v1) entry.add("digest", f.digest ? JsonValue::makeString(*f.digest) : JsonValue{});
        entry.add("existed", JsonValue::makeBool(f.existed));
        entry.add("name", JsonValue::makeString(f.name));
        if (v1) entry.add("sha256", f.digest ? JsonValue::makeString(*f.digest) : JsonValue{});
        files.items.push_back(std::move(entry));
    }
    JsonValue root = JsonValue::makeObject();
    if (!v1) root.add("actionId", JsonValue::makeString(record.note.actionId));
    root.add("detail", JsonValue::makeString(record.note.detail));
    if (!v1) root.add("digestAlgorithm", JsonValue::makeString(kDigestName));
    root.add("files", std::move(files));
    root.add("operation", JsonValue::makeString(record.note.operation));
    root.add("outcome", JsonValue::makeString(std::string(kOutcomes[static_cast<int>(record.outcome)])));
    root.add("schemaVersion", JsonValue::makeInt(v1 ? 1 : kChangeRecordSchema));
    if (!v1) root.add("sequence", JsonValue::makeInt(record.note.sequence));
    root.add("time", JsonValue::makeString(record.time));
    return writeJson(root, JsonStyle{.indent = true, .sortKeys = true}) + "\n";
}

Result<ChangeRecord> decodeChangeRecord(std::string_view text) {
    Result<ChangeRecord> out;
    auto bad = [&] {
        out.err = Error::code("CHANGE_RECORD");
        return out;
    };
    if (text.size() > kChangeRecordCap) return bad();
    Result<JsonValue> parsed = parseJson(text);
    if (parsed.err) {
        out.err = Error::wrap("CHANGE_RECORD", parsed.err);
        return out;
    }
    const JsonValue& root = parsed.value;
    if (!root.isObject()) return bad();
    const JsonValue* schema = nullptr;
    for (const JsonMember& m : root.members)
        if (m.first == "schemaVersion") schema = &m.second;
    if (!schema) return bad();
    ChangeRecord& r = out.value;
    std::vector<const JsonValue*> m;
    const JsonValue *detail, *files, *operation, *outcome, *time;
    if (integerIs(*schema, 1)) {
        r.schema = 1;
        if (!exactMembers(root, {"detail", "files", "operation", "outcome", "schemaVersion", "time"}, m))
            return bad();
        detail = m[0], files = m[1], operation = m[2], outcome = m[3], time = m[5];
        if (!outcome->isString() || outcome->text != "applied") return bad();
    } else if (integerIs(*schema, kChangeRecordSchema)) {
        if (!exactMembers(root,
                          {"actionId", "detail", "digestAlgorithm", "files", "operation", "outcome",
                           "schemaVersion", "sequence", "time"},
                          m))
            return bad();
        detail = m[1], files = m[3], operation = m[4], outcome = m[5], time = m[8];
        if (!m[0]->isString() || m[0]->text.size() != 32 || !isHexLower(m[0]->text)) return bad();
        if (!m[2]->isString() || m[2]->text != kDigestName) return bad();
        std::optional<std::int64_t> sequence = sequenceOf(*m[7]);
        if (!sequence || !outcome->isString()) return bad();
        std::size_t i = 0;
        while (i < std::size(kOutcomes) && outcome->text != kOutcomes[i])
            ++i;
        if (i == std::size(kOutcomes)) return bad();
        r.outcome = static_cast<ChangeOutcome>(i);
        r.note.actionId = m[0]->text;
        r.note.sequence = *sequence;
    } else {
        return bad();
    }
    if (!detail->isString() || !detailValid(detail->text)) return bad();
    if (!operation->isString() || !operationKnown(operation->text)) return bad();
    if (!time->isString() || !utcMillis(time->text)) return bad();
    if (!files->isArray() || files->items.size() > kChangeRecordMaxFiles) return bad();
    const std::size_t digestSize = r.schema == 1 ? 64 : 32;
    std::set<std::string> seen;
    for (const JsonValue& f : files->items) {
        std::vector<const JsonValue*> fm;
        if (!f.isObject()) return bad();
        const JsonValue *existed, *name, *digest;
        if (r.schema == 1) {
            if (!exactMembers(f, {"existed", "name", "sha256"}, fm)) return bad();
            existed = fm[0], name = fm[1], digest = fm[2];
        } else {
            if (!exactMembers(f, {"digest", "existed", "name"}, fm)) return bad();
            digest = fm[0], existed = fm[1], name = fm[2];
        }
        ChangedFile c;
        if (existed->type != JsonValue::Type::boolean || !name->isString()) return bad();
        c.existed = existed->boolean;
        c.name = name->text;
        if (!safeRelativeName(c.name) || !seen.insert(c.name).second) return bad();
        if (digest->isString()) {
            if (digest->text.size() != digestSize || !isHexLower(digest->text)) return bad();
            c.digest = digest->text;
        } else if (!digest->isNull()) {
            return bad();
        }
        r.files.push_back(std::move(c));
    }
    r.note.operation = operation->text;
    r.note.detail = detail->text;
    r.time = time->text;
    return out;
}

}  // namespace kestrive
