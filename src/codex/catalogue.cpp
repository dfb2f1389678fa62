#include "codex/catalogue.h"

#include "platform/toml.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>

#include "codex/catalog_scan.h"
#include "keystore/state.h"
#include "platform/gzip.h"
#include "platform/json.h"
#include "platform/json_decode.h"

namespace kestrive {

namespace {

Error fail(const char* code) {
    return Error::code(code);
}

bool decodeModel(const JsonValue& v, Model& m) {
    return decodeMembers(v, [&](std::string_view name, const JsonValue& value) {
        if (jsonNameEquals(name, "slug")) return decodeText(value, m.Slug);
        if (jsonNameEquals(name, "display_name")) return decodeText(value, m.DisplayName);
        return true;
    });
}

bool decodeModels(const JsonValue& v, std::vector<Model>& out) {
    if (v.isNull()) {
        out.clear();
        return true;
    }
    if (!v.isArray()) return false;
    out.assign(v.items.size(), Model{});
    for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (!decodeModel(v.items[i], out[i])) return false;
    }
    return true;
}

// Takes the catalogue text out of the tree: it is most of the document.
bool decodeProfile(JsonValue& v, Profile& p) {
    return decodeMembersTaking(v, [&](std::string_view name, JsonValue& value) {
        auto is = [&](const char* member) { return jsonNameEquals(name, member); };
        if (is("id")) return decodeText(value, p.ID);
        if (is("label")) return decodeText(value, p.Label);
        if (is("default")) return decodeText(value, p.Default);
        if (is("template")) return decodeText(value, p.Template);
        if (is("models")) return decodeModels(value, p.Models);
        if (is("catalog")) {
            if (value.isNull()) {
                p.Catalog.reset();
                return true;
            }
            if (!value.isString()) return false;
            p.Catalog = std::move(value.text);
            return true;
        }
        return true;
    });
}

bool slugValid(std::string_view s) {
    if (s.empty() || s.size() > kSlugMaxBytes) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '/' || c == '-';
    });
}

std::optional<toml::table> tomlTable(std::string_view text) {
    toml::parse_result parsed = parseToml(text);
    if (!parsed) return std::nullopt;
    return std::move(parsed).table();
}

std::optional<std::string> topString(const toml::table& t, std::string_view key) {
    const toml::node* n = t.get(key);
    if (!n || !n->is_string()) return std::nullopt;
    return n->as_string()->get();
}

Error checkProfile(const Profile& p, std::unordered_set<std::string>& seenIds) {
    if (std::find(std::begin(kFamilies), std::end(kFamilies), p.ID) == std::end(kFamilies) ||
        !seenIds.insert(p.ID).second)
        return fail("UPDATE_DATA");
    if (p.Label.empty() || p.Label.size() > kLabelMaxBytes) return fail("UPDATE_DATA");
    if (p.Template.size() > kTemplateMaxBytes) return fail("UPDATE_DATA");
    if (p.Models.empty() || p.Models.size() > kModelsMax) return fail("UPDATE_DATA");

    auto table = tomlTable(p.Template);
    if (!table) return fail("UPDATE_TOML");

    std::unordered_set<std::string_view> slugs;
    for (const Model& m : p.Models) {
        if (!slugValid(m.Slug) || !slugs.insert(m.Slug).second) return fail("UPDATE_MODEL");
    }
    if (!slugs.count(p.Default)) return fail("UPDATE_MODEL");

    auto model = topString(*table, "model");
    if (p.ID == "default") {
        if (p.Catalog || table->contains("model_catalog_json") || model != p.Default)
            return fail("UPDATE_MODEL");
        return {};
    }
    if (!p.Catalog || model != "__QV_MODEL__" ||
        topString(*table, "model_catalog_json") != "__QV_CATALOG_PATH__")
        return fail("UPDATE_MODEL");
    CatalogScan described = scanCatalog(*p.Catalog);
    if (described.status != CatalogScan::Status::ok) return fail("UPDATE_CATALOG");
    std::unordered_set<std::string_view> inCatalog(described.slugs.begin(), described.slugs.end());
    for (const Model& m : p.Models) {
        if (!inCatalog.count(m.Slug)) return fail("UPDATE_CATALOG");
    }
    return {};
}

}  // namespace

Result<std::vector<Profile>> validateProfiles(std::string_view gz) {
    auto json = gunzip(gz, kCatalogueMaxBytes);
    if (json.err) return {{}, fail("UPDATE_DATA")};
    auto parsed = parseJson(json.value);
    if (parsed.err) return {{}, fail("UPDATE_DATA")};
    JsonValue& root = parsed.value;
    if (!root.isArray() || root.items.size() != std::size(kFamilies)) return {{}, fail("UPDATE_DATA")};
    std::vector<Profile> profiles(root.items.size());
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        if (!decodeProfile(root.items[i], profiles[i])) return {{}, fail("UPDATE_DATA")};
    }

    std::unordered_set<std::string> seenIds;
    for (const Profile& p : profiles) {
        if (Error e = checkProfile(p, seenIds)) return {{}, e};
    }
    std::vector<Profile> ordered;
    ordered.reserve(profiles.size());
    for (std::string_view id : kFamilies) {
        auto it =
            std::find_if(profiles.begin(), profiles.end(), [&](const Profile& p) { return p.ID == id; });
        ordered.push_back(std::move(*it));
    }
    return {std::move(ordered), {}};
}

}  // namespace kestrive
