#include "maintenance/embedded.h"

namespace kestrive {

std::string_view maintenanceFile(std::string_view name) {
    for (const EmbeddedFile& file : maintenanceFiles())
        if (file.name == name) return file.bytes;
    return {};
}

}  // namespace kestrive
