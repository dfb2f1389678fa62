// The catalogue compiled into the program: it must validate, point every
// provider at the shop's API, render for every model into TOML that Codex can
// read, and describe each relay model with the members Codex requires.
#include "platform/toml.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assets/builtin.h"
#include "codex/catalogue.h"
#include "codex/render.h"
#include "kestrive/settings.h"

namespace kestrive {
namespace {

// A validation failure is recorded as non-fatal and the value is still returned, so a broken
// built-in catalogue fails each test that uses it without stopping the run.
std::vector<Profile> builtin() {
    auto got = validateProfiles(builtinProfilesGz());
    EXPECT_FALSE(got.err) << got.err.text();
    return got.value;
}

TEST(BuiltinCatalogue, ValidatesInFixedOrder) {
    auto profiles = builtin();
    // Exactly four profiles in this fixed order, each offering at least one model.
    ASSERT_EQ(profiles.size(), 4u);
    const char* order[] = {"default", "claude", "gemini", "grok"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(profiles[i].ID, order[i]);
        EXPECT_FALSE(profiles[i].Models.empty());
    }
}

TEST(BuiltinCatalogue, EveryModelRendersToCodexToml) {
#ifdef _WIN32
    // The folder has non-ASCII letters and a space, and the key has a quote, a backslash and <&>.
    // The TOML parses only if render escapes them.
    const std::string folder = "C:\\Users\\测试 user\\.codex";
#else
    const std::string folder = "/home/测试 user/.codex";
#endif
    const std::string key = "sk-\"quoted\\<&>";
    for (const Profile& p : builtin()) {
        // Every profile other than "default" is a relay. A relay gets kApiBaseUrl with "/v1"
        // appended, a bearer token in place of OpenAI auth, websockets off and a model catalogue.
        // The default family gets the bare kApiBaseUrl with requires_openai_auth = true.
        const bool relay = p.ID != "default";
        const std::string base = std::string(settings::kApiBaseUrl) + (relay ? "/v1" : "");
        // The default family renders only its own default model.
        std::vector<std::string> models;
        for (const Model& m : p.Models)
            models.push_back(m.Slug);
        if (!relay) models = {p.Default};
        for (const std::string& model : models) {
            auto files = render(model, key, folder, p);
            ASSERT_FALSE(files.err) << p.ID << " " << model << ": " << files.err.text();
            toml::parse_result parsed = toml::parse(files.value.at(kCodexConfigFile));
            ASSERT_TRUE(parsed) << p.ID << " " << model << ": " << parsed.error().description();
            const toml::table& t = parsed.table();
            EXPECT_EQ(t["model"].value<std::string>(), model);
            EXPECT_EQ(t["model_provider"].value<std::string>(), "Open");
            auto provider = t["model_providers"]["Open"];
            EXPECT_EQ(provider["base_url"].value<std::string>(), base) << p.ID;
            EXPECT_EQ(provider["wire_api"].value<std::string>(), "responses");
            EXPECT_EQ(provider["requires_openai_auth"].value<bool>(), !relay);
            if (relay) {
                EXPECT_EQ(provider["experimental_bearer_token"].value<std::string>(), key);
                EXPECT_EQ(provider["supports_websockets"].value<bool>(), false);
                // The config points Codex at catalogPath(folder), and the rendered catalogue file
                // is the profile's Catalog text byte for byte.
                EXPECT_EQ(t["model_catalog_json"].value<std::string>(), catalogPath(folder));
                EXPECT_EQ(files.value.at(kCodexCatalogFile), *p.Catalog);
            } else {
                // The default family also names the chosen model as review_model and sets the two
                // features shown.
                EXPECT_EQ(t["review_model"].value<std::string>(), model);
                EXPECT_EQ(t["features"]["goals"].value<bool>(), true);
                EXPECT_EQ(t["features"]["remote_plugin"].value<bool>(), false);
            }
        }
    }
}

// Members Codex cannot load a catalogue entry without, and their types.
TEST(BuiltinCatalogue, RelayModelsCarryCodexMetadata) {
    for (const Profile& p : builtin()) {
        // The default family has no catalogue and is skipped.
        if (!p.Catalog) continue;
        // nlohmann::json::parse throws on malformed text, which gtest reports as a failure of this
        // test.
        auto catalog = nlohmann::json::parse(*p.Catalog);
        ASSERT_TRUE(catalog["models"].is_array());
        for (const auto& m : catalog["models"]) {
            // The slug, or "" when it is absent, serves only to label failure messages.
            const std::string slug = m.value("slug", "");
            EXPECT_TRUE(m["display_name"].is_string()) << slug;
            EXPECT_TRUE(m["base_instructions"].is_string() &&
                        !m["base_instructions"].get<std::string>().empty())
                << slug;
            for (const char* b : {"supported_in_api", "support_verbosity", "supports_search_tool"})
                EXPECT_TRUE(m[b].is_boolean()) << slug << " " << b;
            EXPECT_TRUE(m["priority"].is_number_integer()) << slug;
            EXPECT_TRUE(m["context_window"].is_number_integer()) << slug;
            EXPECT_TRUE(m["supported_reasoning_levels"].is_array()) << slug;
            for (const auto& level : m["supported_reasoning_levels"])
                EXPECT_TRUE(level["effort"].is_string() && level["description"].is_string()) << slug;
            EXPECT_TRUE(m["experimental_supported_tools"].is_array()) << slug;
            EXPECT_TRUE(m["truncation_policy"]["mode"].is_string() &&
                        m["truncation_policy"]["limit"].is_number())
                << slug;
            EXPECT_EQ(m["shell_type"], "shell_command") << slug;
            EXPECT_TRUE(m["visibility"] == "list" || m["visibility"] == "hide") << slug;
            EXPECT_GE(m.size(), 25u) << slug;
        }
    }
}

}  // namespace
}  // namespace kestrive
