// The customer's own settings in an existing Claude Code "settings.json" that
// the VS Code configuration keeps. Only members that shape the customer's own
// machine are kept, by name; the model, the endpoint, the provider and the
// credentials always come from the generated settings.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrive {

// Larger files are not parsed: they count as unreadable and are replaced whole
// (the backup keeps them).
inline constexpr std::size_t kClaudeCarryMaxBytes = 4u * 1024 * 1024;

struct CarriedSettings {
    std::string text;
    bool notKept = false;  // the existing file is not a JSON object: nothing of it kept
    // What of an allow-listed part was left out, by name: members and env
    // values of another type than Claude Code reads there, and env variables
    // of the families that decide where requests go and with which credentials.
    std::vector<std::string> wrongType, requestEnv;
};

// The generated settings' members first, in their order, then the existing
// object's allow-listed members of the expected type in their order; the
// customer's env entries follow the generated ones, except the variables of
// Claude Code's own and the cloud providers' families (a few known to act
// only on this machine stay). An empty file is nothing to keep.
CarriedSettings carryClaudeSettings(std::string_view generated, const std::optional<std::string>& existing);

// What a success text adds about the existing file: that nothing of it could
// be kept, or what of it was left out; empty when everything was kept.
std::string carriedSettingsNote(const CarriedSettings& carried);

}  // namespace kestrive
