// The JSON form of test faults (README.md). Strict: a misspelt member or mode
// is an error, so that a test never runs against a fault it did not get.
#include <algorithm>
#include <cmath>

#include "platform/json.h"
#include "shop.h"

namespace kestrive::shop {

namespace {

// Accepted "fault" and "framing" values; the empty entry lets an empty value pass these checks.
const char* const kModes[] = {"", "refuse", "stall", "status", "redirect", "size", "corrupt"};
const char* const kFramings[] = {"", "length", "chunked", "close"};
// The only member names a key object and a fault object may have; any other name is rejected and
// quoted.
const char* const kKeyMembers[] = {"key",  "models",    "status",  "seconds",   "quota",
                                   "used", "unlimited", "expires", "semantics", "billingError"};
const char* const kMembers[] = {"origin", "path",  "fault",   "status", "location", "seconds",
                                "after",  "bytes", "framing", "times",  "length"};

// Exact, case-sensitive match of value against a list of C strings.
template <class List>
bool oneOf(const List& list, const std::string& value) {
    return std::find_if(std::begin(list), std::end(list), [&](const char* v) { return value == v; }) !=
           std::end(list);
}

// Accepts JSON integers only: signed ones as they are, unsigned ones up to INT64_MAX. Fractions
// such as 2.0 and larger values fail.
bool wholeNumber(const JsonValue& v, std::int64_t& out) {
    if (v.type == JsonValue::Type::integer) {
        out = v.integer;
        return true;
    }
    if (v.type == JsonValue::Type::unsignedInteger && v.unsignedInteger <= INT64_MAX) {
        out = static_cast<std::int64_t>(v.unsignedInteger);
        return true;
    }
    return false;
}

// Works in stages. Member names are checked first, then each present member's type and lower
// bound, then allowed values, then how members fit the chosen mode. Members left out keep whatever
// f already holds, and the later checks read those values.
Error parseOne(const JsonValue& item, Fault& f) {
    if (!item.isObject()) return Error::code("not an object");
    for (const JsonMember& m : item.members)
        if (!oneOf(kMembers, m.first)) return Error::code("unknown member \"" + m.first + "\"");
    auto text = [&](const char* name, std::string& out) -> Error {
        const JsonValue* v = jsonMember(item, name);
        if (!v) return {};
        if (!v->isString()) return Error::code(std::string("\"") + name + "\" must be a string");
        out = v->text;
        return {};
    };
    auto number = [&](const char* name, std::int64_t& out, std::int64_t least) -> Error {
        const JsonValue* v = jsonMember(item, name);
        if (!v) return {};
        if (!wholeNumber(*v, out) || out < least)
            return Error::code(std::string("\"") + name + "\" must be a whole number of at least " +
                               std::to_string(least));
        return {};
    };
    for (auto [name, out] : {std::pair<const char*, std::string*>{"origin", &f.origin},
                             {"path", &f.path},
                             {"fault", &f.mode},
                             {"location", &f.location},
                             {"framing", &f.framing},
                             {"length", &f.length}})
        if (Error e = text(name, *out)) return e;
    // Absent, status stays 0 and times stays -1, which the later checks and the cap keep. A given
    // times is capped at 1<<30 so it fits an int.
    std::int64_t status = 0, times = -1;
    if (Error e = number("status", status, 100)) return e;
    if (Error e = number("after", f.after, 0)) return e;
    if (Error e = number("bytes", f.bytes, 0)) return e;
    if (Error e = number("times", times, 1)) return e;
    // With the lower bound of 100 above, a given status lies in 100–599.
    if (status > 599) return Error::code("\"status\" must be below 600");
    f.status = static_cast<int>(status);
    f.times = static_cast<int>(std::min<std::int64_t>(times, 1 << 30));
    if (const JsonValue* v = jsonMember(item, "seconds")) {
        // !(x >= 0) also rejects NaN, and isfinite rejects infinity.
        if (!v->isNumber() || !(v->asDouble() >= 0) || !std::isfinite(v->asDouble()))
            return Error::code("\"seconds\" must be a number of at least 0");
        f.seconds = v->asDouble();
    }

    if (f.origin != "" && f.origin != "vip" && f.origin != "tokyo")
        return Error::code("\"origin\" must be \"vip\" or \"tokyo\"");
    // A given path must start with "/" or be exactly "*"; an empty path fails.
    if (f.path.empty() || (f.path[0] != '/' && f.path != "*"))
        return Error::code("\"path\" must begin with \"/\" or be \"*\"");
    if (!oneOf(kModes, f.mode)) return Error::code("unknown fault \"" + f.mode + "\"");
    if (!oneOf(kFramings, f.framing)) return Error::code("unknown framing \"" + f.framing + "\"");
    if (f.mode == "status" && !f.status) return Error::code("fault \"status\" needs \"status\"");
    // A redirect without a status becomes 302. A given status must lie in 300–399, so a redirect
    // with status 200 fails.
    if (f.mode == "redirect") {
        if (f.location.empty()) return Error::code("fault \"redirect\" needs \"location\"");
        if (!f.status) f.status = 302;
        if (f.status < 300 || f.status > 399) return Error::code("a redirect's \"status\" must be 3xx");
    }
    // A given "bytes" is never negative after the check above, so only a fault without it can fail
    // here.
    if (f.mode == "size" && f.bytes < 0) return Error::code("fault \"size\" needs \"bytes\"");
    if (f.after >= 0 && f.mode != "stall") return Error::code("\"after\" belongs to fault \"stall\"");
    // A length override is allowed only with no framing or "length" framing, and it must hold no
    // CR or LF, so it stays one header line's value.
    if (!f.length.empty() && ((!f.framing.empty() && f.framing != "length") ||
                              f.length.find_first_of("\r\n") != std::string::npos))
        return Error::code("\"length\" is one header line's value, with the framing \"length\"");
    return {};
}

// Requires a non-empty "key". "models" must be a list of strings, "status" must lie in 100–599 and
// the four numeric members must be finite and at least 0. "semantics" must be 1 or 2 and
// "billingError" a non-empty string. Members left out keep what k already holds.
Error parseKey(const JsonValue& item, TestKey& k) {
    if (!item.isObject()) return Error::code("not an object");
    for (const JsonMember& m : item.members)
        if (!oneOf(kKeyMembers, m.first)) return Error::code("unknown member \"" + m.first + "\"");
    const JsonValue* key = jsonMember(item, "key");
    if (!key || !key->isString() || key->text.empty())
        return Error::code("\"key\" must be a non-empty string");
    k.key = key->text;
    if (const JsonValue* models = jsonMember(item, "models")) {
        if (!models->isArray()) return Error::code("\"models\" must be a list of strings");
        for (const JsonValue& m : models->items) {
            if (!m.isString()) return Error::code("\"models\" must be a list of strings");
            k.models.push_back(m.text);
        }
    }
    if (const JsonValue* status = jsonMember(item, "status")) {
        std::int64_t n = 0;
        if (!wholeNumber(*status, n) || n < 100 || n > 599)
            return Error::code("\"status\" must be a whole number from 100 to 599");
        k.status = static_cast<int>(n);
    }
    for (auto [name, out] : {std::pair<const char*, double*>{"seconds", &k.seconds},
                             {"quota", &k.quota},
                             {"used", &k.used},
                             {"expires", &k.expires}}) {
        const JsonValue* v = jsonMember(item, name);
        if (!v) continue;
        if (!v->isNumber() || !(v->asDouble() >= 0) || !std::isfinite(v->asDouble()))
            return Error::code(std::string("\"") + name + "\" must be a number of at least 0");
        *out = v->asDouble();
    }
    // billing records presence, not value: "unlimited": false or "quota": 0 still marks the key as
    // billing.
    k.billing = jsonMember(item, "quota") || jsonMember(item, "used") || jsonMember(item, "unlimited") ||
                jsonMember(item, "expires");
    if (const JsonValue* unlimited = jsonMember(item, "unlimited")) {
        if (unlimited->type != JsonValue::Type::boolean)
            return Error::code("\"unlimited\" must be true or false");
        k.unlimited = unlimited->boolean;
    }
    if (const JsonValue* semantics = jsonMember(item, "semantics")) {
        std::int64_t n = 0;
        if (!wholeNumber(*semantics, n) || n < 1 || n > 2) return Error::code("\"semantics\" must be 1 or 2");
        k.semantics = static_cast<int>(n);
    }
    if (const JsonValue* error = jsonMember(item, "billingError")) {
        if (!error->isString() || error->text.empty())
            return Error::code("\"billingError\" must be a non-empty string");
        k.billingError = error->text;
    }
    return {};
}

}  // namespace

// A top level that is not an object, or one with no "keys" member, gives nullopt without error, so
// the caller can tell that no list was supplied. An empty list gives an empty vector. The first
// bad key stops parsing, and its 1-based position appears in the message.
Result<std::optional<std::vector<TestKey>>> parseTestKeys(std::string_view json) {
    auto parsed = parseJson(json);
    if (parsed.err) return {{}, parsed.err};
    const JsonValue* list = parsed.value.isObject() ? jsonMember(parsed.value, "keys") : nullptr;
    if (!list) return {std::nullopt, {}};
    if (!list->isArray()) return {{}, Error::code("KEYS: expected a list of keys")};
    std::vector<TestKey> keys;
    for (std::size_t i = 0; i < list->items.size(); ++i) {
        TestKey k;
        if (Error e = parseKey(list->items[i], k))
            return {{}, Error::code("KEYS: key " + std::to_string(i + 1) + ": " + e.text())};
        keys.push_back(std::move(k));
    }
    return {std::move(keys), {}};
}

// Accepts either a bare list or an object holding "faults"; an object without that member fails.
// The first bad fault stops parsing, and its 1-based position appears in the message.
Result<std::vector<Fault>> parseFaults(std::string_view json) {
    auto parsed = parseJson(json);
    if (parsed.err) return {{}, parsed.err};
    const JsonValue* list = &parsed.value;
    if (list->isObject()) list = jsonMember(parsed.value, "faults");
    if (!list || !list->isArray()) return {{}, Error::code("FAULTS: expected a list of faults")};
    std::vector<Fault> faults;
    for (std::size_t i = 0; i < list->items.size(); ++i) {
        Fault f;
        if (Error e = parseOne(list->items[i], f))
            return {{}, Error::code("FAULTS: fault " + std::to_string(i + 1) + ": " + e.text())};
        faults.push_back(std::move(f));
    }
    return {faults, {}};
}

}  // namespace kestrive::shop
