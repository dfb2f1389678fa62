#include "maintenance/windows_error.h"

#include <cstdio>

namespace kestrive {

bool isWindowsError(std::int64_t exitCode) {
    return exitCode >= 0x80000000LL && exitCode <= 0xFFFFFFFFLL;
}

std::string windowsErrorText(std::int64_t exitCode) {
    if (!isWindowsError(exitCode)) return {};
    char hex[11];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(exitCode));
    std::string text = std::string("Windows 错误：") + hex;
    std::string_view table = windowsErrorTable();
    while (!table.empty()) {
        std::size_t end = table.find('\n');
        std::string_view line = table.substr(0, end);
        table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
        if (line.size() > 11 && line.substr(0, 10) == hex && line[10] == ' ')
            return text + "（" + std::string(line.substr(11)) + "）";
    }
    return text;
}

}  // namespace kestrive
