// Decoding a JSON tree into records by the classic rules: member names match
// without regard to case, unknown members are ignored, members are applied in
// document order (so the last repeat wins), null leaves a field as it was, and
// a value of another type is a decoding error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace kestrive {

inline bool decodeText(const JsonValue& v, std::string& out) {
    if (v.isNull()) return true;
    if (!v.isString()) return false;
    out = v.text;
    return true;
}

// Integers only: a fraction or an exponent does not fit a whole-number field.
inline bool decodeInt64(const JsonValue& v, std::int64_t& out) {
    if (v.isNull()) return true;
    if (v.type != JsonValue::Type::integer) return false;
    out = v.integer;
    return true;
}

// Calls field(name, value) for each member; `field` returns false on a type
// error. False when the value is neither an object nor null.
template <class Field>
bool decodeMembers(const JsonValue& v, Field&& field) {
    if (v.isNull()) return true;
    if (!v.isObject()) return false;
    for (const auto& [name, value] : v.members) {
        if (!field(std::string_view(name), value)) return false;
    }
    return true;
}

// The same on a tree the caller gives up, so that `field` may move values out.
template <class Field>
bool decodeMembersTaking(JsonValue& v, Field&& field) {
    if (v.isNull()) return true;
    if (!v.isObject()) return false;
    for (auto& [name, value] : v.members) {
        if (!field(std::string_view(name), value)) return false;
    }
    return true;
}

}  // namespace kestrive
