/*
 * Holds a JSON tree in JsonValue, builds it from text through nlohmann's SAX interface, and writes
 * it back out as text. parseJson feeds TreeBuilder, which places each value into the innermost
 * open array or object. When asked, it handles numbers too large for a double by rewriting each
 * such literal to 0 and parsing again, telling the builder which number index to make an infinity.
 * writeJson walks the tree recursively, with appendNumber and jsonQuote producing number and
 * string text. jsonMember and jsonNameEquals look up members, comparing names without ASCII case
 * and folding two Unicode letters.
 */
#include "platform/json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>

namespace kestrive {

// Gives every numeric kind as a double and 0 for non-numbers; an unsigned value above 2^53 loses
// its low digits.
double JsonValue::asDouble() const {
    switch (type) {
        case Type::integer:
            return static_cast<double>(integer);
        case Type::unsignedInteger:
            return static_cast<double>(unsignedInteger);
        case Type::number:
            return number;
        default:
            return 0;
    }
}

JsonValue JsonValue::makeString(std::string s) {
    JsonValue v;
    v.type = Type::string;
    v.text = std::move(s);
    return v;
}
JsonValue JsonValue::makeInt(std::int64_t i) {
    JsonValue v;
    v.type = Type::integer;
    v.integer = i;
    return v;
}
JsonValue JsonValue::makeBool(bool b) {
    JsonValue v;
    v.type = Type::boolean;
    v.boolean = b;
    return v;
}
JsonValue JsonValue::makeObject() {
    JsonValue v;
    v.type = Type::object;
    return v;
}
JsonValue JsonValue::makeArray() {
    JsonValue v;
    v.type = Type::array;
    return v;
}
JsonValue& JsonValue::add(std::string name, JsonValue value) {
    // Appends without looking for the name, so duplicate names are kept in order.
    members.emplace_back(std::move(name), std::move(value));
    return members.back().second;
}
JsonValue& JsonValue::set(std::string name, JsonValue value) {
    // Searches from the end, so among duplicate names the last one is replaced; if the name is
    // absent, it appends.
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (it->first == name) {
            it->second = std::move(value);
            return it->second;
        }
    }
    return add(std::move(name), std::move(value));
}

namespace {

// Builds the tree with an explicit stack; nlohmann's parser itself is iterative.
struct TreeBuilder : nlohmann::json::json_sax_t {
    JsonValue root;
    // Holds the open arrays and objects, innermost last. Only the innermost one ever gets new
    // elements, so the pointers to its ancestors stay valid while it grows.
    std::vector<JsonValue*> stack;
    // Set by key() and used up by place() for the next value inside an object.
    std::string pendingKey;
    bool haveRoot = false;
    bool tooDeep = false;
    std::string error;
    // Numbers in document order, and which of them overflowed a double (read
    // again as 0 in their place, then set to an infinity of their sign).
    bool overflowToInfinity = false;
    // Counts number callbacks in document order, including those replaced by an infinity.
    std::size_t numbers = 0;
    std::map<std::size_t, bool> infinite;                         // index -> negative
    std::optional<std::pair<std::size_t, std::string>> overflow;  // end and text of the literal

    // An overflowed number takes its place; false when `index` is not one.
    bool placeInfinite() {
        // The index taken is the current number's, and the counter advances whether or not that
        // number is replaced.
        auto it = infinite.find(numbers++);
        if (it == infinite.end()) return false;
        JsonValue v;
        v.type = JsonValue::Type::number;
        v.number = it->second ? -HUGE_VAL : HUGE_VAL;
        place(std::move(v));
        return true;
    }

    JsonValue* place(JsonValue v) {
        if (stack.empty()) {
            // A value with no open container becomes the document root.
            root = std::move(v);
            haveRoot = true;
            return &root;
        }
        JsonValue* parent = stack.back();
        if (parent->type == JsonValue::Type::array) {
            parent->items.push_back(std::move(v));
            return &parent->items.back();
        }
        parent->members.emplace_back(std::move(pendingKey), std::move(v));
        pendingKey.clear();
        return &parent->members.back().second;
    }
    bool open(JsonValue::Type t) {
        // Refusing the open stops the SAX parse, and tooDeep tells parseJson to report depth
        // rather than syntax.
        if (stack.size() >= kJsonMaxDepth) {
            tooDeep = true;
            return false;
        }
        JsonValue v;
        v.type = t;
        stack.push_back(place(std::move(v)));
        return true;
    }

    bool null() override {
        place(JsonValue{});
        return true;
    }
    bool boolean(bool val) override {
        place(JsonValue::makeBool(val));
        return true;
    }
    bool number_integer(number_integer_t val) override {
        if (placeInfinite()) return true;
        place(JsonValue::makeInt(val));
        return true;
    }
    bool number_unsigned(number_unsigned_t val) override {
        if (placeInfinite()) return true;
        JsonValue v;
        // Values that fit a signed 64-bit integer are stored as integers; 9223372036854775808 and
        // above keep the unsigned kind.
        if (val <= static_cast<std::uint64_t>(INT64_MAX)) {
            v = JsonValue::makeInt(static_cast<std::int64_t>(val));
        } else {
            v.type = JsonValue::Type::unsignedInteger;
            v.unsignedInteger = val;
        }
        place(std::move(v));
        return true;
    }
    bool number_float(number_float_t val, const string_t&) override {
        if (placeInfinite()) return true;
        JsonValue v;
        v.type = JsonValue::Type::number;
        v.number = val;
        place(std::move(v));
        return true;
    }
    bool string(string_t& val) override {
        place(JsonValue::makeString(std::move(val)));
        return true;
    }
    // Returning false rejects binary values and ends the parse.
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(JsonValue::Type::object); }
    bool key(string_t& val) override {
        pendingKey = std::move(val);
        return true;
    }
    bool end_object() override {
        stack.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open(JsonValue::Type::array); }
    bool end_array() override {
        stack.pop_back();
        return true;
    }
    bool parse_error(std::size_t position, const std::string& token,
                     const nlohmann::json::exception& e) override {
        // Only when overflow reading is on and the error has id 406 are its position and token
        // kept for parseJson to retry.
        if (overflowToInfinity && e.id == 406) overflow.emplace(position, token);
        error = "invalid JSON near byte " + std::to_string(position);
        return false;
    }
};

// Compares one folded character of a at i with one of b at j and, on a match, advances both past
// the bytes used; both indices must lie inside their strings. ASCII letters fold to lower case,
// the two signs below fold to k and s, and any other byte compares as it is. For example, E2 84 AA
// against K both fold to k, moving i by 3 and j by 1.
bool foldEqualAt(std::string_view a, std::size_t& i, std::string_view b, std::size_t& j) {
    auto lower = [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
    };
    // U+212A KELVIN SIGN (E2 84 AA) folds to k, U+017F LONG S (C5 BF) to s.
    auto special = [](std::string_view s, std::size_t k, unsigned char& folded) -> std::size_t {
        // k lies within s, so the size difference cannot wrap.
        if (s.size() - k >= 3 && static_cast<unsigned char>(s[k]) == 0xE2 &&
            static_cast<unsigned char>(s[k + 1]) == 0x84 && static_cast<unsigned char>(s[k + 2]) == 0xAA) {
            folded = 'k';
            return 3;
        }
        if (s.size() - k >= 2 && static_cast<unsigned char>(s[k]) == 0xC5 &&
            static_cast<unsigned char>(s[k + 1]) == 0xBF) {
            folded = 's';
            return 2;
        }
        folded = 0;
        return 0;
    };
    unsigned char fa, fb;
    std::size_t la = special(a, i, fa), lb = special(b, j, fb);
    if (la == 0) {
        fa = lower(static_cast<unsigned char>(a[i]));
        la = 1;
    }
    if (lb == 0) {
        fb = lower(static_cast<unsigned char>(b[j]));
        lb = 1;
    }
    if (fa != fb) return false;
    i += la;
    j += lb;
    return true;
}

void appendNumber(std::string& out, double d, const JsonStyle& style) {
    // An infinity becomes a literal that overflows when read back, which parseJson with
    // overflowToInfinity turns into an infinity again.
    if (std::isinf(d) && style.infinityAsOverflow) {
        out += d < 0 ? "-1e999" : "1e999";
        return;
    }
    // NaN becomes null, and so does an infinity without that style.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[64];
    double a = std::fabs(d);
    // Zero and magnitudes from 1e-6 up to below 1e21 are written in fixed notation; all others are
    // written in scientific.
    bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
    if (!sci && a >= 9007199254740992.0) {
        // Above 2^53 fixed notation would print the exact binary value
        // (12345678901234567168); the classic encoders print the shortest
        // round-trip digits followed by zeros (12345678901234567000).
        auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
        std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
        auto e = s.find('e');
        std::string digits;
        for (char c : s.substr(0, e))
            if (c >= '0' && c <= '9') digits.push_back(c);
        // For 12345678901234567168 the shortest form is 1.2345678901234567e+19: 17 digits and
        // exponent 19, so three zeros follow.
        int exponent = std::atoi(std::string(s.substr(e + 1)).c_str());
        if (exponent >= 0 && digits.size() <= static_cast<std::size_t>(exponent) + 1) {
            if (d < 0) out.push_back('-');
            out += digits;
            out.append(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
            return;
        }
    }
    // Without a precision, to_chars gives the shortest text that reads back to the same double.
    auto res = std::to_chars(buf, buf + sizeof buf, d,
                             sci ? std::chars_format::scientific : std::chars_format::fixed);
    std::string s(buf, res.ptr);
    if (sci) {
        // "1e-07" -> "1e-7", as the classic encoders write it.
        auto e = s.find('e');
        // Drops a leading exponent zero only when another digit follows it.
        if (e != std::string::npos && e + 3 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
    }
    out += s;
}

void writeValue(std::string& out, const JsonValue& v, const JsonStyle& style, int depth) {
    // Indentation is two spaces per depth, and with no indent no newlines are written at all.
    auto newline = [&](int d) {
        if (!style.indent) return;
        out.push_back('\n');
        out.append(static_cast<std::size_t>(d) * 2, ' ');
    };
    switch (v.type) {
        case JsonValue::Type::null:
            out += "null";
            break;
        case JsonValue::Type::boolean:
            out += v.boolean ? "true" : "false";
            break;
        case JsonValue::Type::integer:
            out += std::to_string(v.integer);
            break;
        case JsonValue::Type::unsignedInteger:
            out += std::to_string(v.unsignedInteger);
            break;
        case JsonValue::Type::number:
            appendNumber(out, v.number, style);
            break;
        case JsonValue::Type::string:
            out += jsonQuote(v.text);
            break;
        case JsonValue::Type::array:
            // Empty arrays and objects stay on one line even when indenting.
            if (v.items.empty()) {
                out += "[]";
                break;
            }
            out.push_back('[');
            for (std::size_t i = 0; i < v.items.size(); ++i) {
                if (i) out.push_back(',');
                newline(depth + 1);
                writeValue(out, v.items[i], style, depth + 1);
            }
            newline(depth);
            out.push_back(']');
            break;
        case JsonValue::Type::object: {
            if (v.members.empty()) {
                out += "{}";
                break;
            }
            // Sorting pointers leaves the members in place; keys compare bytewise, and the stable
            // sort keeps duplicate keys in stored order.
            std::vector<const JsonMember*> order;
            order.reserve(v.members.size());
            for (const auto& m : v.members)
                order.push_back(&m);
            if (style.sortKeys)
                std::stable_sort(order.begin(), order.end(),
                                 [](auto* x, auto* y) { return x->first < y->first; });
            out.push_back('{');
            for (std::size_t i = 0; i < order.size(); ++i) {
                if (i) out.push_back(',');
                newline(depth + 1);
                out += jsonQuote(order[i]->first);
                out += style.indent ? ": " : ":";
                writeValue(out, order[i]->second, style, depth + 1);
            }
            newline(depth);
            out.push_back('}');
            break;
        }
    }
}

}  // namespace

Result<JsonValue> parseJson(std::string_view text, JsonRead read) {
    Result<JsonValue> out;
    // nlohmann takes a NUL byte for the end of input and would accept "[1]\0junk";
    // JSON has no place for a raw NUL anywhere.
    if (text.find('\0') != std::string_view::npos) {
        out.err = Error::wrap("JSON_SYNTAX", Error::code("NUL byte"));
        return out;
    }
    // Each overflowed number costs one more parse of the whole text; a text
    // full of them stays refused.
    constexpr std::size_t kMaxOverflows = 16;
    std::string edited;
    std::map<std::size_t, bool> infinite;
    // Optional, so that each attempt starts with a fresh builder.
    std::optional<TreeBuilder> parsed;
    bool ok = false;
    for (std::string_view current = text;;) {
        parsed.emplace();
        parsed->overflowToInfinity = read.overflowToInfinity;
        // Each attempt is told every overflow index found so far.
        parsed->infinite = infinite;
        ok = nlohmann::json::sax_parse(current.begin(), current.end(), &*parsed,
                                       nlohmann::json::input_format_t::json, true);
        // Stops on success, on any failure other than a recorded overflow, or once 16 literals
        // have been replaced, which leaves the text refused.
        if (ok || !parsed->overflow || infinite.size() == kMaxOverflows) break;
        const auto& [end, literal] = *parsed->overflow;
        // The token must end at the reported position in the current text, otherwise the rewrite
        // would cut the wrong bytes.
        if (end < literal.size() || end > current.size() ||
            current.substr(end - literal.size(), literal.size()) != literal)
            break;
        // At failure, numbers is the overflowing literal's index, since every earlier number was
        // counted. For [1, 1e999], 1e999 gets index 1 and the text becomes [1, 0]; the next parse
        // places +infinity there.
        infinite[parsed->numbers] = literal[0] == '-';
        edited =
            std::string(current.substr(0, end - literal.size())) + "0" + std::string(current.substr(end));
        current = edited;
    }
    // A depth refusal is reported as such, ahead of the syntax error it also causes.
    if (parsed->tooDeep) {
        out.err = Error::code("JSON_DEPTH");
        return out;
    }
    // haveRoot covers a run that ends without placing any value.
    if (!ok || !parsed->haveRoot) {
        out.err = Error::wrap(
            "JSON_SYNTAX", Error::code(parsed->error.empty() ? std::string("invalid JSON") : parsed->error));
        return out;
    }
    out.value = std::move(parsed->root);
    return out;
}

bool jsonNameEquals(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (!foldEqualAt(a, i, b, j)) return false;
    }
    // Both names must be used up together: "ab" against "a" stops with i short of the end and
    // fails.
    return i == a.size() && j == b.size();
}

const JsonValue* jsonMember(const JsonValue& object, std::string_view name) {
    const JsonValue* found = nullptr;
    // Scans every member, so among duplicates the last match wins; names compare as jsonNameEquals
    // does.
    for (const auto& m : object.members)
        if (jsonNameEquals(m.first, name)) found = &m.second;
    return found;
}

std::string jsonQuote(std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '<':
                case '>':
                case '&':
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                    break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out.push_back(hex[c >> 4]);
                        out.push_back(hex[c & 15]);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        // Multi-byte: copy valid sequences, replace invalid bytes by U+FFFD.
        std::size_t len = 0;
        char32_t cp = 0;
        auto cont = [&](std::size_t k) {
            return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
        };
        // Lead bytes C0 and C1 are excluded, since they could only start overlong forms.
        if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
            len = 2;
            cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
        } else if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
            cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
            // Three-byte forms must reach U+0800 and stay outside the surrogate range.
            if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) len = 3;
        } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
            cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) |
                 (s[i + 3] & 0x3Fu);
            // Four-byte forms must lie within U+10000..U+10FFFF.
            if (cp >= 0x10000 && cp <= 0x10FFFF) len = 4;
        }
        // Only the lead byte is consumed, so each continuation byte that follows gives its own
        // U+FFFD: E2 82 cut short at the end yields two.
        if (len == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        // U+2028 and U+2029 are written as escapes, and every other valid sequence is copied as
        // bytes.
        if (cp == 0x2028 || cp == 0x2029) {
            out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    out.push_back('"');
    return out;
}

std::string writeJson(const JsonValue& value, JsonStyle style) {
    std::string out;
    // Starts at depth 0, the indentation of the outermost value.
    writeValue(out, value, style, 0);
    return out;
}

}  // namespace kestrive
