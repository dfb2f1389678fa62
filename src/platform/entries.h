// Looking at files without opening their contents: what the diagnostic
// listing shows (size, time, link or cloud file). Folder names come from
// listFolder in folders.h.
// Windows twin in entries_win.cpp, POSIX in entries_posix.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/system.h"

namespace kestrive {

struct EntryDetails {
    EntryKind kind = EntryKind::missing;
    std::uint64_t size = 0;
    LocalTime modified;  // local time of the last write
    // A cloud-sync file or folder (OneDrive and the like), even one fully on
    // the device; `offline` when its data is not here and reading would fetch it.
    bool cloud = false;
    bool offline = false;
    Error err;
};
// The entry itself, never what a link points to; missing is no error.
EntryDetails entryDetails(const std::string& path);

}  // namespace kestrive
