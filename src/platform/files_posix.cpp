// POSIX twin of the file-safety functions: lstat instead of reparse tags,
// mode 0600/0700 instead of access lists, rename(2) for the replace.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>

#include "platform/files.h"
#include "platform/paths.h"

namespace kestrive {
namespace {

// Implements the POSIX file-safety functions with plain system calls: exclusive 0600 creation,
// rename-based replace, hard-linking a checked private file, and bounded reads of regular files. A
// PrivateWrite carries an open descriptor and its path from startPrivate or startLink to
// finishPrivate. finishPrivate flushes, closes, and unlinks the name on failure. Its destructor
// closes a descriptor that was never finished. Path arguments holding a NUL byte are refused with
// EINVAL, since c_str would cut such a path short.
Error errnoError(int number) {
    return Error::system(std::strerror(number), number);
}

// Pieces for a sink: each is still in the cache when the sink reads it.
constexpr std::size_t kWritePiece = 256 * 1024;

// Loops because write may accept fewer bytes than asked, and retries on EINTR. With a sink, each
// call asks for at most kWritePiece, so 600 KiB goes out as 256, 256 and 88 KiB, and the sink sees
// each accepted slice in order. Without a sink, each call asks for the whole rest.
Error writeAll(int fd, std::string_view bytes, const WrittenSink& written = {}) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::size_t want = written ? std::min(bytes.size() - done, kWritePiece) : bytes.size() - done;
        ssize_t n = ::write(fd, bytes.data() + done, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errnoError(errno);
        }
        if (written) written(bytes.substr(done, static_cast<std::size_t>(n)));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

bool hasNul(const std::string& s) {
    return s.find('\0') != std::string::npos;
}

// Makes a rename into the folder durable.
void syncFolderOf(const std::string& path) {
    // An empty parent means a bare name in the working folder. Open or fsync failures are ignored
    // here, so the rename's own success stands.
    std::string folder = parentPath(path);
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// O_CREAT with O_EXCL fails with EEXIST on any existing entry, a link included, so only a file
// made by this call is ever written, and it is 0600 from the start. If protect or the write fails,
// the name is unlinked. On success the unflushed descriptor moves to out for finishPrivate.
Error startPrivateWith(const std::string& path, std::string_view bytes,
                       const std::function<Error(const std::string&)>& protect, PrivateWrite& out,
                       const WrittenSink& written = {}) {
    if (hasNul(path)) return errnoError(EINVAL);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errnoError(errno);
    Error err = protect(path);
    if (!err) err = writeAll(fd, bytes, written);
    if (err) {
        ::close(fd);
        ::unlink(path.c_str());
        return err;
    }
    PrivateWrite file;
    file.path = path;
    file.handle = fd;
    out = std::move(file);
    return {};
}

}  // namespace

bool isExistsError(const Error& err) {
    return err.systemCode() == EEXIST;
}

// lstat reports a link as a link, never as its target. ENOENT or ENOTDIR returns the default info
// with no error; any other failure sets err.
EntryInfo inspectEntry(const std::string& path) {
    EntryInfo info;
    if (hasNul(path)) {
        info.err = errnoError(EINVAL);
        return info;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return info;
        info.err = errnoError(errno);
        return info;
    }
    if (S_ISLNK(st.st_mode))
        info.kind = EntryKind::link;
    else if (S_ISDIR(st.st_mode))
        info.kind = EntryKind::directory;
    else if (S_ISREG(st.st_mode))
        info.kind = EntryKind::file;
    else
        info.kind = EntryKind::special;
    return info;
}

// chmod sets exactly 0600, whatever the umask took away at creation.
Error protectFile(const std::string& path) {
    if (hasNul(path)) return errnoError(EINVAL);
    if (::chmod(path.c_str(), 0600) != 0) return errnoError(errno);
    return {};
}

// rename swaps the target name in one step. Syncing the parent afterwards makes the new name
// durable.
Error atomicReplace(const std::string& source, const std::string& target) {
    if (hasNul(source) || hasNul(target)) return errnoError(EINVAL);
    if (::rename(source.c_str(), target.c_str()) != 0) return errnoError(errno);
    syncFolderOf(target);
    return {};
}

// The same rename without the folder sync; a later syncFolder on the parent can flush it.
Error replaceDeferred(const std::string& source, const std::string& target) {
    if (hasNul(source) || hasNul(target)) return errnoError(EINVAL);
    if (::rename(source.c_str(), target.c_str()) != 0) return errnoError(errno);
    return {};
}

// The source name is removed after the link with its result ignored, then the parent is synced.
Error moveNew(const std::string& source, const std::string& target) {
    if (hasNul(source) || hasNul(target)) return errnoError(EINVAL);
    // link(2) never replaces an existing name, unlike rename(2).
    if (::link(source.c_str(), target.c_str()) != 0) return errnoError(errno);
    ::unlink(source.c_str());
    syncFolderOf(target);
    return {};
}

// EEXIST counts as success, whatever kind of entry holds the name.
Error makeFolder(const std::string& path) {
    if (hasNul(path)) return errnoError(EINVAL);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errnoError(errno);
    return {};
}

Error removeFile(const std::string& path) {
    if (hasNul(path)) return errnoError(EINVAL);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errnoError(errno);
    return {};
}

Error createEmptyExclusive(const std::string& path) {
    if (hasNul(path)) return errnoError(EINVAL);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errnoError(errno);
    if (::close(fd) != 0) return errnoError(errno);
    return {};
}

// Rewrites an existing file only: without O_CREAT a missing path gives ENOENT, and O_NOFOLLOW
// fails on a link at path. fsync precedes close, and the first error is the one returned.
Error overwriteFile(const std::string& path, std::string_view bytes) {
    if (hasNul(path)) return errnoError(EINVAL);
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errnoError(errno);
    Error err = writeAll(fd, bytes);
    if (!err && ::fsync(fd) != 0) err = errnoError(errno);
    if (::close(fd) != 0 && !err) err = errnoError(errno);
    return err;
}

Error createPrivate(const std::string& path, std::string_view bytes) {
    return createPrivateWith(path, bytes, protectFile);
}

Error createPrivateWith(const std::string& path, std::string_view bytes,
                        const std::function<Error(const std::string&)>& protect) {
    PrivateWrite file;
    if (Error err = startPrivateWith(path, bytes, protect, file)) return err;
    return finishPrivate(file);
}

// Closes a descriptor never handed to finishPrivate; the file itself stays on disk.
PrivateWrite::~PrivateWrite() {
    if (handle >= 0) ::close(static_cast<int>(handle));
}

Error startPrivate(const std::string& path, std::string_view bytes, PrivateWrite& out,
                   const WrittenSink& written) {
    if (Error err = startPrivateWith(path, bytes, protectFile, out, written)) return err;
#ifdef __linux__
    // The flush comes later: write-back starts now, so that the flushes of
    // several files overlap and share journal commits instead of each waiting.
    (void)::sync_file_range(static_cast<int>(out.handle), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    return {};
}

// Opens existing without following a link. It then requires a regular file owned by the effective
// user, with no group or other permission bits and exactly one name. Only then does it add link as
// a second name and hand the descriptor over for finishPrivate.
Error startLink(const std::string& existing, const std::string& link, PrivateWrite& out) {
    if (hasNul(existing) || hasNul(link)) return errnoError(EINVAL);
    // O_NONBLOCK keeps the open from waiting on a FIFO, which fstat then rejects.
    int fd = ::open(existing.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ELOOP ? Error::code("CONFIG_NOT_REGULAR") : errnoError(errno);
    auto refuse = [fd](Error err) {
        ::close(fd);
        return err;
    };
    struct stat st;
    if (::fstat(fd, &st) != 0) return refuse(errnoError(errno));
    if (!S_ISREG(st.st_mode)) return refuse(Error::code("CONFIG_NOT_REGULAR"));
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 || st.st_nlink != 1)
        return refuse(Error::code("CONFIG_LINK_REFUSED"));
    // Flags 0: a link at `existing` gets the new name itself, never its target.
    if (::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, link.c_str(), 0) != 0)
        return refuse(errnoError(errno));
    struct stat named;
    // The device and inode of the new name must match the opened file, proving that link names the
    // file judged above.
    if (::lstat(link.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
        // Another entry took the name `existing` between the open and the link.
        ::unlink(link.c_str());
        return refuse(Error::code("CONFIG_NOT_REGULAR"));
    }
    PrivateWrite file;
    file.path = link;
    file.handle = fd;
    // finishPrivate skips fsync for this file and only closes it, unlinking the new name if the
    // close fails.
    file.flushBytes = false;
    out = std::move(file);
    return {};
}

// Unlike syncFolderOf, failures are reported here, and a folder that is a link is refused.
Error syncFolder(const std::string& folder) {
    if (hasNul(folder)) return errnoError(EINVAL);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errnoError(errno);
    Error err;
    if (::fsync(fd) != 0) err = errnoError(errno);
    ::close(fd);
    return err;
}

// std::exchange marks the handle -1 before any call can fail, so the destructor never closes it
// again and a second call gets EBADF. After a failed flush or close the name is unlinked.
Error finishPrivate(PrivateWrite& file) {
    if (file.handle < 0) return errnoError(EBADF);
    int fd = static_cast<int>(std::exchange(file.handle, -1));
    Error err;
    if (file.flushBytes && ::fsync(fd) != 0) err = errnoError(errno);
    if (::close(fd) != 0 && !err) err = errnoError(errno);
    if (err) ::unlink(file.path.c_str());
    return err;
}

// A missing file returns no error with exists false; a link, folder or special entry gives
// CONFIG_NOT_REGULAR. The length past offset is checked against cap before sized sees it, so sized
// never gets more than cap. If sized returns false, the read is skipped without an error.
Error scanRegularFrom(const std::string& path, std::uint64_t offset, std::uint64_t cap, bool& exists,
                      const std::function<bool(std::uint64_t)>& sized,
                      const std::function<bool(std::string_view)>& chunk, std::string* into) {
    exists = false;
    EntryInfo info = inspectEntry(path);
    if (info.err) return info.err;
    if (info.kind == EntryKind::missing) return {};
    if (info.kind != EntryKind::file) return Error::code("CONFIG_NOT_REGULAR");
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP) return Error::code("CONFIG_NOT_REGULAR");
        if (errno == ENOENT) return {};
        return errnoError(errno);
    }
    // The entry may have been swapped since lstat: judge the opened object.
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Error::code("CONFIG_NOT_REGULAR");
    }
    exists = true;
    // A negative size counts as 0, and an offset past the end also leaves 0: an offset of 150 into
    // a 100-byte file seeks to 100 with size 0.
    const auto whole = static_cast<std::uint64_t>(st.st_size > 0 ? st.st_size : 0);
    const std::uint64_t size = whole > offset ? whole - offset : 0;
    if (offset > 0 && ::lseek(fd, static_cast<off_t>(std::min(offset, whole)), SEEK_SET) < 0) {
        Error err = errnoError(errno);
        ::close(fd);
        return err;
    }
    auto readSome = [&](char* to, std::size_t room, std::size_t& got) {
        ssize_t n;
        do {
            n = ::read(fd, to, room);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return errnoError(errno);
        got = static_cast<std::size_t>(n);
        return Error{};
    };
    Error err = size > cap    ? Error::code("CONFIG_TOO_LARGE")
                : sized(size) ? readOpened(readSome, size, cap, chunk, into)
                              : Error{};
    ::close(fd);
    return err;
}

}  // namespace kestrive
