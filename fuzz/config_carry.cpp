// Carrying the customer's settings over on hostile existing files: the first
// byte picks config.toml (even) or settings.json (odd). Whatever the file
// holds, the merge never fails, and what decides where requests go and with
// which key is always the generated configuration's. What must be kept and
// what must go is written out here from the products' documentation, not
// taken from the code: a file the reader accepts is never "not kept", each
// customer setting the template leaves open comes through unchanged, and
// nothing the customer had vanishes from settings.json without the note
// naming it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// Codex settings that shape only the customer's machine.
constexpr std::string_view kMachineSettings[] = {
    "mcp_servers",
    "projects",
    "profiles",
    "approval_policy",
    "sandbox_mode",
    "sandbox_workspace_write",
    "windows",
    "notice",
    "windows_wsl_setup_acknowledged",
    "shell_environment_policy",
    "tui",
    "notify",
    "history",
    "file_opener",
    "hide_agent_reasoning",
    "show_raw_agent_reasoning",
};

bool machineSetting(std::string_view key) {
    return std::find(std::begin(kMachineSettings), std::end(kMachineSettings), key) !=
           std::end(kMachineSettings);
}

bool sameNode(const toml::node& a, const toml::node& b) {
    return a.visit([&](const auto& x) {
        const auto* y = b.as<std::decay_t<decltype(x)>>();
        return y && x == *y;
    });
}

void checkCodex(std::string_view existing) {
    toml::parse_result read = kestrive::parseToml(existing);
    kestrive::CarriedConfig out = kestrive::carryCodexConfig(kTemplate, std::string(existing));
    kestrive::CarriedConfig only = kestrive::codexCarriedOnly(existing);
    // A file the reader accepts is carried; one it refuses is not, and says so.
    if (out.notKept != !read || only.notKept != !read) __builtin_trap();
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
        if (!machineSetting(key.str()) && key != "model" && key != "model_provider" &&
            key != "model_catalog_json" && key != "model_providers")
            __builtin_trap();
    if (!read) return;

    // Each machine setting of the file (the template sets none) comes through
    // unchanged, in both forms, and the login form holds nothing else.
    toml::parse_result again = kestrive::parseToml(only.text);
    if (!again) __builtin_trap();
    std::size_t kept = 0;
    for (auto&& [key, value] : read.table()) {
        if (!machineSetting(key.str())) continue;
        ++kept;
        const toml::node* carried = t.get(key.str());
        const toml::node* left = again.table().get(key.str());
        if (!carried || !sameNode(*carried, value) || !left || !sameNode(*left, value)) __builtin_trap();
    }
    if (again.table().size() != kept) __builtin_trap();

    // Whatever is read can be written back with the same meaning.
    toml::parse_result back = kestrive::parseToml(kestrive::writeToml(read.table()));
    if (!back || !(back.table() == read.table())) __builtin_trap();
}

char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

bool startsWith(std::string_view name, std::string_view prefix) {
    if (name.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (upper(name[i]) != prefix[i]) return false;
    return true;
}

// Claude Code's own variables choose the model, the endpoint, the provider and
// the credentials; a few of them are documented to act on this machine only.
bool mayStay(std::string_view name) {
    if (!startsWith(name, "ANTHROPIC_") && !startsWith(name, "CLAUDE_CODE_")) return true;
    for (std::string_view local :
         {"CLAUDE_CODE_GIT_BASH_PATH", "CLAUDE_CODE_SHELL", "CLAUDE_CODE_SHELL_PREFIX",
          "CLAUDE_CODE_DISABLE_TERMINAL_TITLE", "CLAUDE_CODE_IDE_SKIP_AUTO_INSTALL"})
        if (name.size() == local.size() && startsWith(name, local)) return true;
    return false;
}

bool named(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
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
        if (!mayStay(env[i].first) || startsWith(env[i].first, "AWS_") ||
            startsWith(env[i].first, "AZURE_") || startsWith(env[i].first, "GOOGLE_") ||
            startsWith(env[i].first, "VERTEX_") || startsWith(env[i].first, "CLOUD_ML_") ||
            kestrive::jsonNameEquals(env[i].first, env[2].first))
            __builtin_trap();

    // Every variable of the customer's env is kept as it was, replaced by a
    // generated one, or named in the note.
    kestrive::Result<kestrive::JsonValue> old = kestrive::parseJson(existing);
    if (old.err || !old.value.isObject() || out.notKept) return;
    const kestrive::JsonValue* oldEnv = nullptr;
    for (const auto& m : old.value.members)
        if (m.first == "env") oldEnv = &m.second;  // the last one counts
    if (!oldEnv || !oldEnv->isObject()) return;
    for (const kestrive::JsonMember& entry : oldEnv->members) {
        const std::string& name = entry.first;
        const std::string value = kestrive::writeJson(entry.second);
        bool generatedName = false;
        for (std::size_t i = 0; i < 3; ++i)
            generatedName =
                generatedName || (name.size() == env[i].first.size() && startsWith(name, env[i].first));
        bool kept = std::any_of(env.begin() + 3, env.end(), [&](const kestrive::JsonMember& m) {
            return m.first == name && kestrive::writeJson(m.second) == value;
        });
        if (!generatedName && !kept && !named(out.requestEnv, name) && !named(out.wrongType, "env." + name))
            __builtin_trap();
    }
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
