// POSIX twin of entries.h: lstat and readdir; POSIX has no cloud files.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/entries.h"

namespace kestrive {

namespace {

Error errnoError(int number) {
    return Error::system(std::strerror(number), number);
}

}  // namespace

EntryDetails entryDetails(const std::string& path) {
    EntryDetails d;
    struct stat st {};
    if (path.find('\0') != std::string::npos) {
        d.err = errnoError(EINVAL);
        return d;
    }
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) d.err = errnoError(errno);
        return d;
    }
    if (S_ISLNK(st.st_mode))
        d.kind = EntryKind::link;
    else if (S_ISDIR(st.st_mode))
        d.kind = EntryKind::directory;
    else if (S_ISREG(st.st_mode))
        d.kind = EntryKind::file;
    else
        d.kind = EntryKind::special;
    d.size = static_cast<std::uint64_t>(st.st_size);
    std::tm local{};
    std::time_t when = st.st_mtime;
    localtime_r(&when, &local);
    d.modified.year = local.tm_year + 1900;
    d.modified.month = local.tm_mon + 1;
    d.modified.day = local.tm_mday;
    d.modified.hour = local.tm_hour;
    d.modified.minute = local.tm_min;
    d.modified.second = local.tm_sec;
    return d;
}

}  // namespace kestrive
