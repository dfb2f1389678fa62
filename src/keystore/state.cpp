#include "keystore/state.h"

namespace kestrive {
namespace {

bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}
bool isControl(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Decodes one UTF-8 sequence at i; 0 length for an invalid one.
std::size_t decodeAt(std::string_view s, std::size_t i, char32_t& cp) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) {
        return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
    };
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
        cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
        cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
        return (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
        cp =
            ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
        return (cp >= 0x10000 && cp <= 0x10FFFF) ? 4 : 0;
    }
    return 0;
}

}  // namespace

bool isFamily(std::string_view id) {
    for (auto f : kFamilies)
        if (f == id) return true;
    return false;
}

std::string keyMask(std::string_view key) {
    if (key.size() <= 8) return "********";
    return "**** " + std::string(key.substr(key.size() - 4));
}

bool keyFormatValid(std::string_view key) {
    if (key.empty() || key.size() > 8192) return false;
    std::size_t i = 0;
    while (i < key.size()) {
        char32_t cp = 0;
        std::size_t len = decodeAt(key, i, cp);
        if (len == 0) return false;
        if (isWhiteSpace(cp) || isControl(cp)) return false;
        i += len;
    }
    return true;
}

std::string trimWhiteSpace(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        char32_t cp = 0;
        std::size_t len = decodeAt(text, start, cp);
        if (len == 0 || !isWhiteSpace(cp)) break;
        start += len;
    }
    std::size_t end = text.size();
    while (end > start) {
        // Step back to the start of the last sequence.
        std::size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80 && end - k < 4)
            --k;
        char32_t cp = 0;
        std::size_t len = decodeAt(text, k, cp);
        if (len == 0 || k + len != end || !isWhiteSpace(cp)) break;
        end = k;
    }
    return std::string(text.substr(start, end - start));
}

Result<State> normalizeState(const State& in) {
    Result<State> out;
    if (in.Version > 2) {
        out.err = Error::code("KEY_VERSION");
        return out;
    }
    std::map<std::string, Credential> creds = in.Credentials.value_or(std::map<std::string, Credential>{});
    if (!in.API.empty()) {
        std::string target = isFamily(in.Family) ? in.Family : std::string("default");
        if (creds.find(target) == creds.end()) creds[target] = Credential{in.API, ""};
    }
    for (const auto& [name, cred] : creds) {
        if (!isFamily(name) || !keyFormatValid(cred.API)) {
            out.err = Error::code("KEY_FORMAT");
            return out;
        }
    }
    out.value.Version = 2;
    out.value.Credentials = std::move(creds);
    out.value.Family = in.Family;
    out.value.Model = in.Model;
    return out;
}

}  // namespace kestrive
