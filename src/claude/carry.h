// The customer's own settings in an existing Claude Code "settings.json" that
// the VS Code configuration keeps. Only members that shape the customer's own
// machine are kept, by name; the model, the endpoint, the provider and the
// credentials always come from the generated settings.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrive {

// Larger files are not parsed: they count as unreadable and are replaced whole
// (the backup keeps them).
inline constexpr std::size_t kClaudeCarryMaxBytes = 4u * 1024 * 1024;

struct CarriedSettings {
    std::string text;
    bool notKept = false;  // the existing file is not a JSON object: nothing of it kept
};

// The generated settings' members first, in their order, then the existing
// object's allow-listed members in their order; the customer's env entries
// follow the generated ones, except those that choose the model, the endpoint,
// the provider or the credentials.
CarriedSettings carryClaudeSettings(std::string_view generated, const std::optional<std::string>& existing);

}  // namespace kestrive
