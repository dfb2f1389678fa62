#include "claude/carry.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace kestrive {
namespace {

constexpr std::string_view kCarriedMembers[] = {
    "permissions",
    "hooks",
    "statusLine",
    "enabledPlugins",
    "outputStyle",
    "includeCoAuthoredBy",
    "cleanupPeriodDays",
    "spinnerTipsEnabled",
    "alwaysThinkingEnabled",
};

// Windows matches environment names without regard to case, so the prefixes do too.
constexpr std::string_view kRequestEnvPrefixes[] = {"ANTHROPIC_", "CLAUDE_CODE_USE_", "AWS_",
                                                    "CLOUD_ML_",  "VERTEX_",          "GOOGLE_"};

char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return upper(x) == upper(y); });
}

bool decidesRequests(std::string_view name) {
    return std::any_of(
        std::begin(kRequestEnvPrefixes), std::end(kRequestEnvPrefixes),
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

}  // namespace

CarriedSettings carryClaudeSettings(std::string_view generated, const std::optional<std::string>& existing) {
    CarriedSettings out{std::string(generated), false};
    if (!existing) return out;
    // A file past the cap is not parsed: it is kept out like one that does not parse.
    const bool withinCap = existing->size() <= kClaudeCarryMaxBytes;
    Result<JsonValue> old = withinCap ? parseJson(*existing) : Result<JsonValue>{};
    Result<JsonValue> fresh = parseJson(generated);
    if (!withinCap || old.err || !old.value.isObject() || fresh.err || !fresh.value.isObject()) {
        out.notKept = !fresh.err;
        return out;
    }

    JsonValue merged = std::move(fresh.value);
    bool kept = false;
    const std::vector<bool> seen = lastOfTheirName(old.value);
    for (std::size_t i = 0; i < old.value.members.size(); ++i) {
        const auto& [name, value] = old.value.members[i];
        if (!seen[i]) continue;
        if (name == "env") {
            if (!value.isObject()) continue;
            JsonValue* env = nullptr;
            for (auto& m : merged.members)
                if (m.first == "env" && m.second.isObject()) env = &m.second;
            if (!env) continue;
            const std::size_t generatedCount = env->members.size();
            for (const JsonMember& entry : value.members) {
                auto generatedEnd = env->members.begin() + static_cast<std::ptrdiff_t>(generatedCount);
                bool ours = std::any_of(env->members.begin(), generatedEnd,
                                        [&](const JsonMember& m) { return sameName(m.first, entry.first); });
                if (ours || decidesRequests(entry.first)) continue;
                env->add(entry.first, entry.second);
                kept = true;
            }
        } else if (std::find(std::begin(kCarriedMembers), std::end(kCarriedMembers), name) !=
                   std::end(kCarriedMembers)) {
            merged.add(name, value);
            kept = true;
        }
    }
    if (kept) out.text = writeJson(merged, JsonStyle{.indent = true, .sortKeys = false}) + "\n";
    return out;
}

}  // namespace kestrive
