#include "platform/toml.h"

#include <algorithm>
#include <string>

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
// toml++ recurses once per level of a key, header or value, and a few hundred
// kilobytes of "[a.a.a..." overflow a thread's stack. A key cannot span lines,
// so a cap on the dots and brackets of one line caps the depth.
constexpr std::size_t kMaxNestingPerLine = 1000;

bool tooDeep(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) {
        if (c == '\n') {
            count = 0;
        } else if ((c == '.' || c == '[' || c == '{') && ++count > kMaxNestingPerLine) {
            return true;
        }
    }
    return false;
}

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
    if (tooDeep(text))
        return toml::parse_result(toml::parse_error("nested too deeply", toml::source_region{}));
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
    return parsed;
}

}  // namespace kestrive
