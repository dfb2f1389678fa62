// The maker's release tool: pieces that the commands in main.cpp put together.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace kestrive::tool {

// Reads a whole file; "cannot read <path>" on failure.
Result<std::string> readAll(const std::string& path);
// Writes through a temporary file in the same folder, flushed, then renamed.
Error writeAll(const std::string& path, std::string_view bytes);

// The signing key file holds the 32-byte Ed25519 seed as 64 hex digits.
Result<std::string> readSeed(const std::string& path);
// Creates a new key file (owner-only); an existing one is never replaced:
// with keepExisting it is checked and kept, otherwise that is an error.
Error generateKey(const std::string& path, bool keepExisting);

// Builds "profiles.json.gz" from the reviewed sources: profiles.json naming
// each family's template (TOML) and model catalogue (JSON with "defaults"
// merged into every model), instructions.md as the models' base instructions,
// and "{{API_BASE_URL}}" in each template replaced by the shop's address.
// Every relay model must carry what codex-model-members.txt says Codex needs.
Result<std::string> buildCatalogue(const std::string& sourceDir, const std::string& apiBaseUrl);

// A stored (uncompressed) zip of the named files, with fixed times so that the
// same files always give the same archive.
struct ZipEntry {
    std::string name;
    std::string bytes;
};
std::string storedZip(const std::vector<ZipEntry>& entries);

}  // namespace kestrive::tool
