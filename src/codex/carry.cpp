#include "codex/carry.h"

#include "platform/toml.h"

#include <algorithm>

#include "codex/change_record.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/toml_write.h"

namespace kestrive {
namespace {

std::optional<toml::table> parseCapped(std::string_view text) {
    if (text.size() > kCarryMaxBytes) return std::nullopt;
    toml::parse_result parsed = parseToml(text);
    if (!parsed) return std::nullopt;
    return std::move(parsed).table();
}

// Copies a node of any type into a table under `key`.
void put(toml::table& into, std::string_view key, const toml::node& value) {
    value.visit([&](const auto& v) { into.insert_or_assign(key, v); });
}

toml::table allowListed(const toml::table& existing) {
    toml::table out;
    for (std::string_view key : kCodexCarriedKeys)
        if (const toml::node* v = existing.get(key)) put(out, key, *v);
    return out;
}

bool sameNode(const toml::node& a, const toml::node& b) {
    return a.visit([&](const auto& x) {
        const auto* y = b.as<std::decay_t<decltype(x)>>();
        return y && x == *y;
    });
}

// Removes from `mine` what `theirs` sets to the same value. A table emptied so
// held only what `theirs` wrote; one empty from the start is the customer's.
void withoutTemplateValues(toml::table& mine, const toml::table& theirs) {
    for (auto it = mine.begin(); it != mine.end();) {
        const toml::node* t = theirs.get(it->first.str());
        toml::table* sub = it->second.as_table();
        bool drop = false;
        if (t && sub && t->is_table()) {
            const bool empty = sub->empty();
            withoutTemplateValues(*sub, *t->as_table());
            drop = sub->empty() && !empty;
        } else {
            drop = t && sameNode(it->second, *t);
        }
        it = drop ? mine.erase(it) : std::next(it);
    }
}

// The allow-listed settings of a parsed file, without those of the template in force.
toml::table customersOwn(const toml::table& existing, std::string_view inForce) {
    toml::table out = allowListed(existing);
    if (inForce.empty()) return out;
    if (std::optional<toml::table> theirs = parseCapped(inForce)) withoutTemplateValues(out, *theirs);
    return out;
}

// How much of a table the template also defines may be kept. TOML cannot
// reopen a table that the template's text already opened with a header, so
// its own values may not be expressible after the template; sub-tables are.
enum class Shared { everything, subTablesOnly, nothing };

// Removes from `mine` what `theirs` sets: the template wins key by key.
void subtract(toml::table& mine, const toml::table& theirs, Shared shared) {
    for (auto it = mine.begin(); it != mine.end();) {
        const toml::node* t = theirs.get(it->first.str());
        toml::table* sub = it->second.as_table();
        if (!t) {
            ++it;
        } else if (sub && t->is_table() && shared != Shared::nothing) {
            // Kept in part, so never as one inline table.
            sub->is_inline(false);
            subtract(*sub, *t->as_table(), shared);
            if (shared == Shared::subTablesOnly) {
                for (auto v = sub->begin(); v != sub->end();)
                    v = tomlSection(v->second) ? std::next(v) : sub->erase(v);
            }
            it = sub->empty() ? mine.erase(it) : std::next(it);
        } else {
            it = mine.erase(it);
        }
    }
}

// `base` with `extra` added, key by key inside tables both hold.
void mergeInto(toml::table& base, const toml::table& extra) {
    for (const auto& [key, value] : extra) {
        toml::node* b = base.get(key.str());
        if (b && b->is_table() && value.is_table())
            mergeInto(*b->as_table(), *value.as_table());
        else
            put(base, key.str(), value);
    }
}

std::string format(const toml::table& t) {
    std::string text = writeToml(t);
    if (!text.empty() && text.back() != '\n') text += '\n';
    return text;
}

// The template's text with `kept` around it: the lines of top-level values
// before it (after a byte order mark), the tables after it.
std::string surround(std::string_view rendered, const toml::table& kept) {
    toml::table before, after;
    for (const auto& [key, value] : kept)
        put(tomlSection(value) ? after : before, key.str(), value);
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    std::size_t bom = rendered.substr(0, kBom.size()) == kBom ? kBom.size() : 0;
    std::string text(rendered.substr(0, bom));
    if (!before.empty()) text += format(before) + (rendered.empty() ? "" : "\n");
    text += rendered.substr(bom);
    if (!after.empty()) {
        if (!text.empty() && text.back() != '\n') text += '\n';
        text += "\n" + format(after);
    }
    return text;
}

}  // namespace

CarriedConfig carryCodexConfig(std::string_view rendered, const std::optional<std::string>& existing,
                               std::string_view inForce) {
    CarriedConfig out{std::string(rendered), false};
    if (!existing) return out;
    std::optional<toml::table> old = parseCapped(*existing);
    std::optional<toml::table> fresh = parseCapped(rendered);
    if (!old || !fresh) {
        out.notKept = true;
        return out;
    }
    const toml::table wanted = customersOwn(*old, inForce);
    for (Shared shared : {Shared::everything, Shared::subTablesOnly, Shared::nothing}) {
        toml::table kept = wanted;
        subtract(kept, *fresh, shared);
        if (kept.empty()) return out;
        std::string text = surround(rendered, kept);
        // Written back, the kept settings must mean what they meant, and the
        // template's settings must stand as they were.
        toml::table meant = *fresh;
        mergeInto(meant, kept);
        std::optional<toml::table> reread = parseCapped(text);
        if (reread && *reread == meant) {
            out.text = std::move(text);
            return out;
        }
    }
    out.notKept = true;
    return out;
}

CarriedConfig codexCarriedOnly(std::string_view existing, std::string_view inForce) {
    CarriedConfig out;
    std::optional<toml::table> old = parseCapped(existing);
    if (!old) {
        out.notKept = true;
        return out;
    }
    toml::table kept = customersOwn(*old, inForce);
    std::string text = surround("", kept);
    std::optional<toml::table> reread = parseCapped(text);
    if (!reread || *reread != kept)
        out.notKept = true;
    else
        out.text = std::move(text);
    return out;
}

std::string templateInForce(const std::string& folder, const std::vector<Profile>& catalogue) {
    // One record per change; years of switching fit.
    constexpr std::size_t kMaxBackupFolders = 100000;
    const std::string backups = joinPath(folder, kBackupFolder);
    Result<std::vector<std::string>> names = listFolder(backups, kMaxBackupFolders);
    if (names.err) return {};
    std::string newest, family;
    for (const std::string& name : names.value) {
        ReadResult read = regularRead(joinPath(joinPath(backups, name), kChangeRecordFile), kChangeRecordCap);
        if (read.err || !read.bytes) continue;
        Result<ChangeRecord> record = decodeChangeRecord(*read.bytes);
        if (record.err || record.value.note.operation != "switch") continue;
        // Record times sort as text; the folder name settles a tie.
        std::string order = record.value.time + "\n" + name;
        if (order > newest) {
            newest = std::move(order);
            family = record.value.note.detail;
        }
    }
    auto profile =
        std::find_if(catalogue.begin(), catalogue.end(), [&](const Profile& p) { return p.ID == family; });
    return family.empty() || profile == catalogue.end() ? std::string() : profile->Template;
}

SwitchCarry carryIntoSwitch(const std::string& folder, FileMap& files,
                            const std::vector<Profile>& catalogue) {
    SwitchCarry out;
    auto config = files.find(kCodexConfigFile);
    if (config == files.end()) return out;
    ReadResult existing = regularRead(joinPath(folder, kCodexConfigFile), kConfigFileMaxBytes);
    if (existing.err) {
        out.err = existing.err;
        return out;
    }
    CarriedConfig carried =
        carryCodexConfig(config->second, existing.bytes, templateInForce(folder, catalogue));
    config->second = std::move(carried.text);
    out.notKept = carried.notKept;
    out.expected[kCodexConfigFile] = std::move(existing.bytes);
    return out;
}

}  // namespace kestrive
