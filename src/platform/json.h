// JSON as the formats here need it: a tree that keeps document order and
// repeated members (read through nlohmann's SAX interface), member look-up
// without regard to case with the last match winning, and a writer with the
// HTML-safe escapes, compact or two-space output and optional sorted keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace kestrive {

struct JsonMember;

struct JsonValue {
    enum class Type { null, boolean, integer, unsignedInteger, number, string, array, object };
    Type type = Type::null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsignedInteger = 0;
    double number = 0;
    std::string text;  // string value
    std::vector<JsonValue> items;
    std::vector<JsonMember> members;  // document order, repeats kept

    bool isNull() const { return type == Type::null; }
    bool isObject() const { return type == Type::object; }
    bool isArray() const { return type == Type::array; }
    bool isString() const { return type == Type::string; }
    bool isNumber() const {
        return type == Type::integer || type == Type::unsignedInteger || type == Type::number;
    }
    // The number as a double, whatever form it was read in.
    double asDouble() const;

    static JsonValue makeString(std::string s);
    static JsonValue makeInt(std::int64_t v);
    static JsonValue makeBool(bool v);
    static JsonValue makeObject();
    static JsonValue makeArray();
    // Appends a member (no check for repeats).
    JsonValue& add(std::string name, JsonValue value);
    // Replaces the last member of that exact name, or appends one.
    JsonValue& set(std::string name, JsonValue value);
};

// An object member; `first`/`second` like a pair, so structured bindings work.
struct JsonMember {
    std::string first;
    JsonValue second;
    JsonMember() = default;
    JsonMember(std::string name, JsonValue value) : first(std::move(name)), second(std::move(value)) {}
};

inline constexpr std::size_t kJsonMaxDepth = 512;

struct JsonRead {
    // A number too large for a double is read as an infinity, as JavaScript's
    // JSON.parse reads it, instead of refusing the text.
    bool overflowToInfinity = false;
};

// Parses one JSON text (trailing white space allowed, nothing else).
// Errors: "JSON_SYNTAX: <detail>", "JSON_DEPTH".
Result<JsonValue> parseJson(std::string_view text, JsonRead read = {});

// Names match without regard to case (ASCII letters, plus the two non-ASCII
// letters that fold to ASCII: U+212A to k, U+017F to s).
bool jsonNameEquals(std::string_view a, std::string_view b);
// The last member whose name matches; null when none.
const JsonValue* jsonMember(const JsonValue& object, std::string_view name);

struct JsonStyle {
    bool indent = false;    // two spaces, one member per line
    bool sortKeys = false;  // ascending byte order of names
    // An infinity as a number too large for a double (1e999), which
    // JSON.parse reads back as the same infinity; otherwise null.
    bool infinityAsOverflow = false;
};
std::string writeJson(const JsonValue& value, JsonStyle style = {});
// A JSON string literal with the escapes \u003c \u003e \u0026 \u2028 \u2029.
std::string jsonQuote(std::string_view text);

}  // namespace kestrive
