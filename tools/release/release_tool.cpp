/*
 * Builds the release pieces: whole-file reads and replace-in-one-step writes, a signing-key seed
 * file that is created once and then only read, a gzipped profile catalogue built from a source
 * folder, and byte-for-byte repeatable stored zips. buildCatalogue drives most helpers. readJson
 * and textMember read profiles.json, renderTemplate puts the API base URL into each template, and
 * expandCatalog merges defaults and instructions into every model. checkMembers then holds each
 * model to the rules that readMemberRules parsed. The first error stops the build and comes back
 * as an Error or a Result, and buildCatalogue itself writes no file.
 */
#include "release_tool.h"

#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "codex/catalogue.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/gzip.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "platform/system.h"

namespace kestrive::tool {

namespace {

Error failure(const std::string& text) {
    return Error::code(text);
}

// Decodes pairs of hex digits in either case into bytes: "0aF1" gives the bytes 0x0a and 0xf1. An
// odd length or any non-hex digit gives nullopt, and an empty input gives an empty string.
std::optional<std::string> fromHex(std::string_view hex) {
    if (hex.size() % 2) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

// A read error passes through unchanged, while a parse error is wrapped with the path so the
// message names the bad file.
Result<JsonValue> readJson(const std::string& path) {
    auto text = readAll(path);
    if (text.err) return {{}, text.err};
    auto parsed = parseJson(text.value);
    if (parsed.err) return {{}, Error::wrap(path + " is not valid JSON", parsed.err)};
    return parsed;
}

// Gives null for any non-object, so callers can probe a member of a value without checking its
// type first.
const JsonValue* member(const JsonValue& o, std::string_view name) {
    return o.isObject() ? jsonMember(o, name) : nullptr;
}

// An absent member, a non-string and an empty text all fail with the same message, which names the
// member and the place given by where.
Result<std::string> textMember(const JsonValue& o, std::string_view name, const std::string& where) {
    const JsonValue* v = member(o, name);
    if (!v || !v->isString() || v->text.empty())
        return {{}, failure(where + ": \"" + std::string(name) + "\" must be a non-empty text")};
    return {v->text, {}};
}

// Strips spaces, tabs and carriage returns from both ends, which also removes the '\r' that
// getline leaves on CRLF lines. An all-blank input gives an empty string.
std::string trimmed(std::string_view s) {
    const char* space = " \t\r";
    std::size_t from = s.find_first_not_of(space);
    if (from == std::string_view::npos) return {};
    return std::string(s.substr(from, s.find_last_not_of(space) - from + 1));
}

// Splits on '|' and trims each piece but keeps empty pieces, so readMemberRules can reject them.
// For example, "a | b|" gives "a", "b" and "". A text without a bar gives one element.
std::vector<std::string> alternatives(std::string_view s) {
    std::vector<std::string> out;
    for (std::size_t from = 0;;) {
        std::size_t bar = s.find('|', from);
        // On the last piece bar is npos, and substr with npos as the length takes the rest of the
        // text.
        out.push_back(trimmed(s.substr(from, bar == std::string_view::npos ? bar : bar - from)));
        if (bar == std::string_view::npos) return out;
        from = bar + 1;
    }
}

// One line of the members file: one of `anyOf` must be there, or, with
// `values`, the member `anyOf[0]` may only hold one of those texts.
struct MemberRule {
    // Dotted member names; a value rule holds exactly one.
    std::vector<std::string> anyOf;
    std::vector<std::string> values;
};

// Reads one rule per line. Text after '#' is dropped and blank lines are skipped. "a|b" requires a
// or b, while "x = p|q" limits x to p or q. An empty alternative, or more than one name before
// '=', fails the whole file and quotes the line.
Result<std::vector<MemberRule>> readMemberRules(const std::string& path) {
    auto text = readAll(path);
    if (text.err) return {{}, text.err};
    std::vector<MemberRule> rules;
    std::istringstream lines(text.value);
    for (std::string line; std::getline(lines, line);) {
        line = trimmed(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        MemberRule rule;
        std::size_t eq = line.find('=');
        rule.anyOf = alternatives(line.substr(0, eq));
        // Without '=', values stays empty and the line is a presence rule.
        if (eq != std::string::npos) rule.values = alternatives(line.substr(eq + 1));
        for (const auto* names : {&rule.anyOf, &rule.values}) {
            for (const std::string& name : *names) {
                if (name.empty()) return {{}, failure(path + ": an empty name in \"" + line + "\"")};
            }
        }
        if (!rule.values.empty() && rule.anyOf.size() != 1)
            return {{}, failure(path + ": one member before \"=\" in \"" + line + "\"")};
        rules.push_back(std::move(rule));
    }
    return {std::move(rules), {}};
}

// A member by its dotted name, matched exactly as Codex matches it; null
// counts as absent.
const JsonValue* dotted(const JsonValue& object, std::string_view name) {
    const JsonValue* at = &object;
    // Each pass resolves one dot-separated segment. A missing segment or a non-object sets at to
    // null, which ends the loop early. For "a.b" on {"a":{"b":1}} the first pass finds a and the
    // second finds b. When a name repeats in one object, the later member wins, because the inner
    // loop keeps the last match.
    for (std::size_t from = 0; at;) {
        std::size_t dot = name.find('.', from);
        std::string_view part = name.substr(from, dot == std::string_view::npos ? dot : dot - from);
        const JsonValue* next = nullptr;
        if (at->isObject()) {
            for (const auto& [n, v] : at->members)
                if (n == part) next = &v;
        }
        at = next;
        if (dot == std::string_view::npos) break;
        from = dot + 1;
    }
    // A JSON null at the end counts as absent, so null never satisfies a presence rule and skips a
    // value rule.
    return at && !at->isNull() ? at : nullptr;
}

// A presence rule needs at least one alternative present. A value rule passes when its member is
// absent; otherwise the member must be a string equal to one listed value. The first broken rule
// returns, with the model's slug in the message, so later rules go unreported.
Error checkMembers(const JsonValue& model, const std::vector<MemberRule>& rules, const std::string& where) {
    const JsonValue* slug = dotted(model, "slug");
    const std::string which = where + ": model " + (slug && slug->isString() ? slug->text : "without a slug");
    for (const MemberRule& rule : rules) {
        if (rule.values.empty()) {
            bool present = false;
            for (const std::string& name : rule.anyOf)
                present = present || dotted(model, name);
            if (!present) {
                std::string names;
                for (const std::string& name : rule.anyOf)
                    names += (names.empty() ? "\"" : " or \"") + name + "\"";
                return failure(which + " lacks " + names + ", which Codex requires");
            }
            continue;
        }
        const JsonValue* value = dotted(model, rule.anyOf.front());
        // Requiring the member at all is left to presence rules; a value rule alone only limits
        // what it may hold.
        if (!value) continue;
        bool known = false;
        std::string accepted;
        for (const std::string& v : rule.values) {
            // Only strings can match, so a JSON number 1 does not satisfy the listed value "1".
            known = known || (value->isString() && value->text == v);
            accepted += (accepted.empty() ? "" : ", ") + v;
        }
        if (!known)
            return failure(which + ": \"" + rule.anyOf.front() + "\" must be one of " + accepted +
                           " for Codex");
    }
    return {};
}

// Every model of a Codex catalogue: its own members first, then the shared
// defaults it does not override, then the base instructions; each must then
// carry what Codex requires.
Result<JsonValue> expandCatalog(const JsonValue& source, const std::string& instructions,
                                const std::vector<MemberRule>& rules, const std::string& where) {
    const JsonValue* models = member(source, "models");
    if (!models || !models->isArray() || models->items.empty())
        return {{}, failure(where + ": \"models\" must be a non-empty list")};
    const JsonValue* defaults = member(source, "defaults");
    if (defaults && !defaults->isObject()) return {{}, failure(where + ": \"defaults\" must be an object")};
    JsonValue list = JsonValue::makeArray();
    for (const JsonValue& model : models->items) {
        if (!model.isObject()) return {{}, failure(where + ": every model must be an object")};
        // The copy leaves the source untouched. The model's own members win, because a default is
        // added only under a name the model lacks.
        JsonValue out = model;
        if (defaults) {
            for (const auto& [name, value] : defaults->members) {
                if (!jsonMember(out, name)) out.add(name, value);
            }
        }
        // This runs after defaults, so a base_instructions from defaults is also kept. An empty
        // instructions text adds nothing.
        if (!jsonMember(out, "base_instructions") && !instructions.empty())
            out.add("base_instructions", JsonValue::makeString(instructions));
        // Rules are checked on the merged model, so one default can meet a requirement for every
        // model.
        if (Error err = checkMembers(out, rules, where)) return {{}, err};
        list.items.push_back(std::move(out));
    }
    // The result's only member is "models", and buildCatalogue reads it by position as
    // members.front().
    JsonValue catalog = JsonValue::makeObject();
    catalog.add("models", std::move(list));
    return {std::move(catalog), {}};
}

// Copies text and inserts the URL at each marker, then fails unless the count is exactly one, so a
// template with none or two is refused. The search resumes in text after the marker, never in the
// inserted URL, so a URL that contains the marker is not expanded again.
Result<std::string> renderTemplate(const std::string& text, const std::string& apiBaseUrl,
                                   const std::string& where) {
    static const std::string marker = "{{API_BASE_URL}}";
    std::string out;
    std::size_t count = 0, from = 0;
    for (std::size_t at; (at = text.find(marker, from)) != std::string::npos; from = at + marker.size()) {
        out.append(text, from, at - from);
        out += apiBaseUrl;
        ++count;
    }
    out.append(text, from, std::string::npos);
    if (count != 1) return {{}, failure(where + ": " + marker + " must occur exactly once")};
    return {std::move(out), {}};
}

bool urlUsable(const std::string& url) {
    if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return false;
    if (!url.empty() && url.back() == '/') return false;
    for (unsigned char c : url) {
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == ' ') return false;
    }
    return true;
}

// Little-endian, as zip fields are: put16(s, 0x1234) appends 0x34 and then 0x12, and put32 writes
// its low half first.
void put16(std::string& s, unsigned v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& s, unsigned long v) {
    put16(s, static_cast<unsigned>(v & 0xffff));
    put16(s, static_cast<unsigned>((v >> 16) & 0xffff));
}

}  // namespace

Result<std::string> readAll(const std::string& path) {
    // Binary mode keeps bytes such as CRLF unchanged. bad() after the copy catches a read error
    // partway through the file.
    std::ifstream in(path, std::ios::binary);
    if (!in) return {{}, failure("cannot read " + path)};
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return {{}, failure("cannot read " + path)};
    return {s.str(), {}};
}

// The random suffix keeps concurrent writers off one temporary file. Flushing before the stream
// check makes a late write error show up here. On the same file system, rename replaces the target
// in one step, so readers see the old content or the new. If the folder could not be made, the
// error surfaces as a failure to open the temporary file.
Error writeAll(const std::string& path, std::string_view bytes) {
    std::error_code ec;
    std::string parent = parentPath(path);
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    std::string temp = path + "." + hexLower(randomBytes(6)) + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) {
            std::filesystem::remove(temp, ec);
            return failure("cannot write " + path);
        }
    }
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        return failure("cannot write " + path);
    }
    return {};
}

// Trailing CR and LF are dropped; any other stray character makes the hex invalid. The decoded
// seed must be exactly kEd25519KeyBytes long.
Result<std::string> readSeed(const std::string& path) {
    auto text = readAll(path);
    if (text.err) return text;
    std::string hex = text.value;
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r'))
        hex.pop_back();
    auto seed = fromHex(hex);
    if (!seed || seed->size() != kEd25519KeyBytes) return {{}, failure(path + " is not a signing key file")};
    return {*seed, {}};
}

Error generateKey(const std::string& path, bool keepExisting) {
    // With keepExisting the file is checked through readSeed, so a damaged key fails here rather
    // than being kept.
    if (std::filesystem::exists(path)) {
        if (!keepExisting) return failure(path + " already exists; a signing key is never replaced");
        return readSeed(path).err;
    }
    std::error_code ec;
    std::string parent = parentPath(path);
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    // Written complete under a private name, then linked into place, so that a
    // build running beside us sees either no key or the whole key.
    std::string temp = path + "." + hexLower(randomBytes(6)) + ".tmp";
    if (Error e = createPrivate(temp, hexLower(randomBytes(kEd25519KeyBytes)) + "\n")) return e;
    // Unlike rename, a hard link fails when path already exists, so a key that another build
    // created meanwhile is never overwritten.
    std::filesystem::create_hard_link(temp, path, ec);
    std::error_code ignored;
    // The temporary name is removed whether or not the link worked; after a successful link the
    // key stays reachable through path.
    std::filesystem::remove(temp, ignored);
    if (ec) {
        if (keepExisting && std::filesystem::exists(path)) return readSeed(path).err;  // another build won
        return failure("cannot create " + path + ": " + ec.message());
    }
    return {};
}

Result<std::string> buildCatalogue(const std::string& sourceDir, const std::string& apiBaseUrl) {
    // The URL is checked first, so a bad address fails before any source file is read.
    if (!urlUsable(apiBaseUrl))
        return {{},
                failure("the API base URL must be http(s)://host[:port][/path] without a trailing slash, "
                        "quotes, backslashes or spaces")};
    auto index = readJson(joinPath(sourceDir, "profiles.json"));
    if (index.err) return {{}, index.err};
    if (!index.value.isArray()) return {{}, failure("profiles.json must be a list of profiles")};
    std::string instructions;
    // instructions.md is optional: if it cannot be read, instructions stays empty and
    // expandCatalog adds no base_instructions.
    if (auto text = readAll(joinPath(sourceDir, "instructions.md")); !text.err) instructions = text.value;
    auto rules = readMemberRules(joinPath(sourceDir, "codex-model-members.txt"));
    if (rules.err) return {{}, rules.err};

    JsonValue out = JsonValue::makeArray();
    for (const JsonValue& entry : index.value.items) {
        auto id = textMember(entry, "id", "profiles.json");
        if (id.err) return {{}, id.err};
        const std::string where = "profile " + id.value;
        auto label = textMember(entry, "label", where);
        auto def = textMember(entry, "default", where);
        auto templateFile = textMember(entry, "template", where);
        // All three members are read before any error is checked, so the first failure in the
        // order label, default, template is the one reported.
        for (auto* r : {&label, &def, &templateFile}) {
            if (r->err) return {{}, r->err};
        }
        auto templateText = readAll(joinPath(sourceDir, templateFile.value));
        if (templateText.err) return {{}, templateText.err};
        auto rendered = renderTemplate(templateText.value, apiBaseUrl, templateFile.value);
        if (rendered.err) return {{}, rendered.err};

        JsonValue profile = JsonValue::makeObject();
        profile.add("id", JsonValue::makeString(id.value));
        profile.add("label", JsonValue::makeString(label.value));
        profile.add("default", JsonValue::makeString(def.value));
        profile.add("template", JsonValue::makeString(rendered.value));

        JsonValue models = JsonValue::makeArray();
        if (const JsonValue* catalogFile = member(entry, "catalog")) {
            if (!catalogFile->isString()) return {{}, failure(where + ": \"catalog\" must be a file name")};
            auto source = readJson(joinPath(sourceDir, catalogFile->text));
            if (source.err) return {{}, source.err};
            auto catalog = expandCatalog(source.value, instructions, rules.value, catalogFile->text);
            if (catalog.err) return {{}, catalog.err};
            // The expanded models list gives one summary row per model, and each model must carry
            // slug and display_name as texts.
            for (const JsonValue& m : catalog.value.members.front().second.items) {
                JsonValue row = JsonValue::makeObject();
                for (const char* name : {"slug", "display_name"}) {
                    const JsonValue* v = jsonMember(m, name);
                    if (!v || !v->isString())
                        return {{},
                                failure(catalogFile->text + ": every model needs \"" + name + "\" as text")};
                    row.add(name, *v);
                }
                models.items.push_back(std::move(row));
            }
            // The whole expanded catalogue is embedded as a JSON text string, not as a nested
            // object.
            profile.add("catalog", JsonValue::makeString(writeJson(catalog.value)));
        }
        // A family may list its models itself (and must when it has no catalogue).
        if (const JsonValue* listed = member(entry, "models")) models = *listed;
        profile.add("models", std::move(models));
        out.items.push_back(std::move(profile));
    }

    // An empty compression result counts as failure, and only bytes that validateProfiles accepts
    // are returned.
    std::string gz = gzipCompress(writeJson(out));
    if (gz.empty()) return {{}, failure("compression failed")};
    if (auto check = validateProfiles(gz); check.err)
        return {{}, Error::wrap("the catalogue does not validate", check.err)};
    return {std::move(gz), {}};
}

// For each entry, a local header and the data go to body and a matching central directory record
// goes to directory. The end record follows body and directory; its directory offset is
// body.size(), because the directory is placed right after the data. Stored data, no extra fields
// and a fixed time make the output depend only on the names and bytes in order. Sizes and offsets
// are 32-bit fields and counts are 16-bit.
std::string storedZip(const std::vector<ZipEntry>& entries) {
    constexpr unsigned kDosTime = 0, kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01 00:00
    std::string body, directory;
    for (const ZipEntry& e : entries) {
        // zlib's CRC-32, started from 0, over the uncompressed bytes.
        auto crc =
            crc32(0L, reinterpret_cast<const Bytef*>(e.bytes.data()), static_cast<uInt>(e.bytes.size()));
        // Where this entry's local header begins; the central record points back to it.
        auto offset = static_cast<unsigned long>(body.size());
        auto size = static_cast<unsigned long>(e.bytes.size());
        // Local file header signature.
        put32(body, 0x04034b50);
        put16(body, 20);  // version needed
        put16(body, 0);   // flags
        put16(body, 0);   // stored
        put16(body, kDosTime);
        put16(body, kDosDate);
        put32(body, crc);
        // Compressed and uncompressed sizes are equal because the data is stored.
        put32(body, size);
        put32(body, size);
        put16(body, static_cast<unsigned>(e.name.size()));
        put16(body, 0);
        body += e.name;
        body += e.bytes;

        // Central directory file header signature, followed by the same version, flags, method,
        // time, CRC and sizes as the local header.
        put32(directory, 0x02014b50);
        put16(directory, 20);  // made by: MS-DOS
        put16(directory, 20);
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, kDosTime);
        put16(directory, kDosDate);
        put32(directory, crc);
        put32(directory, size);
        put32(directory, size);
        put16(directory, static_cast<unsigned>(e.name.size()));
        put16(directory, 0);  // extra
        put16(directory, 0);  // comment
        put16(directory, 0);  // disk
        put16(directory, 0);  // internal attributes
        put32(directory, 0);  // external attributes
        // Offset of the local header recorded above.
        put32(directory, offset);
        directory += e.name;
    }
    std::string out = body + directory;
    // End of central directory: both disk numbers are 0, the entry count appears twice (this disk
    // and the total), and the comment length is 0.
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<unsigned>(entries.size()));
    put16(out, static_cast<unsigned>(entries.size()));
    put32(out, static_cast<unsigned long>(directory.size()));
    put32(out, static_cast<unsigned long>(body.size()));
    put16(out, 0);
    return out;
}

}  // namespace kestrive::tool
