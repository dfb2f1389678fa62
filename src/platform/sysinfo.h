// What a support person asks about the machine: Windows version, languages
// and code pages, screen; and the Store packages installed for the user.
// Windows twin in sysinfo_win.cpp; the POSIX build says it is not Windows.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace kestrive {

struct SystemInfo {
    std::string windows;     // "10.0.22631.4460 (23H2)"; empty when unknown
    std::string uiLanguage;  // "zh-CN"
    // The system locale's code pages. The program runs with UTF-8 as its own
    // code page, so these come from the locale, not from GetACP.
    unsigned ansiCodePage = 0;
    unsigned oemCodePage = 0;
    int screenWidth = 0, screenHeight = 0;
    int workLeft = 0, workTop = 0, workWidth = 0, workHeight = 0;
};
SystemInfo systemInfo();

// Full names of the current user's Store packages whose name is `name` and
// whose publisher id is `publisherId` ("OpenAI.Codex_1.2.3.0_x64__2p2nqsd0c76g0").
std::vector<std::string> storePackages(const std::string& name, const std::string& publisherId);

// The user's Desktop as the known-folder lookup gives it (a Desktop moved
// into OneDrive included). "DESKTOP_FOLDER" when there is none.
Result<std::string> desktopFolder();

// The 8.3 short form of an existing path (GetShortPathNameW); empty when the
// file system keeps none or it is the path itself. POSIX file systems keep
// none: there a test may name them in KESTRIVE_SHORT_PATHS, one
// "long<TAB>short" a line.
std::string shortPathName(const std::string& path);

// Opens a file manager window on the file's folder with the file selected.
// "SHOW_FILE: <cause>" when it cannot; the POSIX build has none to open.
Error showInFolder(const std::string& file);

}  // namespace kestrive
