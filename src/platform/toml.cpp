#include "platform/toml.h"

#include <algorithm>
#include <string>
#include <vector>

namespace kestrive {
namespace {

// <charconv> refuses a literal that rounds to zero, such as 1e-400, which the
// stream reader read as 0 (as other TOML readers do). Both refuse one too
// large, with this same message.
constexpr std::string_view kOutOfRange = "' is not representable in 64 bits";
constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Each such literal costs one more parse of the whole text; a document full of
// them would cost a parse per literal, so beyond this many it stays refused.
constexpr int kMaxTinyFloats = 16;
// Where the scan of a text's structure stands.
enum class Scan { lineStart, key, header, value };

// Skips a string that starts at text[i] (any of TOML's four kinds); returns
// the index just past it, or the end of a text that ends inside it.
std::size_t skipString(std::string_view text, std::size_t i) {
    const char quote = text[i];
    const bool multi = text.substr(i, 3) == std::string(3, quote);
    i += multi ? 3 : 1;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\\' && quote == '"') {
            i += 2;
        } else if (c == quote && (!multi || text.substr(i, 3) == std::string(3, quote))) {
            if (!multi) return i + 1;
            i += 3;
            // A closing triple may follow one or two quotes of the content.
            for (int extra = 0; extra < 2 && i < text.size() && text[i] == quote; ++extra)
                ++i;
            return i;
        } else if (c == '\n' && !multi) {
            return i;  // not TOML; the parser says so
        } else {
            ++i;
        }
    }
    return i;
}

}  // namespace

std::size_t tomlNestingBound(std::string_view text) {
    // Containers on the current path: the root table, the tables of the
    // current header, then one per dotted key part and open array or inline
    // table. Strings and comments are skipped: only structure counts.
    struct Open {
        bool inlineTable;
        std::size_t depth;  // of the container itself
    };
    std::vector<Open> open;
    std::size_t header = 1, parts = 1, deepest = 1;
    bool arrayOfTables = false;
    Scan at = Scan::lineStart;
    auto base = [&] { return open.empty() ? header : open.back().depth; };
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '#') {
            while (i < text.size() && text[i] != '\n')
                ++i;
            continue;
        }
        if ((c == '"' || c == '\'') && at != Scan::lineStart) {
            i = skipString(text, i);
            continue;
        }
        switch (at) {
            case Scan::lineStart:
                if (c == '[') {
                    arrayOfTables = text.substr(i, 2) == "[[";
                    i += arrayOfTables ? 2 : 1;
                    parts = 1;
                    at = Scan::header;
                    continue;
                }
                if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
                    parts = 1;
                    at = Scan::key;
                    continue;  // the key's first character is read as a key
                }
                break;
            case Scan::header:
                if (c == '.') {
                    ++parts;
                } else if (c == ']') {
                    // An array of tables is a container and its element another.
                    header = 1 + parts + (arrayOfTables ? 1 : 0);
                    deepest = std::max(deepest, header);
                    open.clear();
                    at = Scan::value;  // only a comment may follow
                    i += arrayOfTables ? 2 : 1;
                    continue;
                }
                break;
            case Scan::key:
                if (c == '.') {
                    ++parts;
                } else if (c == '=') {
                    deepest = std::max(deepest, base() + parts - 1);
                    at = Scan::value;
                } else if (c == '}' && !open.empty()) {
                    open.pop_back();  // "{}"
                    at = Scan::value;
                }
                break;
            case Scan::value:
                if (c == '[' || c == '{') {
                    const std::size_t depth =
                        (open.empty() || open.back().inlineTable ? base() + parts - 1 : base()) + 1;
                    deepest = std::max(deepest, depth);
                    open.push_back({c == '{', depth});
                    if (c == '{') {
                        parts = 1;
                        at = Scan::key;
                    }
                } else if ((c == ']' || c == '}') && !open.empty()) {
                    open.pop_back();
                } else if (c == ',' && !open.empty() && open.back().inlineTable) {
                    parts = 1;
                    at = Scan::key;
                } else if (c == '\n' && open.empty()) {
                    at = Scan::lineStart;
                }
                break;
        }
        ++i;
    }
    return deepest;
}

namespace {

// Byte offset of a parser position: 1-based line and column, columns counted
// in code points, a leading byte order mark not counted.
std::size_t offsetOf(std::string_view text, toml::source_position pos) {
    std::size_t i = text.substr(0, kBom.size()) == kBom ? kBom.size() : 0;
    for (toml::source_index line = 1; line < pos.line && i < text.size();)
        if (text[i++] == '\n') ++line;
    for (toml::source_index column = 1; column < pos.column && i < text.size(); ++column) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            ++i;
    }
    return i;
}

toml::parse_result tooDeep() {
    return toml::parse_result(toml::parse_error("nested too deeply", toml::source_region{}));
}

// Containers on the deepest path, the node itself included.
std::size_t depthOf(const toml::node& node) {
    std::size_t below = 0;
    if (const toml::table* t = node.as_table()) {
        for (const auto& [key, value] : *t)
            below = std::max(below, depthOf(value));
    } else if (const toml::array* a = node.as_array()) {
        for (const toml::node& value : *a)
            below = std::max(below, depthOf(value));
    } else {
        return 0;
    }
    return below + 1;
}

bool isFloatChar(char c) {
    return (c >= '0' && c <= '9') || c == '_' || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// True when the digits (no sign, no underscores) hold a nonzero value below 1.
bool belowOne(std::string_view digits) {
    std::size_t e = digits.find_first_of("eE");
    std::string_view mantissa = digits.substr(0, e);
    long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view exp = digits.substr(e + 1);
        bool negative = !exp.empty() && exp[0] == '-';
        if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.remove_prefix(1);
        for (char c : exp)
            exponent = std::min(exponent * 10 + (c - '0'), 100000L);
        if (negative) exponent = -exponent;
    }
    std::size_t point = mantissa.find('.');
    std::size_t whole = point == std::string_view::npos ? mantissa.size() : point;
    std::size_t first = mantissa.find_first_not_of("0.");
    if (first == std::string_view::npos) return false;
    // Power of ten of the first significant digit.
    long power = first < whole ? static_cast<long>(whole - first - 1) : -static_cast<long>(first - whole);
    return power + exponent < 0;
}

}  // namespace

toml::parse_result parseToml(std::string_view text) {
    // The scan sees every level but those an array of tables adds to a
    // header's path, so what passes it is at most about twice as deep; the
    // tree then tells the depth exactly.
    static_assert(kTomlMaxDepth < TOML_MAX_NESTED_VALUES);
    if (tomlNestingBound(text) > kTomlMaxDepth) return tooDeep();
    toml::parse_result parsed = toml::parse(text);
    std::string edited;
    std::string_view current = text;
    for (int edits = 0; !parsed && edits < kMaxTinyFloats; ++edits) {
        const toml::parse_error& error = parsed.error();
        std::string_view what = error.description();
        if (what.size() <= kOutOfRange.size() || what.substr(what.size() - kOutOfRange.size()) != kOutOfRange)
            break;
        what.remove_suffix(kOutOfRange.size());
        std::size_t quote = what.rfind('\'');
        if (quote == std::string_view::npos) break;
        std::string_view digits = what.substr(quote + 1);
        // The error points just past the literal.
        std::size_t end = offsetOf(current, error.source().begin);
        std::size_t start = end;
        while (start > 0 && isFloatChar(current[start - 1]))
            --start;
        // The sign stays, so the value is a zero of the same sign.
        if (start < end && (current[start] == '+' || current[start] == '-')) ++start;
        std::string plain;
        for (char c : current.substr(start, end - start))
            if (c != '_') plain.push_back(c);
        if (plain != digits || !belowOne(digits)) break;
        edited = std::string(current.substr(0, start)) + "0.0" + std::string(current.substr(end));
        current = edited;
        parsed = toml::parse(current);
    }
    if (parsed && depthOf(parsed.table()) > kTomlMaxDepth) return tooDeep();
    return parsed;
}

}  // namespace kestrive
