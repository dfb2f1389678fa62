// File-safety functions: every file that holds a key or configuration is
// written and read only through these. Windows twin in files_win.cpp, POSIX in
// files_posix.cpp; the shared walk of checkedDirectory is in files.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace kestrive {

// Replaces the file's access list by one admitting only LocalSystem and the
// current user (POSIX: mode 0600).
Error protectFile(const std::string& path);

// Renames source over target, write-through; no copy across volumes.
Error atomicReplace(const std::string& source, const std::string& target);

// Renames source to target only when nothing is at target yet (an exists
// error, see isExistsError, otherwise), write-through. For write-once files.
Error moveNew(const std::string& source, const std::string& target);

// Refuses a path with a link on it ("CONFIG_DIRECTORY_LINK"), then creates the
// folder chain.
Error checkedDirectory(const std::string& folder);

// Exclusive create, protect, write, flush; on any failure nothing is left.
Error createPrivate(const std::string& path, std::string_view bytes);
// The same with the protect step given: tests make protecting fail.
Error createPrivateWith(const std::string& path, std::string_view bytes,
                        const std::function<Error(const std::string&)>& protect);

// createPrivate in two halves, so that a run writing several files waits for
// the disk once, after its last write, not once per file. startPrivate
// creates exclusively, protects and writes; finishPrivate flushes and closes.
// A failure of either removes the file. A file never finished is closed as
// written when its holder goes away (nothing may rely on it being on disk).
struct PrivateWrite {
    std::string path;
    std::intptr_t handle = -1;  // descriptor or HANDLE; -1 while none is open
    PrivateWrite() = default;
    PrivateWrite(const PrivateWrite&) = delete;
    PrivateWrite& operator=(const PrivateWrite&) = delete;
    PrivateWrite(PrivateWrite&& o) noexcept : path(std::move(o.path)), handle(std::exchange(o.handle, -1)) {}
    PrivateWrite& operator=(PrivateWrite&& o) noexcept {
        std::swap(path, o.path);
        std::swap(handle, o.handle);
        return *this;
    }
    ~PrivateWrite();
};
Error startPrivate(const std::string& path, std::string_view bytes, PrivateWrite& out);
Error finishPrivate(PrivateWrite& file);

// Reads a plain file; absent when it does not exist; "CONFIG_NOT_REGULAR" for
// links, folders, devices and other redirections.
struct ReadResult {
    std::optional<std::string> bytes;
    Error err;
};
ReadResult regularRead(const std::string& path);

// Whether the plain file holds exactly `want` (nullopt: that it does not
// exist), with the refusals of regularRead. Compared piece by piece, so a
// large file is never copied into memory.
struct MatchResult {
    bool same = false;
    Error err;
};
MatchResult regularMatches(const std::string& path, std::optional<std::string_view> want);

// The walk under both: opens a plain file (refusing links and other kinds, as
// judged on the open handle) and hands its size, then its bytes piece by piece,
// to the sinks; either stops the walk by returning false. `exists` is false for
// a missing file. Given `into`, the bytes are read straight into it instead of
// going to `chunk`: one copy of a large file, not two.
Error scanRegular(const std::string& path, bool& exists, const std::function<bool(std::uint64_t)>& sized,
                  const std::function<bool(std::string_view)>& chunk, std::string* into = nullptr);

// The reading half of scanRegular for both backends, on the opened file:
// `readSome` places up to `room` bytes and reports how many (0 at the end);
// `expected` is the size the file announced.
Error readOpened(const std::function<Error(char*, std::size_t room, std::size_t& got)>& readSome,
                 std::uint64_t expected, const std::function<bool(std::string_view)>& chunk,
                 std::string* into);

// What an entry is, looked at without following links.
enum class EntryKind {
    missing,
    directory,     // plain directory (other directory reparse points count as plain)
    file,          // plain file (a deduplicated file counts as plain)
    link,          // symbolic link, junction or other name surrogate
    otherReparse,  // a file carrying some other reparse point
    special,       // pipe, device, socket
};
struct EntryInfo {
    EntryKind kind = EntryKind::missing;
    Error err;
};
EntryInfo inspectEntry(const std::string& path);

// Creates one folder; an existing folder is not an error.
Error makeFolder(const std::string& path);

// Removes a file (not a folder); a missing file is not an error.
Error removeFile(const std::string& path);

// Opens an existing file for writing, truncating, writes all bytes and flushes.
Error overwriteFile(const std::string& path, std::string_view bytes);

// Creates an empty file exclusively (permission 0600 / not read-only) and closes it.
Error createEmptyExclusive(const std::string& path);

#ifdef _WIN32
// The kind of an entry from its attributes and reparse tag: name surrogates
// (symbolic links, junctions) are links; a deduplicated file is a plain file.
EntryKind classifyWin32Entry(unsigned long attributes, unsigned long reparseTag);
// True for the system errors that mean "nothing there" (file or folder not found).
bool missingWin32Code(unsigned long code);
#endif

// True when an error means that something already exists at the path.
bool isExistsError(const Error& err);

}  // namespace kestrive
