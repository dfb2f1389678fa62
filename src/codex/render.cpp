#include "codex/render.h"

#include "platform/toml.h"

#include <algorithm>
#include <optional>

#include "keystore/state.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "platform/system.h"

namespace kestrive {
namespace {

// The parsed table's top-level string, if the text is TOML and the key holds a string.
struct ParsedConfig {
    bool ok = false;
    std::optional<std::string> model;
    std::optional<std::string> catalogPath;
};

ParsedConfig parseConfig(std::string_view text) {
    ParsedConfig out;
    toml::parse_result parsed = parseToml(text);
    if (!parsed) return out;
    out.ok = true;
    const toml::table& table = parsed.table();
    if (const auto* m = table.get_as<std::string>("model")) out.model = m->get();
    if (const auto* c = table.get_as<std::string>("model_catalog_json")) out.catalogPath = c->get();
    return out;
}

}  // namespace

Result<std::string> configDir() {
    std::string codexHome = getEnv("CODEX_HOME");
    // The profile folder must be known even when CODEX_HOME names the folder.
    Result<std::string> profile = userProfileFolder();
    if (profile.err) return {{}, profile.err};
    std::string folder = codexHome.empty() ? joinPath(profile.value, ".codex") : codexHome;
    if (folder.size() >= 2 && folder[0] == '~' && (folder[1] == '/' || folder[1] == '\\'))
        folder = joinPath(profile.value, std::string_view(folder).substr(2));
    if (!isAbsolutePath(folder)) return {{}, Error::code("CONFIG_PATH")};
    return {cleanPath(folder), {}};
}

std::string catalogPath(std::string_view folder) {
    std::string path = joinPath(folder, kCodexCatalogFile);
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

std::string fillTemplate(std::string_view text, const Placeholders& values) {
    struct Name {
        std::string_view token;  // with both quotes
        std::string_view value;
    };
    const Name names[] = {{"\"__QV_MODEL__\"", values.model},
                          {"\"__QV_KEY__\"", values.key},
                          {"\"__QV_CATALOG_PATH__\"", values.catalogPath}};
    // Left to right, never overlapping: after a replacement the scan goes on
    // behind the closing quote; a quote that starts no placeholder is copied.
    std::string out;
    out.reserve(text.size() + 64);
    std::size_t pos = 0;
    for (;;) {
        std::size_t quote = text.find("\"__", pos);
        if (quote == std::string_view::npos) break;
        const Name* hit = nullptr;
        for (const Name& n : names) {
            if (text.substr(quote, n.token.size()) == n.token) {
                hit = &n;
                break;
            }
        }
        if (!hit) {
            out.append(text.substr(pos, quote + 1 - pos));
            pos = quote + 1;
            continue;
        }
        out.append(text.substr(pos, quote - pos));
        out += jsonQuote(hit->value);
        pos = quote + hit->token.size();
    }
    out.append(text.substr(pos));
    return out;
}

Result<FileMap> render(std::string_view model, std::string_view key, const std::string& folder,
                       const Profile& profile) {
    if (!keyFormatValid(key) || !isAbsolutePath(folder)) return {{}, Error::code("CONFIG_INPUT")};
    bool listed = std::any_of(profile.Models.begin(), profile.Models.end(),
                              [&](const Model& m) { return m.Slug == model; });
    if (!listed) return {{}, Error::code("CONFIG_MODEL")};

    std::string catalog = catalogPath(folder);
    std::string config = fillTemplate(profile.Template, {model, key, catalog});

    // Prove the result before anything can be written from it.
    ParsedConfig parsed = parseConfig(config);
    if (!parsed.ok || !parsed.model || *parsed.model != model) return {{}, Error::code("CONFIG_TOML")};
    if (profile.Catalog && (!parsed.catalogPath || *parsed.catalogPath != catalog))
        return {{}, Error::code("CONFIG_CATALOG_PATH")};

    FileMap files;
    files[kCodexAuthFile] = "{\n  \"OPENAI_API_KEY\": " + jsonQuote(key) + "\n}\n";
    files[kCodexConfigFile] = std::move(config);
    if (profile.Catalog) files[kCodexCatalogFile] = *profile.Catalog;
    return {std::move(files), {}};
}

std::string tomlModel(std::string_view configText) {
    ParsedConfig parsed = parseConfig(configText);
    return parsed.model ? *parsed.model : std::string();
}

std::string currentCodexModel() {
    Result<std::string> folder = configDir();
    if (folder.err) return {};
    ReadResult config = regularRead(joinPath(folder.value, kCodexConfigFile), kConfigFileMaxBytes);
    if (config.err || !config.bytes) return {};
    return tomlModel(*config.bytes);
}

}  // namespace kestrive
