// The saved state: keys per model family and the note of the last switch.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace kestrive {

struct Credential {
    std::string API;
    std::string SavedAt;  // RFC 3339 local time, empty for a migrated legacy key
};

struct State {
    std::int64_t Version = 0;
    // Absent (nullopt) when the member was missing or null; present after normalization.
    std::optional<std::map<std::string, Credential>> Credentials;
    std::string API;  // legacy single key of version-1 records
    std::string Family;
    std::string Model;
};

// Family identifiers, in catalogue order; compared byte for byte.
inline constexpr std::string_view kFamilies[] = {"default", "claude", "gemini", "grok"};
bool isFamily(std::string_view id);

// 1 to 8192 UTF-8 bytes, no Unicode White_Space, no C0/DEL/C1 control character.
// Text that is not valid UTF-8 is refused too.
bool keyFormatValid(std::string_view key);
// How a saved key is shown: "********" up to 8 bytes, else "**** " and the
// last four bytes.
std::string keyMask(std::string_view key);

// The White_Space set trimmed at both ends.
std::string trimWhiteSpace(std::string_view text);

// Migrates and checks a record. Errors: "KEY_VERSION", "KEY_FORMAT".
Result<State> normalizeState(const State& state);

// Compact JSON: version, credentials (sorted), api (when not empty), family, model.
std::string encodeState(const State& state);
// Member names without regard to case, last repeat wins, null leaves a field
// empty, a wrong JSON type is an error ("JSON_TYPE").
Result<State> decodeState(std::string_view text);

}  // namespace kestrive
