// The maintenance script set compiled into the program (every file of
// src/assets/maintenance, settings filled in at build time).
#pragma once

#include <string_view>
#include <vector>

namespace kestrive {

struct EmbeddedFile {
    std::string_view name;
    std::string_view bytes;
};

// In name order (byte order of the names).
const std::vector<EmbeddedFile>& maintenanceFiles();

// The bytes of the named file; empty when the set has no such file.
std::string_view maintenanceFile(std::string_view name);

}  // namespace kestrive
