#include "claude/carry.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "codex/carry.h"
#include "platform/json.h"

namespace kestrive {
namespace {

// The members kept, each with the type Claude Code reads it as.
enum class Kind { object, string, boolean, number };
constexpr std::pair<std::string_view, Kind> kCarriedMembers[] = {
    {"permissions", Kind::object},
    {"hooks", Kind::object},
    {"statusLine", Kind::object},
    {"enabledPlugins", Kind::object},
    {"outputStyle", Kind::string},
    {"includeCoAuthoredBy", Kind::boolean},
    {"cleanupPeriodDays", Kind::number},
    {"spinnerTipsEnabled", Kind::boolean},
    {"alwaysThinkingEnabled", Kind::boolean},
};

bool isKind(const JsonValue& v, Kind kind) {
    switch (kind) {
        case Kind::object:
            return v.isObject();
        case Kind::string:
            return v.isString();
        case Kind::boolean:
            return v.type == JsonValue::Type::boolean;
        case Kind::number:
            return v.isNumber();
    }
    return false;
}

// Claude Code's own variables and the cloud providers' choose the model, the
// endpoint, the provider or the credentials, and new ones come with every
// release: whole families go. Windows matches environment names without regard
// to case, so the families do too.
constexpr std::string_view kRequestEnvFamilies[] = {"ANTHROPIC_", "CLAUDE_CODE_", "AWS_",
                                                    "AZURE_",     "CLOUD_ML_",    "VERTEX_",
                                                    "GOOGLE_",    "GCLOUD_",      "CLOUDSDK_"};
// Of those, the ones known to act only on this machine.
constexpr std::string_view kLocalEnv[] = {"CLAUDE_CODE_GIT_BASH_PATH", "CLAUDE_CODE_SHELL",
                                          "CLAUDE_CODE_SHELL_PREFIX", "CLAUDE_CODE_DISABLE_TERMINAL_TITLE",
                                          "CLAUDE_CODE_IDE_SKIP_AUTO_INSTALL"};

char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return upper(x) == upper(y); });
}

bool decidesRequests(std::string_view name) {
    auto named = [&](std::string_view n) { return sameName(name, n); };
    if (std::any_of(std::begin(kLocalEnv), std::end(kLocalEnv), named)) return false;
    return std::any_of(
        std::begin(kRequestEnvFamilies), std::end(kRequestEnvFamilies),
        [&](std::string_view p) { return name.size() >= p.size() && sameName(name.substr(0, p.size()), p); });
}

// The members Claude Code sees: JSON.parse keeps the last of repeated names.
std::vector<bool> lastOfTheirName(const JsonValue& object) {
    std::map<std::string_view, std::size_t> last;
    for (std::size_t i = 0; i < object.members.size(); ++i)
        last[object.members[i].first] = i;
    std::vector<bool> out(object.members.size(), false);
    for (const auto& [name, index] : last)
        out[index] = true;
    return out;
}

bool onlyWhiteSpace(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// A name as a note may show it: a plain variable or member name, else nothing.
bool showable(std::string_view name) {
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '.' || c == '-';
    });
}

std::string listed(const std::vector<std::string>& names) {
    constexpr std::size_t kShown = 5;
    std::string out;
    std::size_t shown = 0, hidden = 0;
    for (const std::string& name : names) {
        if (shown == kShown || !showable(name)) {
            ++hidden;
            continue;
        }
        if (shown++) out += "、";
        out += name;
    }
    if (hidden) out += (shown ? " 等 " : "") + std::to_string(names.size()) + " 项";
    return out;
}

}  // namespace

CarriedSettings carryClaudeSettings(std::string_view generated, const std::optional<std::string>& existing) {
    CarriedSettings out{std::string(generated), false, {}, {}};
    if (!existing || onlyWhiteSpace(*existing)) return out;
    // A file past the cap is not parsed: it is kept out like one that does not parse.
    const bool withinCap = existing->size() <= kClaudeCarryMaxBytes;
    // Read as Claude Code reads it (JSON.parse takes 1e400 for Infinity).
    Result<JsonValue> old =
        withinCap ? parseJson(*existing, JsonRead{.overflowToInfinity = true}) : Result<JsonValue>{};
    Result<JsonValue> fresh = parseJson(generated);
    if (!withinCap || old.err || !old.value.isObject() || fresh.err || !fresh.value.isObject()) {
        out.notKept = !fresh.err;
        return out;
    }

    JsonValue merged = std::move(fresh.value);
    bool kept = false;
    const std::vector<bool> seen = lastOfTheirName(old.value);
    for (std::size_t i = 0; i < old.value.members.size(); ++i) {
        const std::string& name = old.value.members[i].first;
        const JsonValue& value = old.value.members[i].second;
        if (!seen[i]) continue;
        if (name == "env") {
            JsonValue* env = nullptr;
            for (auto& m : merged.members)
                if (m.first == "env" && m.second.isObject()) env = &m.second;
            if (!env) continue;
            if (!value.isObject()) {
                out.wrongType.push_back(name);
                continue;
            }
            const std::size_t generatedCount = env->members.size();
            for (const JsonMember& entry : value.members) {
                auto generatedEnd = env->members.begin() + static_cast<std::ptrdiff_t>(generatedCount);
                bool ours = std::any_of(env->members.begin(), generatedEnd,
                                        [&](const JsonMember& m) { return sameName(m.first, entry.first); });
                if (ours) continue;
                if (decidesRequests(entry.first)) {
                    out.requestEnv.push_back(entry.first);
                } else if (!entry.second.isString()) {
                    out.wrongType.push_back("env." + entry.first);
                } else {
                    env->add(entry.first, entry.second);
                    kept = true;
                }
            }
            continue;
        }
        auto member = std::find_if(std::begin(kCarriedMembers), std::end(kCarriedMembers),
                                   [&](const auto& m) { return m.first == name; });
        if (member == std::end(kCarriedMembers)) continue;
        if (!isKind(value, member->second)) {
            out.wrongType.push_back(name);
            continue;
        }
        merged.add(name, value);
        kept = true;
    }
    if (kept)
        out.text =
            writeJson(merged, JsonStyle{.indent = true, .sortKeys = false, .infinityAsOverflow = true}) +
            "\n";
    return out;
}

std::string carriedSettingsNote(const CarriedSettings& carried) {
    if (carried.notKept) return kConfigNotKeptNote;
    std::string parts;
    if (!carried.wrongType.empty()) parts += "类型不符的设置 " + listed(carried.wrongType);
    if (!carried.requestEnv.empty())
        parts += (parts.empty() ? "" : "；") + std::string("决定请求去向或凭据的变量 ") +
                 listed(carried.requestEnv);
    if (parts.empty()) return {};
    return "（未保留原配置中" + parts + "，已备份。）";
}

}  // namespace kestrive
