// The native build runs the portable core and its tests; it has no Windows
// facts to report and no file manager to open.
#include <algorithm>
#include <string_view>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/sysinfo.h"
#include "platform/system.h"

namespace kestrive {

SystemInfo systemInfo() {
    return {};
}

std::vector<std::string> storePackages(const std::string&, const std::string&) {
    return {};
}

// $HOME/Desktop where it exists, as desktop environments make it.
Result<std::string> desktopFolder() {
    std::string home = getEnv("HOME");
    if (home.empty()) return {{}, Error::code("DESKTOP_FOLDER")};
    std::string folder = joinPath(home, "Desktop");
    if (inspectEntry(folder).kind != EntryKind::directory) return {{}, Error::code("DESKTOP_FOLDER")};
    return {folder, {}};
}

std::string shortPathName(const std::string& path) {
    const std::string table = getEnv("KESTRIVE_SHORT_PATHS");
    for (std::size_t start = 0; start < table.size();) {
        std::size_t end = std::min(table.find('\n', start), table.size());
        std::string_view line(table.data() + start, end - start);
        std::size_t tab = line.find('\t');
        if (tab != std::string_view::npos && line.substr(0, tab) == path)
            return std::string(line.substr(tab + 1));
        start = end + 1;
    }
    return {};
}

Error showInFolder(const std::string&) {
    return Error::code("SHOW_FILE: UNSUPPORTED");
}

}  // namespace kestrive
