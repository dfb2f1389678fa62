// POSIX twin of the folder functions. The tree removal works through folder
// descriptors (openat, unlinkat, O_NOFOLLOW), so an entry swapped for a link
// while it runs is still never followed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/system.h"

namespace kestrive {
namespace {

Error errnoError(int number) {
    return Error::system(std::strerror(number), number);
}

bool hasNul(const std::string& s) {
    return s.find('\0') != std::string::npos;
}

void keepFirst(Error& first, Error err) {
    if (!first && err) first = std::move(err);
}

// Empties the open folder `fd` (taken over and closed here).
Error emptyFolder(int fd) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        Error err = errnoError(errno);
        ::close(fd);
        return err;
    }
    Error first;
    // Names are collected first: removing while reading may make readdir skip entries.
    std::vector<std::string> names;
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
        errno = 0;
    }
    if (errno != 0) keepFirst(first, errnoError(errno));
    int parent = ::dirfd(dir);
    for (const auto& name : names) {
        struct stat st;
        if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) keepFirst(first, errnoError(errno));
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            int child = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                keepFirst(first, errnoError(errno));
                continue;
            }
            keepFirst(first, emptyFolder(child));
            if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) keepFirst(first, errnoError(errno));
        } else if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) {
            // Links, files and special entries alike: the name goes, never a target.
            keepFirst(first, errnoError(errno));
        }
    }
    ::closedir(dir);
    return first;
}

}  // namespace

Result<std::string> tempDirectory() {
    Result<std::string> out;
    std::string folder = getEnv("TMPDIR");
    if (folder.empty()) folder = "/tmp";
    if (!isAbsolutePath(folder) || hasNul(folder)) {
        out.err = Error::code("TEMP_FOLDER");
        return out;
    }
    while (folder.size() > rootLength(folder) && isSeparator(folder.back()))
        folder.pop_back();
    out.value = std::move(folder);
    return out;
}

Error createFolderExclusive(const std::string& path) {
    if (hasNul(path)) return errnoError(EINVAL);
    // mkdir never follows a link at the last element: an existing one is EEXIST.
    if (::mkdir(path.c_str(), 0700) != 0) return errnoError(errno);
    return {};
}

Error removeTree(const std::string& root) {
    if (hasNul(root)) return Error::wrap("REMOVE_TREE", errnoError(EINVAL));
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return Error::wrap("REMOVE_TREE", errnoError(errno));
    }
    if (S_ISLNK(st.st_mode)) return Error::code("REMOVE_ROOT_LINK");
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(root.c_str()) != 0 && errno != ENOENT)
            return Error::wrap("REMOVE_TREE", errnoError(errno));
        return {};
    }
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Swapped for a link since the lstat above.
        if (errno == ELOOP || errno == ENOTDIR) return Error::code("REMOVE_ROOT_LINK");
        return Error::wrap("REMOVE_TREE", errnoError(errno));
    }
    Error first = emptyFolder(fd);
    if (::rmdir(root.c_str()) != 0) keepFirst(first, errnoError(errno));
    if (first) return Error::wrap("REMOVE_TREE", first);
    return {};
}

Result<std::vector<std::string>> listFolder(const std::string& folder, std::size_t cap) {
    Result<std::vector<std::string>> out;
    // O_NOFOLLOW: a folder that is a link is refused, not listed.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        out.err = Error::wrap("FOLDER_LIST", errnoError(errno));
        return out;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        out.err = Error::wrap("FOLDER_LIST", errnoError(errno));
        ::close(fd);
        return out;
    }
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (out.value.size() == cap) {
            out.err = Error::code("FOLDER_LIST_CAP");
            break;
        }
        out.value.push_back(std::move(name));
        errno = 0;
    }
    if (!out.err && errno != 0) out.err = Error::wrap("FOLDER_LIST", errnoError(errno));
    ::closedir(dir);
    return out;
}

}  // namespace kestrive
