// The native build runs the portable core and its tests; it has no Windows
// facts to report and no file manager to open.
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

Error showInFolder(const std::string&) {
    return Error::code("SHOW_FILE: UNSUPPORTED");
}

}  // namespace kestrive
