// Carrying the customer's settings over on hostile existing files: the first
// byte picks config.toml (even) or settings.json (odd). Whatever the file
// holds, the merge never fails, and what decides where requests go and with
// which key is always the generated configuration's; and any TOML that is read
// is written back with the same meaning.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/toml.h"

#include "claude/carry.h"
#include "claude/code.h"
#include "codex/carry.h"
#include "kestrive/settings.h"
#include "platform/json.h"
#include "platform/toml_write.h"

namespace {

const char kTemplate[] =
    "model_provider = \"Open\"\n"
    "model = \"vendor/model-1.5\"\n"
    "model_catalog_json = \"C:/Users/u/.codex/codex-models.json\"\n"
    "\n"
    "[model_providers.Open]\n"
    "base_url = \"http://relay/v1\"\n"
    "experimental_bearer_token = \"sk-relay\"\n";

bool codexKept(std::string_view key) {
    for (std::string_view k : kestrive::kCodexCarriedKeys)
        if (k == key) return true;
    return false;
}

void checkCodex(std::string_view existing) {
    kestrive::CarriedConfig out = kestrive::carryCodexConfig(kTemplate, std::string(existing));
    if (out.text.find(kTemplate) == std::string::npos) __builtin_trap();
    toml::parse_result parsed = kestrive::parseToml(out.text);
    if (!parsed) __builtin_trap();
    const toml::table& t = parsed.table();
    if (t["model"].value<std::string>() != "vendor/model-1.5" ||
        t["model_provider"].value<std::string>() != "Open" ||
        t["model_catalog_json"].value<std::string>() != "C:/Users/u/.codex/codex-models.json" ||
        t["model_providers"]["Open"]["base_url"].value<std::string>() != "http://relay/v1" ||
        t["model_providers"]["Open"]["experimental_bearer_token"].value<std::string>() != "sk-relay" ||
        t["model_providers"].as_table()->size() != 1 || t["model_providers"]["Open"].as_table()->size() != 2)
        __builtin_trap();
    for (auto&& [key, value] : t)
        if (!codexKept(key.str()) && key != "model" && key != "model_provider" &&
            key != "model_catalog_json" && key != "model_providers")
            __builtin_trap();

    // Whatever is read can be written back with the same meaning.
    if (toml::parse_result read = kestrive::parseToml(existing)) {
        toml::parse_result back = kestrive::parseToml(kestrive::writeToml(read.table()));
        if (!back || !(back.table() == read.table())) __builtin_trap();
    }

    std::string only = kestrive::codexCarriedOnly(existing);
    if (!only.empty()) {
        toml::parse_result again = kestrive::parseToml(only);
        if (!again) __builtin_trap();
        for (auto&& [key, value] : again.table())
            if (!codexKept(key.str())) __builtin_trap();
    }
}

bool startsWithRequestSetting(std::string_view name) {
    for (std::string_view p : {"ANTHROPIC_", "CLAUDE_CODE_USE_", "AWS_", "CLOUD_ML_", "VERTEX_", "GOOGLE_"}) {
        if (name.size() < p.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < p.size(); ++i) {
            char c = name[i];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
            same = same && c == p[i];
        }
        if (same) return true;
    }
    return false;
}

void checkClaude(std::string_view existing) {
    static const std::string generated = kestrive::claudeSettings("sk-relay").value;
    kestrive::CarriedSettings out = kestrive::carryClaudeSettings(generated, std::string(existing));
    kestrive::Result<kestrive::JsonValue> parsed = kestrive::parseJson(out.text);
    if (parsed.err || !parsed.value.isObject() || parsed.value.members.size() < 3) __builtin_trap();
    const auto& members = parsed.value.members;
    if (members[0].first != "$schema" || members[1].first != "effortLevel" || members[2].first != "env")
        __builtin_trap();
    int envs = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const std::string& name = members[i].first;
        if (name == "env") ++envs;
        bool generatedOnly = (name == "$schema" && i != 0) || (name == "effortLevel" && i != 1);
        if (name == "model" || name == "apiKeyHelper" || generatedOnly) __builtin_trap();
    }
    if (envs != 1) __builtin_trap();
    const auto& env = members[2].second.members;
    if (env.size() < 3 || env[0].first != "ANTHROPIC_AUTH_TOKEN" || env[0].second.text != "sk-relay" ||
        env[1].first != "ANTHROPIC_BASE_URL" || env[1].second.text != kestrive::settings::kApiBaseUrl)
        __builtin_trap();
    for (std::size_t i = 3; i < env.size(); ++i)
        if (startsWithRequestSetting(env[i].first) || kestrive::jsonNameEquals(env[i].first, env[2].first))
            __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view existing(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1)
        checkClaude(existing);
    else
        checkCodex(existing);
    return 0;
}
