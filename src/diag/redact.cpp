#include "diag/redact.h"

#include "platform/toml.h"
// toml.h first: it configures toml++.
#include "platform/toml_write.h"
#include <algorithm>

#include "keystore/state.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/text.h"

namespace kestrive::diag {

namespace {

bool isAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsFold(std::string_view text, std::size_t at, std::string_view word) {
    if (at + word.size() > text.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (lower(text[at + i]) != lower(word[i])) return false;
    return true;
}

// Valid UTF-8 of any bytes: NUL dropped, invalid sequences as U+FFFD.
std::string cleanUtf8(std::string_view bytes) {
    std::string plain;
    plain.reserve(bytes.size());
    for (char c : bytes)
        if (c != '\0') plain.push_back(c);
    auto wide = toUtf16(plain);
    return wide ? fromUtf16(*wide) : std::string();
}

std::string fromUtf16Bytes(std::string_view bytes, bool bigEndian) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
        char16_t unit = bigEndian ? static_cast<char16_t>(a << 8 | b) : static_cast<char16_t>(b << 8 | a);
        if (unit != 0) units.push_back(unit);
    }
    return fromUtf16(units);
}

// --- allow-lists -----------------------------------------------------------

// A member path, one segment per name; "[]" for an array element. "*" in a
// pattern stands for any one name (a provider's or profile's own).
using Path = std::vector<std::string>;

struct Allowed {
    const char* pattern;
    bool url;
};

constexpr Allowed kCodexAllowed[] = {
    {"model", false},
    {"review_model", false},
    {"model_provider", false},
    {"profile", false},
    {"model_reasoning_effort", false},
    {"model_reasoning_summary", false},
    {"model_verbosity", false},
    {"approval_policy", false},
    {"sandbox_mode", false},
    {"network_access", false},
    {"preferred_auth_method", false},
    {"model_catalog_json", false},
    {"chatgpt_base_url", true},
    {"openai_base_url", true},
    {"model_providers.*.name", false},
    {"model_providers.*.base_url", true},
    {"model_providers.*.wire_api", false},
    {"profiles.*.model", false},
    {"profiles.*.model_provider", false},
    {"profiles.*.model_reasoning_effort", false},
};

constexpr Allowed kClaudeAllowed[] = {
    {"$schema", true},
    {"model", false},
    {"effortLevel", false},
    {"env.ANTHROPIC_BASE_URL", true},
    {"env.ANTHROPIC_MODEL", false},
    {"env.ANTHROPIC_SMALL_FAST_MODEL", false},
    {"env.ANTHROPIC_DEFAULT_OPUS_MODEL", false},
    {"env.ANTHROPIC_DEFAULT_SONNET_MODEL", false},
    {"env.ANTHROPIC_DEFAULT_HAIKU_MODEL", false},
    {"env.CLAUDE_CODE_SUBAGENT_MODEL", false},
};

constexpr Allowed kDesktopAllowed[] = {
    {"deploymentMode", false},
    {"appliedId", false},
    {"entries.[].id", false},
    {"entries.[].name", false},
    {"inferenceProvider", false},
    {"inferenceGatewayBaseUrl", true},
    {"inferenceGatewayAuthScheme", false},
    {"inferenceCredentialKind", false},
};

bool matches(std::string_view pattern, const Path& path) {
    std::size_t segment = 0, start = 0;
    while (true) {
        std::size_t dot = pattern.find('.', start);
        std::string_view part = pattern.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (segment >= path.size()) return false;
        if (part != "*" || path[segment] == "[]") {
            if (part != path[segment]) return false;
        }
        ++segment;
        if (dot == std::string_view::npos) return segment == path.size();
        start = dot + 1;
    }
}

template <std::size_t N>
const Allowed* find(const Allowed (&list)[N], const Path& path) {
    for (const Allowed& a : list)
        if (matches(a.pattern, path)) return &a;
    return nullptr;
}

const Allowed* allowed(Document document, const Path& path) {
    switch (document) {
        case Document::codexConfig:
            return find(kCodexAllowed, path);
        case Document::claudeSettings:
            return find(kClaudeAllowed, path);
        case Document::claudeDesktop:
            return find(kDesktopAllowed, path);
    }
    return nullptr;
}

std::string shownString(const std::string& value, Document document, const Path& path,
                        const std::vector<std::string>& keys) {
    if (value.empty()) return value;
    if (std::find(keys.begin(), keys.end(), value) != keys.end()) return keyMask(value);
    const Allowed* a = allowed(document, path);
    if (!a) return kHidden;
    if (!a->url) return value;
    std::string url = sanitizedUrl(value);
    return url.empty() ? std::string(kHidden) : url;
}

// The writer's HTML-safe escapes back to the characters, for people to read.
std::string readableEscapes(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        if (json[i] != '\\' || i + 1 >= json.size()) {
            out += json[i];
            continue;
        }
        std::string_view escape = json.substr(i, 6);
        if (escape == "\\u003c" || escape == "\\u003e" || escape == "\\u0026") {
            out += escape == "\\u003c" ? '<' : escape == "\\u003e" ? '>' : '&';
            i += 5;
        } else {
            out.append(json.substr(i, 2));
            ++i;
        }
    }
    return out;
}

// --- TOML ------------------------------------------------------------------

void redactTomlNode(toml::node& node, Path& path, const std::vector<std::string>& keys) {
    if (toml::value<std::string>* text = node.as_string()) {
        text->get() = shownString(text->get(), Document::codexConfig, path, keys);
    } else if (toml::array* items = node.as_array()) {
        path.push_back("[]");
        for (toml::node& item : *items)
            redactTomlNode(item, path, keys);
        path.pop_back();
    } else if (toml::table* table = node.as_table()) {
        for (auto&& [key, value] : *table) {
            path.push_back(std::string(key.str()));
            redactTomlNode(value, path, keys);
            path.pop_back();
        }
    }
}

// --- JSON ------------------------------------------------------------------

void redactJsonValue(JsonValue& v, Document document, Path& path, const std::vector<std::string>& keys) {
    if (v.isString()) {
        v.text = shownString(v.text, document, path, keys);
    } else if (v.isArray()) {
        path.push_back("[]");
        for (JsonValue& item : v.items)
            redactJsonValue(item, document, path, keys);
        path.pop_back();
    } else if (v.isObject()) {
        for (JsonMember& m : v.members) {
            path.push_back(m.first);
            redactJsonValue(m.second, document, path, keys);
            path.pop_back();
        }
    }
}

const char* typeName(const JsonValue& v) {
    switch (v.type) {
        case JsonValue::Type::null:
            return "null";
        case JsonValue::Type::boolean:
            return "布尔值";
        case JsonValue::Type::string:
            return "文本";
        case JsonValue::Type::array:
            return "列表";
        case JsonValue::Type::object:
            return "对象";
        default:
            return "数字";
    }
}

void listMembers(const JsonValue& v, const std::string& prefix, std::string& out) {
    for (const JsonMember& m : v.members) {
        std::string path = prefix.empty() ? m.first : prefix + "." + m.first;
        out += path + "（" + typeName(m.second) + "）\n";
        if (m.second.isObject()) listMembers(m.second, path, out);
    }
}

// --- secrets in text ---------------------------------------------------------

// Past line breaks (with the indentation after them and a TOML line-ending
// backslash before them) at i; i itself when there are none.
std::size_t skipBreaks(std::string_view text, std::size_t i) {
    std::size_t j = i;
    if (j < text.size() && text[j] == '\\') {
        std::size_t k = j + 1;
        while (k < text.size() && (text[k] == ' ' || text[k] == '\t'))
            ++k;
        if (k < text.size() && (text[k] == '\r' || text[k] == '\n')) j = k;
    }
    if (j >= text.size() || (text[j] != '\r' && text[j] != '\n')) return i;
    while (j < text.size() && (text[j] == '\r' || text[j] == '\n' || text[j] == ' ' || text[j] == '\t'))
        ++j;
    return j;
}

// The end of `needle` matched at `at`, line breaks allowed between its
// characters; npos when it does not match there.
std::size_t matchLoose(std::string_view text, std::size_t at, std::string_view needle) {
    std::size_t i = at;
    for (std::size_t j = 0; j < needle.size(); ++j) {
        if (j > 0) i = skipBreaks(text, i);
        if (i >= text.size() || text[i] != needle[j]) return std::string_view::npos;
        ++i;
    }
    return i;
}

struct Needle {
    std::string text;
    std::string mask;
};

// Each key as written and as JSON or TOML escape it, longest first, so that
// no key is masked only in part by a shorter one inside it.
std::vector<Needle> needles(const std::vector<std::string>& keys) {
    std::vector<Needle> out;
    for (const std::string& key : keys) {
        if (key.size() < 4) continue;
        out.push_back({key, keyMask(key)});
        std::string quoted = jsonQuote(key);
        std::string escaped = quoted.substr(1, quoted.size() - 2);
        if (escaped != key) out.push_back({escaped, keyMask(key)});
    }
    std::sort(out.begin(), out.end(),
              [](const Needle& a, const Needle& b) { return a.text.size() > b.text.size(); });
    return out;
}

std::string maskKeys(std::string_view text, const std::vector<Needle>& list) {
    if (list.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        bool hit = false;
        for (const Needle& n : list) {
            if (text[i] != n.text[0]) continue;
            std::size_t end = matchLoose(text, i, n.text);
            if (end == std::string_view::npos) continue;
            out += n.mask;
            i = end;
            hit = true;
            break;
        }
        if (!hit) out += text[i++];
    }
    return out;
}

bool tokenChar(char c) {
    return isAlnum(c) || c == '-' || c == '_';
}

// "sk-" and more than five token characters after it.
std::string hideSkValues(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, 3, "sk-") == 0 && (i == 0 || !isAlnum(text[i - 1]))) {
            std::size_t j = i + 3;
            while (j < text.size() && tokenChar(text[j]))
                ++j;
            if (j - i > 8) {
                out += kHidden;
                i = j;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

bool valueEnd(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == ',' || c == ';' ||
           c == '&' || c == ')' || c == '}' || c == ']';
}

// The value after `word` (and after a separator for the words of free text):
// hidden, keeping what stands before it.
std::string hideAfterWords(std::string_view text, const std::vector<std::string_view>& words,
                           bool needsSeparator) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t end = std::string_view::npos;
        if (i == 0 || !isAlnum(text[i - 1])) {
            for (std::string_view w : words) {
                if (!equalsFold(text, i, w)) continue;
                std::size_t j = i + w.size();
                if (needsSeparator) {
                    while (j < text.size() && (isAlnum(text[j]) || text[j] == '_'))
                        ++j;  // "token_value", "tickets"
                    if (j < text.size() && (text[j] == '"' || text[j] == '\'')) ++j;
                    while (j < text.size() && (text[j] == ' ' || text[j] == '\t'))
                        ++j;
                    if (j >= text.size() || (text[j] != ':' && text[j] != '=')) continue;
                    ++j;
                    while (j < text.size() && (text[j] == ' ' || text[j] == '\t'))
                        ++j;
                    if (j < text.size() && (text[j] == '"' || text[j] == '\'')) ++j;
                    // "Authorization: Bearer x": the scheme stays, its credential goes.
                    for (std::string_view scheme : {"bearer", "basic"}) {
                        std::size_t k = j + scheme.size();
                        if (equalsFold(text, j, scheme) && k < text.size() &&
                            (text[k] == ' ' || text[k] == '\t')) {
                            while (k < text.size() && (text[k] == ' ' || text[k] == '\t'))
                                ++k;
                            j = k;
                        }
                    }
                } else {
                    std::size_t k = j;
                    while (k < text.size() && (text[k] == ' ' || text[k] == '\t'))
                        ++k;
                    if (k == j) continue;
                    j = k;
                }
                std::size_t v = j;
                while (v < text.size() && !valueEnd(text[v]))
                    ++v;
                if (v == j || text.substr(j, v - j) == kHidden) continue;
                out.append(text.substr(i, j - i));
                out += kHidden;
                end = v;
                break;
            }
        }
        if (end != std::string_view::npos) {
            i = end;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// --- user paths --------------------------------------------------------------

bool nameChar(char c) {
    return isAlnum(c) || c == '.' || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

bool separator(char c) {
    return c == '\\' || c == '/';
}

// The folder's elements joined by `join`, its leading separators too.
std::string rejoin(std::string_view folder, std::string_view join) {
    std::string out;
    std::size_t i = 0;
    for (; i < folder.size() && separator(folder[i]); ++i)
        out += join;
    bool first = true;
    while (i < folder.size()) {
        std::size_t end = i;
        while (end < folder.size() && !separator(folder[end]))
            ++end;
        if (end > i) {
            if (!first) out += join;
            out.append(folder.substr(i, end - i));
            first = false;
        }
        i = end + 1;
    }
    return out;
}

std::string replaceFolder(std::string_view text, std::string_view form, std::string_view variable) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (equalsFold(text, i, form) &&
            (i + form.size() == text.size() || !nameChar(text[i + form.size()]))) {
            out += variable;
            i += form.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::string replaceName(std::string_view text, std::string_view name) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (i > 0 && separator(text[i - 1]) && equalsFold(text, i, name) &&
            (i + name.size() == text.size() || !nameChar(text[i + name.size()]))) {
            out += "%USERNAME%";
            i += name.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace

DecodedText decodeFileText(std::string_view bytes) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return {cleanUtf8(bytes.substr(3)), "UTF-8 BOM"};
    if (bytes.substr(0, 2) == "\xFF\xFE") return {fromUtf16Bytes(bytes.substr(2), false), "UTF-16LE"};
    if (bytes.substr(0, 2) == "\xFE\xFF") return {fromUtf16Bytes(bytes.substr(2), true), "UTF-16BE"};
    // Without a mark, UTF-16 shows itself by a zero byte in most ASCII pairs.
    std::size_t evenZero = 0, oddZero = 0, pairs = std::min<std::size_t>(bytes.size() / 2, 512);
    for (std::size_t i = 0; i < pairs; ++i) {
        if (bytes[2 * i] == '\0') ++evenZero;
        if (bytes[2 * i + 1] == '\0') ++oddZero;
    }
    if (pairs >= 2 && oddZero * 2 > pairs && evenZero == 0) return {fromUtf16Bytes(bytes, false), "UTF-16LE"};
    if (pairs >= 2 && evenZero * 2 > pairs && oddZero == 0) return {fromUtf16Bytes(bytes, true), "UTF-16BE"};
    return {cleanUtf8(bytes), "UTF-8"};
}

Redacted redactToml(std::string_view text, const std::vector<std::string>& keys) {
    Redacted r;
    toml::parse_result parsed = parseToml(text);
    if (!parsed) {
        const auto& where = parsed.error().source().begin;
        r.err = Error::code("TOML_SYNTAX: line " + std::to_string(where.line) + ", column " +
                            std::to_string(where.column));
        return r;
    }
    toml::table table = std::move(parsed).table();
    Path path;
    redactTomlNode(table, path, keys);
    r.text = readableEscapes(writeToml(table));
    return r;
}

Redacted redactJson(std::string_view text, Document document, const std::vector<std::string>& keys) {
    Redacted r;
    auto parsed = parseJson(text);
    if (parsed.err) {
        // nlohmann's message quotes the text it stopped at: never passed on.
        r.err = Error::code(parsed.err.has("JSON_DEPTH") ? "JSON_DEPTH" : "JSON_SYNTAX");
        return r;
    }
    Path path;
    redactJsonValue(parsed.value, document, path, keys);
    JsonStyle style;
    style.indent = true;
    r.text = readableEscapes(writeJson(parsed.value, style)) + "\n";
    return r;
}

Redacted memberList(std::string_view text) {
    Redacted r;
    auto parsed = parseJson(text);
    if (parsed.err) {
        r.err = Error::code(parsed.err.has("JSON_DEPTH") ? "JSON_DEPTH" : "JSON_SYNTAX");
        return r;
    }
    if (!parsed.value.isObject()) {
        r.err = Error::code("JSON_NOT_OBJECT");
        return r;
    }
    listMembers(parsed.value, "", r.text);
    return r;
}

std::string sanitizedUrl(std::string_view text) {
    std::size_t scheme = text.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return {};
    for (std::size_t i = 0; i < scheme; ++i) {
        char c = text[i];
        if (!(isAlnum(c) || (i > 0 && (c == '+' || c == '.' || c == '-')))) return {};
    }
    for (char c : text)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return {};
    std::string_view rest = text.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::size_t authorityEnd = std::min(rest.find('/'), rest.size());
    std::string_view authority = rest.substr(0, authorityEnd);
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
    if (authority.empty()) return {};
    return std::string(text.substr(0, scheme + 3)) + std::string(authority) +
           std::string(rest.substr(authorityEnd));
}

std::string scrubSecrets(std::string_view text, const std::vector<std::string>& keys, bool freeText) {
    std::string out = maskKeys(text, needles(keys));
    out = hideSkValues(out);
    out = hideAfterWords(out, {"bearer"}, false);
    if (freeText)
        out = hideAfterWords(out,
                             {"ticket", "token", "secret", "password", "passwd", "apikey", "api_key",
                              "api-key", "authorization", "credential"},
                             true);
    return out;
}

bool holdsKey(std::string_view text, const std::vector<std::string>& keys) {
    for (const Needle& n : needles(keys))
        for (std::size_t i = text.find(n.text[0]); i != std::string_view::npos;
             i = text.find(n.text[0], i + 1))
            if (matchLoose(text, i, n.text) != std::string_view::npos) return true;
    return false;
}

UserPaths userPathsFromEnvironment() {
    UserPaths paths;
#ifdef _WIN32
    const char* profile = "USERPROFILE";
#else
    const char* profile = "HOME";
#endif
    const std::pair<const char*, const char*> variables[] = {
        {"TEMP", "%TEMP%"},
        {"LOCALAPPDATA", "%LOCALAPPDATA%"},
        {"APPDATA", "%APPDATA%"},
        {profile, "%USERPROFILE%"},
    };
    for (const auto& [name, shown] : variables) {
        std::string folder = getEnv(name);
        while (folder.size() > 1 && separator(folder.back()))
            folder.pop_back();
        if (folder.size() > 3) paths.folders.emplace_back(folder, shown);
    }
    std::sort(paths.folders.begin(), paths.folders.end(),
              [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (std::string name : {getEnv("USERNAME"), getEnv("USER"), baseName(getEnv(profile))})
        if (!name.empty() && std::find(paths.names.begin(), paths.names.end(), name) == paths.names.end())
            paths.names.push_back(name);
    return paths;
}

std::string replaceUserPaths(std::string_view text, const UserPaths& paths) {
    std::string out(text);
    for (const auto& [folder, variable] : paths.folders)
        for (std::string_view join : {"\\\\", "\\", "/"})
            out = replaceFolder(out, rejoin(folder, join), variable);
    for (const std::string& name : paths.names)
        out = replaceName(out, name);
    return out;
}

}  // namespace kestrive::diag
