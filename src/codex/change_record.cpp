#include "codex/change_record.h"

#include <chrono>
#include <cstdio>
#include <set>

#include "platform/json.h"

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

}  // namespace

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
    JsonValue files = JsonValue::makeArray();
    for (const ChangedFile& f : record.files) {
        JsonValue entry = JsonValue::makeObject();
        entry.add("existed", JsonValue::makeBool(f.existed));
        entry.add("name", JsonValue::makeString(f.name));
        entry.add("sha256", f.sha256 ? JsonValue::makeString(*f.sha256) : JsonValue{});
        files.items.push_back(std::move(entry));
    }
    JsonValue root = JsonValue::makeObject();
    root.add("detail", JsonValue::makeString(record.note.detail));
    root.add("files", std::move(files));
    root.add("operation", JsonValue::makeString(record.note.operation));
    root.add("outcome", JsonValue::makeString("applied"));
    root.add("schemaVersion", JsonValue::makeInt(1));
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
    std::vector<const JsonValue*> m;
    if (!root.isObject() ||
        !exactMembers(root, {"detail", "files", "operation", "outcome", "schemaVersion", "time"}, m))
        return bad();
    const JsonValue &detail = *m[0], &files = *m[1], &operation = *m[2], &outcome = *m[3], &schema = *m[4],
                    &time = *m[5];
    if (!detail.isString() || !detailValid(detail.text)) return bad();
    if (!operation.isString() || !operationKnown(operation.text)) return bad();
    if (!outcome.isString() || outcome.text != "applied") return bad();
    const bool one = (schema.type == JsonValue::Type::integer && schema.integer == 1) ||
                     (schema.type == JsonValue::Type::unsignedInteger && schema.unsignedInteger == 1);
    if (!one) return bad();
    if (!time.isString() || !utcMillis(time.text)) return bad();
    if (!files.isArray() || files.items.size() > kChangeRecordMaxFiles) return bad();
    std::set<std::string> seen;
    for (const JsonValue& f : files.items) {
        std::vector<const JsonValue*> fm;
        if (!f.isObject() || !exactMembers(f, {"existed", "name", "sha256"}, fm)) return bad();
        ChangedFile c;
        if (fm[0]->type != JsonValue::Type::boolean || !fm[1]->isString()) return bad();
        c.existed = fm[0]->boolean;
        c.name = fm[1]->text;
        if (!safeRelativeName(c.name) || !seen.insert(c.name).second) return bad();
        if (fm[2]->isString()) {
            if (fm[2]->text.size() != 64 || !isHexLower(fm[2]->text)) return bad();
            c.sha256 = fm[2]->text;
        } else if (!fm[2]->isNull()) {
            return bad();
        }
        out.value.files.push_back(std::move(c));
    }
    out.value.note = {operation.text, detail.text};
    out.value.time = time.text;
    return out;
}

}  // namespace kestrive
