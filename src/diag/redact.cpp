/*
 * Turns a configuration file's bytes into a redacted copy that keeps its shape. decodeFileText
 * yields UTF-8, the TOML or JSON is parsed, and a recursive walk carries the member Path, pushing
 * and popping one segment around each child. Each string goes through shownString, which reads the
 * document's allow-list to choose text, url or path handling. Each name goes through shownName,
 * which also consults the schema name lists. The tree is then written back and passed through
 * readableEscapes. plain and sanitizedUrl are the shape tests that every shown value must pass.
 */
#include "diag/redact.h"

#include "platform/toml.h"
// toml.h first: it configures toml++.
#include "platform/toml_write.h"
#include <algorithm>

#include "diag/chars.h"
#include "keystore/state.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/text.h"

namespace kestrive::diag {

namespace {

// Valid UTF-8 of any bytes: NUL dropped, invalid sequences as U+FFFD.
std::string cleanUtf8(std::string_view bytes) {
    // Zero bytes are removed before conversion. When toUtf16 yields nothing, the result is an
    // empty string rather than partial text.
    std::string plain;
    plain.reserve(bytes.size());
    for (char c : bytes)
        if (c != '\0') plain.push_back(c);
    auto wide = toUtf16(plain);
    return wide ? fromUtf16(*wide) : std::string();
}

// Reads byte pairs as UTF-16 units in the given order. An odd trailing byte is ignored, and zero
// units are dropped like NULs in cleanUtf8. For example, bytes 0x41 0x00 read little-endian give
// the unit 0x0041.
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

// What an allow-listed string holds, and so how much of it may show.
enum class Kind { text, url, path };

// One allow-list entry: a dotted pattern over a member path and the Kind that decides how
// shownString treats its value.
struct Allowed {
    const char* pattern;
    Kind kind;
};

// Entries are tried in order by allowed() and shownName. A member matching none of them has its
// string value hidden.
constexpr Allowed kCodexAllowed[] = {
    {"model", Kind::text},
    {"review_model", Kind::text},
    {"model_provider", Kind::text},
    {"profile", Kind::text},
    {"model_reasoning_effort", Kind::text},
    {"model_reasoning_summary", Kind::text},
    {"model_verbosity", Kind::text},
    {"approval_policy", Kind::text},
    {"sandbox_mode", Kind::text},
    {"network_access", Kind::text},
    {"preferred_auth_method", Kind::text},
    {"model_catalog_json", Kind::path},
    {"chatgpt_base_url", Kind::url},
    {"openai_base_url", Kind::url},
    {"model_providers.*.name", Kind::text},
    {"model_providers.*.base_url", Kind::url},
    {"model_providers.*.wire_api", Kind::text},
    {"profiles.*.model", Kind::text},
    {"profiles.*.model_provider", Kind::text},
    {"profiles.*.model_reasoning_effort", Kind::text},
};

constexpr Allowed kClaudeAllowed[] = {
    {"$schema", Kind::url},
    {"model", Kind::text},
    {"effortLevel", Kind::text},
    {"env.ANTHROPIC_BASE_URL", Kind::url},
    {"env.ANTHROPIC_MODEL", Kind::text},
    {"env.ANTHROPIC_SMALL_FAST_MODEL", Kind::text},
    {"env.ANTHROPIC_DEFAULT_OPUS_MODEL", Kind::text},
    {"env.ANTHROPIC_DEFAULT_SONNET_MODEL", Kind::text},
    {"env.ANTHROPIC_DEFAULT_HAIKU_MODEL", Kind::text},
    {"env.CLAUDE_CODE_SUBAGENT_MODEL", Kind::text},
};

constexpr Allowed kDesktopAllowed[] = {
    {"deploymentMode", Kind::text},
    {"appliedId", Kind::text},
    {"entries.[].id", Kind::text},
    {"entries.[].name", Kind::text},
    {"inferenceProvider", Kind::text},
    {"inferenceGatewayBaseUrl", Kind::url},
    {"inferenceGatewayAuthScheme", Kind::text},
    {"inferenceCredentialKind", Kind::text},
};

// How a pattern meets a path: not at all, as a path the pattern continues
// (a table on the way to an allow-listed member), or whole; and whether the
// path's last name met a "*".
struct Meeting {
    // prefix is true for every path the pattern covers, including the whole path. wildcard
    // reflects only the path's last segment, because it is reassigned on every step.
    bool prefix = false, whole = false, wildcard = false;
};

// Walks the pattern one dotted part per path segment. Take the pattern
// "model_providers.*.base_url" and the path {"model_providers","x"}: the result has prefix and
// wildcard set but not whole. With "base_url" appended, the result is whole with wildcard false. A
// path longer than the pattern returns an empty Meeting.
Meeting meet(std::string_view pattern, const Path& path) {
    Meeting m;
    std::size_t start = 0;
    for (std::size_t segment = 0; segment < path.size(); ++segment) {
        if (start == std::string_view::npos) return {};
        std::size_t dot = pattern.find('.', start);
        std::string_view part = pattern.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // "*" never stands for an array element, so a pattern must spell out "[]" to reach into
        // lists.
        const bool any = part == "*" && path[segment] != "[]";
        if (!any && part != path[segment]) return {};
        m.wildcard = any;
        start = dot == std::string_view::npos ? dot : dot + 1;
    }
    m.prefix = true;
    // whole holds only when the pattern's parts ran out with the path. An empty path is a prefix
    // of every pattern but never whole.
    m.whole = start == std::string_view::npos;
    return m;
}

bool matches(std::string_view pattern, const Path& path) {
    return meet(pattern, path).whole;
}

template <std::size_t N>
std::pair<const Allowed*, std::size_t> listOf(const Allowed (&list)[N]) {
    return {list, N};
}

// Maps each Document to its table. An enum value outside the switch gets an empty list, so nothing
// of it is allowed.
std::pair<const Allowed*, std::size_t> allowList(Document document) {
    switch (document) {
        case Document::codexConfig:
            return listOf(kCodexAllowed);
        case Document::claudeSettings:
            return listOf(kClaudeAllowed);
        case Document::claudeDesktop:
            return listOf(kDesktopAllowed);
    }
    return {nullptr, 0};
}

// Returns the first entry whose pattern covers the path exactly. A table on the way to an allowed
// member gets nullptr here, so it has no string value of its own to show.
const Allowed* allowed(Document document, const Path& path) {
    auto [list, n] = allowList(document);
    for (std::size_t i = 0; i < n; ++i)
        if (matches(list[i].pattern, path)) return &list[i];
    return nullptr;
}

// Names the tools themselves give their settings; any other name is the
// customer's own (a server, a variable, a header) and may be anything.
constexpr std::string_view kCodexNames[] = {"disable_response_storage",
                                            "requests_max_retries",
                                            "stream_max_retries",
                                            "stream_idle_timeout_ms",
                                            "experimental_bearer_token",
                                            "env_key",
                                            "query_params",
                                            "http_headers",
                                            "env_http_headers",
                                            "mcp_servers",
                                            "command",
                                            "args",
                                            "env",
                                            "url",
                                            "bearer_token_env_var",
                                            "startup_timeout_sec",
                                            "startup_timeout_ms",
                                            "tool_timeout_sec",
                                            "enabled",
                                            "projects",
                                            "trust_level",
                                            "features",
                                            "tools",
                                            "web_search",
                                            "history",
                                            "persistence",
                                            "tui",
                                            "notify",
                                            "notifications",
                                            "shell_environment_policy",
                                            "inherit",
                                            "include_only",
                                            "exclude",
                                            "set",
                                            "model_context_window",
                                            "model_max_output_tokens",
                                            "hide_agent_reasoning",
                                            "show_raw_agent_reasoning",
                                            "windows_wsl_setup_acknowledged",
                                            "file_opener",
                                            "sandbox_workspace_write",
                                            "writable_roots",
                                            "notice",
                                            "cwd",
                                            "requires_openai_auth"};
// Schema names are checked by schemaName without regard to where they sit. Such a name shows as
// written at any depth, under a hidden server or variable too.
constexpr std::string_view kClaudeNames[] = {"env",
                                             "hooks",
                                             "permissions",
                                             "allow",
                                             "deny",
                                             "ask",
                                             "additionalDirectories",
                                             "defaultMode",
                                             "type",
                                             "matcher",
                                             "command",
                                             "timeout",
                                             "cleanupPeriodDays",
                                             "includeCoAuthoredBy",
                                             "apiKeyHelper",
                                             "statusLine",
                                             "PreToolUse",
                                             "PostToolUse",
                                             "Stop",
                                             "SubagentStop",
                                             "Notification",
                                             "UserPromptSubmit",
                                             "PreCompact",
                                             "SessionStart",
                                             "SessionEnd",
                                             "enableAllProjectMcpServers",
                                             "enabledMcpjsonServers",
                                             "disabledMcpjsonServers",
                                             "outputStyle",
                                             "alwaysThinkingEnabled",
                                             "spinnerTipsEnabled",
                                             "enabledPlugins",
                                             "ANTHROPIC_AUTH_TOKEN",
                                             "ANTHROPIC_API_KEY",
                                             "HTTP_PROXY",
                                             "HTTPS_PROXY",
                                             "NO_PROXY",
                                             "API_TIMEOUT_MS",
                                             "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC",
                                             "CLAUDE_CODE_MAX_OUTPUT_TOKENS",
                                             "DISABLE_TELEMETRY"};
constexpr std::string_view kDesktopNames[] = {
    "entries", "mcpServers", "command", "args", "env", "inferenceGatewayApiKey", "preferences"};
// Used only by listMembers, for the auth file's member names. It does not depend on the Document.
constexpr std::string_view kAuthNames[] = {"OPENAI_API_KEY", "tokens",     "id_token",     "access_token",
                                           "refresh_token",  "account_id", "last_refresh", "auth_mode"};

template <std::size_t N>
bool listed(const std::string_view (&names)[N], std::string_view name) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

bool schemaName(Document document, std::string_view name) {
    switch (document) {
        case Document::codexConfig:
            return listed(kCodexNames, name);
        case Document::claudeSettings:
            return listed(kClaudeNames, name);
        case Document::claudeDesktop:
            return listed(kDesktopNames, name);
    }
    return false;
}

// A name as the copy shows it: a saved key as its mask; a name of the
// allow-list or of the tool's schema as written; a name the allow-list
// leaves open ("*", a provider's id) only when plain; any other name hidden,
// numbered within its table so that the copy keeps one entry per name.
std::string shownName(Document document, const Path& parent, const std::string& name,
                      const std::vector<std::string>& keys, int& hidden) {
    // A name equal to a saved key shows as that key's mask before any other rule is tried.
    if (std::find(keys.begin(), keys.end(), name) != keys.end()) return keyMask(name);
    Path path = parent;
    path.push_back(name);
    auto [list, n] = allowList(document);
    bool wildcard = false;
    for (std::size_t i = 0; i < n; ++i) {
        Meeting m = meet(list[i].pattern, path);
        // A literal pattern part met at this depth means the name is spelled in the allow-list
        // itself, so it is shown at once.
        if (m.prefix && !m.wildcard) return name;
        // Remember that some pattern reached this name only through "*". Such a name is shown only
        // if it also passes plain().
        wildcard = wildcard || m.prefix;
    }
    if (schemaName(document, name) || (wildcard && plain(name))) return name;
    // Only hidden names advance the counter. The first becomes kHidden, and the second "<已隐藏 2>",
    // the third "<已隐藏 3>", and so on. Sibling names therefore stay distinct, and the rebuilt TOML
    // table keeps every member.
    return ++hidden == 1 ? std::string(kHidden) : "<已隐藏 " + std::to_string(hidden) + ">";
}

// A path with the user's folders already replaced: each element shown when
// plain() or one of the variables that stand for those folders.
std::string plainPath(std::string_view value) {
    // Each element between separators is kept or replaced whole, and the separators themselves are
    // copied. For example, "%USERPROFILE%\.codex\models.json" keeps all three elements.
    std::string out;
    // The bound i <= size lets a trailing separator yield one last empty element, which is
    // appended as nothing before the break.
    for (std::size_t i = 0; i <= value.size();) {
        std::size_t end = std::min(value.find_first_of("/\\", i), value.size());
        std::string_view element = value.substr(i, end - i);
        // Only %NAME% forms of capital letters and underscores, such as %LOCALAPPDATA%, count as
        // folder variables. Anything else must pass plain().
        const bool variable = element.size() > 2 && element.front() == '%' && element.back() == '%' &&
                              std::all_of(element.begin() + 1, element.end() - 1,
                                          [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
        out += element.empty() || variable || plain(element) ? std::string(element) : std::string(kHidden);
        if (end == value.size()) break;
        out += value[end];
        i = end + 1;
    }
    return out;
}

std::string shownString(const std::string& value, Document document, const Path& path,
                        const std::vector<std::string>& keys) {
    // An empty value stays empty, so the copy does not show kHidden where nothing was written.
    if (value.empty()) return value;
    // A value equal to a saved key shows its mask even on an allowed member.
    if (std::find(keys.begin(), keys.end(), value) != keys.end()) return keyMask(value);
    const Allowed* a = allowed(document, path);
    if (!a) return kHidden;
    if (a->kind == Kind::text) return plain(value) ? value : std::string(kHidden);
    if (a->kind == Kind::path) return plainPath(value);
    // A URL that sanitizedUrl rejects becomes kHidden rather than an empty string.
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
    // Non-string scalars (numbers, booleans, dates) are left as they are. Only strings, arrays and
    // tables are touched.
    if (toml::value<std::string>* text = node.as_string()) {
        text->get() = shownString(text->get(), Document::codexConfig, path, keys);
    } else if (toml::array* items = node.as_array()) {
        // Array elements are matched against "[]" patterns. The segment is popped afterwards so
        // siblings see the parent's path.
        path.push_back("[]");
        for (toml::node& item : *items)
            redactTomlNode(item, path, keys);
        path.pop_back();
    } else if (toml::table* table = node.as_table()) {
        // Keys cannot be renamed in place: the table is rebuilt under the names it may show.
        toml::table shown;
        // The rebuilt table keeps the inline form, so an inline table is written inline again.
        shown.is_inline(table->is_inline());
        int hidden = 0;
        for (auto&& [key, value] : *table) {
            const std::string name(key.str());
            path.push_back(name);
            // The child is redacted under its real name before renaming. Allow-list matching
            // depends on the unhidden path.
            redactTomlNode(value, path, keys);
            path.pop_back();
            // shownName gets the parent path, because the name is pushed inside it. The value is
            // moved, so the old table is only a shell until the assignment below replaces it.
            shown.insert(shownName(Document::codexConfig, path, name, keys, hidden), std::move(value));
        }
        *table = std::move(shown);
    }
}

// --- JSON ------------------------------------------------------------------

void redactJsonValue(JsonValue& v, Document document, Path& path, const std::vector<std::string>& keys) {
    // Same walk as for TOML, for the Document given. Null, boolean and number values pass through
    // unchanged.
    if (v.isString()) {
        v.text = shownString(v.text, document, path, keys);
    } else if (v.isArray()) {
        path.push_back("[]");
        for (JsonValue& item : v.items)
            redactJsonValue(item, document, path, keys);
        path.pop_back();
    } else if (v.isObject()) {
        int hidden = 0;
        for (JsonMember& m : v.members) {
            path.push_back(m.first);
            redactJsonValue(m.second, document, path, keys);
            path.pop_back();
            // JSON members are renamed in place, in document order. hidden numbers the hidden
            // names of this one object.
            m.first = shownName(document, path, m.first, keys, hidden);
        }
    }
}

// Every number type falls to the default branch, so the listing never separates integers from
// reals.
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

// Writes one line per member, as the dotted path and the value's type in full-width parentheses.
// No value is ever printed. It recurses into objects only, so arrays are listed as a type without
// their elements.
void listMembers(const JsonValue& v, const std::string& prefix, std::string& out) {
    int hidden = 0;
    for (const JsonMember& m : v.members) {
        // Auth names show as written. Any other name is hidden and numbered within its object, the
        // same way shownName numbers hidden names.
        std::string name = listed(kAuthNames, m.first) ? m.first
                           : ++hidden == 1             ? std::string(kHidden)
                                                       : "<已隐藏 " + std::to_string(hidden) + ">";
        std::string path = prefix.empty() ? name : prefix + "." + name;
        out += path + "（" + typeName(m.second) + "）\n";
        if (m.second.isObject()) listMembers(m.second, path, out);
    }
}

}  // namespace

DecodedText decodeFileText(std::string_view bytes) {
    // A byte-order mark is stripped before decoding, and the encoding string records which mark
    // was found.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return {cleanUtf8(bytes.substr(3)), "UTF-8 BOM"};
    if (bytes.substr(0, 2) == "\xFF\xFE") return {fromUtf16Bytes(bytes.substr(2), false), "UTF-16LE"};
    if (bytes.substr(0, 2) == "\xFE\xFF") return {fromUtf16Bytes(bytes.substr(2), true), "UTF-16BE"};
    // Without a mark, UTF-16 shows itself by a zero byte in most ASCII pairs.
    std::size_t evenZero = 0, oddZero = 0, pairs = std::min<std::size_t>(bytes.size() / 2, 512);
    for (std::size_t i = 0; i < pairs; ++i) {
        if (bytes[2 * i] == '\0') ++evenZero;
        if (bytes[2 * i + 1] == '\0') ++oddZero;
    }
    // Take 10 pairs with 7 zero odd bytes and no zero even byte: 14 > 10, so the file reads as
    // UTF-16LE. A single zero even byte rules that out.
    if (pairs >= 2 && oddZero * 2 > pairs && evenZero == 0) return {fromUtf16Bytes(bytes, false), "UTF-16LE"};
    if (pairs >= 2 && evenZero * 2 > pairs && oddZero == 0) return {fromUtf16Bytes(bytes, true), "UTF-16BE"};
    // Anything else is taken as UTF-8, with NULs dropped.
    return {cleanUtf8(bytes), "UTF-8"};
}

Redacted redactToml(std::string_view text, const std::vector<std::string>& keys) {
    Redacted r;
    toml::parse_result parsed = parseToml(text);
    if (!parsed) {
        const auto& where = parsed.error().source().begin;
        // The error carries only the position where parsing stopped, never the text around it.
        r.err = Error::code("TOML_SYNTAX: line " + std::to_string(where.line) + ", column " +
                            std::to_string(where.column));
        return r;
    }
    // Writing from the parsed table drops comments and the original layout.
    toml::table table = std::move(parsed).table();
    Path path;
    redactTomlNode(table, path, keys);
    // Only strings and names have been replaced, so the structure and the non-string values stay
    // as parsed.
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
    // The indented writer output gets its HTML-safe escapes undone and a final newline.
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
    // An auth file whose top level is an array or a scalar is refused rather than listed.
    if (!parsed.value.isObject()) {
        r.err = Error::code("JSON_NOT_OBJECT");
        return r;
    }
    // The top-level prefix is empty, so top-level paths carry no leading dot.
    listMembers(parsed.value, "", r.text);
    return r;
}

std::string sanitizedUrl(std::string_view text) {
    // The scheme must be non-empty and start with a letter or digit; "+", "." and "-" may follow.
    // "://" at position 0 fails at once.
    std::size_t scheme = text.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return {};
    for (std::size_t i = 0; i < scheme; ++i) {
        char c = text[i];
        if (!(isAlnum(c) || (i > 0 && (c == '+' || c == '.' || c == '-')))) return {};
    }
    // Any space, control byte or DEL anywhere in the text rejects it, even inside a query that
    // would be cut anyway.
    for (char c : text)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return {};
    std::string_view rest = text.substr(scheme + 3);
    // A password may hold "/", "?" or "#" that no reader agrees on: whatever
    // stands before the last "@" is taken as user info.
    if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    // The query and fragment are cut before the authority is split, so "host:8443/v1?q=1" becomes
    // "host:8443/v1".
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::size_t authorityEnd = std::min(rest.find_first_of("/\\"), rest.size());
    std::string_view authority = rest.substr(0, authorityEnd);
    if (authority.empty()) return {};
    // The last colon separates the port. A bracketed address fails the host test below.
    std::size_t colon = authority.rfind(':');
    std::string_view host = authority.substr(0, colon), port;
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (host.empty() ||
        !std::all_of(host.begin(), host.end(), [](char c) { return isAlnum(c) || c == '.' || c == '-'; }))
        return {};
    // A port, when present, must be one to five digits. "host:" with nothing after the colon is
    // rejected.
    if (colon != std::string_view::npos &&
        (port.empty() || port.size() > 5 ||
         !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })))
        return {};
    std::string shown = std::string(authority) + std::string(rest.substr(authorityEnd));
    if (!plain(shown)) return {};
    return std::string(text.substr(0, scheme + 3)) + shown;
}

bool plain(std::string_view value) {
    if (value.size() > 100) return false;
    // 8-4-4-4-12 hexadecimal: the ids of Claude Desktop's library.
    if (value.size() == 36) {
        bool id = true;
        for (std::size_t i = 0; i < 36 && id; ++i) {
            char c = value[i];
            id = (i == 8 || i == 13 || i == 18 || i == 23)
                     ? c == '-'
                     : (c >= '0' && c <= '9') || (lower(c) >= 'a' && lower(c) <= 'f');
        }
        if (id) return true;
    }
    std::size_t letters = 0, digits = 0;
    auto endRun = [&] {
        // A mixed run may have at most six characters in all. A run of letters only allows 32, and
        // a run of digits only allows 8. For example, "20250514" passes, while "abc123def456" (12
        // mixed) fails.
        bool ok = (letters && digits) ? letters + digits <= 6 : letters <= 32 && digits <= 8;
        letters = digits = 0;
        return ok;
    };
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= '0' && c <= '9') {
            ++digits;
            continue;
        }
        // A digit was handled above, so what reaches here counts as a letter.
        if (isAlnum(ch)) {
            ++letters;
            continue;
        }
        if (!endRun()) return false;
        // Bytes of other scripts (a display name in Chinese) stand apart from any run.
        if (c >= 0x80) continue;
        // Any other ASCII byte, such as a quote, backslash, "%", "=" or "?", makes the whole value
        // not plain.
        if (std::string_view(" ._-:/+()@").find(ch) == std::string_view::npos) return false;
    }
    // The last run is checked too. For example, "gpt-5" gives the runs "gpt" and "5", and both
    // pass.
    return endRun();
}

}  // namespace kestrive::diag
