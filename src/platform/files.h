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

// The same, for several names of one folder that are made durable together:
// on POSIX the folder is not flushed here but by a later syncFolder of it; on
// Windows, where a folder is not flushed, each rename is write-through.
Error replaceDeferred(const std::string& source, const std::string& target);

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
// A failure of either removes the file (of a startLink, the new name only). A
// file never finished is closed as written when its holder goes away (nothing
// may rely on it being on disk).
struct PrivateWrite {
    std::string path;
    std::intptr_t handle = -1;  // descriptor or HANDLE; -1 while none is open
    bool flushBytes = true;     // false: finishPrivate only closes (see startLink)
    PrivateWrite() = default;
    PrivateWrite(const PrivateWrite&) = delete;
    PrivateWrite& operator=(const PrivateWrite&) = delete;
    PrivateWrite(PrivateWrite&& o) noexcept
        : path(std::move(o.path)), handle(std::exchange(o.handle, -1)), flushBytes(o.flushBytes) {}
    PrivateWrite& operator=(PrivateWrite&& o) noexcept {
        std::swap(path, o.path);
        std::swap(handle, o.handle);
        std::swap(flushBytes, o.flushBytes);
        return *this;
    }
    ~PrivateWrite();
};
// Given each piece of the bytes right after it went to the file, while the
// piece is still in the processor's cache: a digest taken on the way costs no
// second pass over a large file.
using WrittenSink = std::function<void(std::string_view)>;
Error startPrivate(const std::string& path, std::string_view bytes, PrivateWrite& out,
                   const WrittenSink& written = {});
Error finishPrivate(PrivateWrite& file);

// startPrivate for bytes a file already holds: gives the plain file at
// `existing` the second name `link` (never where something is) and holds it
// open until finishPrivate. POSIX: its bytes are not flushed again, since a
// second name moves none of them and leaves them exactly as durable as they
// were; the name is made durable by syncFolder. Windows: flushed, as that also
// commits the new name. Links are never followed, and the new name is checked
// to be the opened file. Refused with
// nothing left at `link`: "CONFIG_NOT_REGULAR" for anything but a plain file;
// "CONFIG_LINK_REFUSED" for a file that is not private to the user (as
// createPrivate leaves one) or has another name already, because every name
// shares the file's access list and each later change of it; the system's
// error where the file system has no links. A copy does in all these cases.
Error startLink(const std::string& existing, const std::string& link, PrivateWrite& out);

// Makes the names created in a folder durable (POSIX: fsync of the folder;
// Windows: nothing to do, see files_win.cpp).
Error syncFolder(const std::string& folder);

// Reads a plain file; absent when it does not exist; "CONFIG_NOT_REGULAR" for
// links, folders, devices and other redirections; "CONFIG_TOO_LARGE" when it
// announces or yields more than `cap` bytes. The announced size is no promise
// (a sparse or damaged file may claim terabytes), so nothing larger than the
// cap is ever allocated, and a file that grows while read stops at cap + 1.
struct ReadResult {
    std::optional<std::string> bytes;
    Error err;
};
ReadResult regularRead(const std::string& path, std::uint64_t cap);

// Whether the plain file holds exactly `want` (nullopt: that it does not
// exist), with the refusals of regularRead. Compared piece by piece, so a
// large file is never copied into memory; a file larger than `want` is not
// read at all and simply differs.
struct MatchResult {
    bool same = false;
    Error err;
};
MatchResult regularMatches(const std::string& path, std::optional<std::string_view> want);

// The walk under both: opens a plain file (refusing links and other kinds, as
// judged on the open handle), refuses one announcing more than `cap` bytes,
// and hands its size, then its bytes piece by piece, to the sinks; either
// stops the walk by returning false. `exists` is false for a missing file.
// Given `into`, the bytes are read straight into it instead of going to
// `chunk`: one copy of a large file, not two.
Error scanRegular(const std::string& path, std::uint64_t cap, bool& exists,
                  const std::function<bool(std::uint64_t)>& sized,
                  const std::function<bool(std::string_view)>& chunk, std::string* into = nullptr);

// scanRegular from byte `offset` on: the size handed over and checked against
// the cap is what lies past it (none when the file is shorter).
Error scanRegularFrom(const std::string& path, std::uint64_t offset, std::uint64_t cap, bool& exists,
                      const std::function<bool(std::uint64_t)>& sized,
                      const std::function<bool(std::string_view)>& chunk, std::string* into = nullptr);

// regularRead of what lies past `offset`: what a log gained since its size
// was noted, without reading what it held before.
ReadResult regularReadFrom(const std::string& path, std::uint64_t offset, std::uint64_t cap);

// The reading half of scanRegular for both backends, on the opened file:
// `readSome` places up to `room` bytes and reports how many (0 at the end);
// `expected` is the size the file announced. More than `cap` bytes, announced
// or read, is "CONFIG_TOO_LARGE"; at most cap + 1 bytes are ever asked for.
Error readOpened(const std::function<Error(char*, std::size_t room, std::size_t& got)>& readSome,
                 std::uint64_t expected, std::uint64_t cap,
                 const std::function<bool(std::string_view)>& chunk, std::string* into);

// The largest sizes each kind of file can legitimately have, for regularRead.
// A Codex or Claude file: the user's own configuration, or the model list
// rendered from a catalogue (at most 8 MiB unpacked), with room to spare.
inline constexpr std::uint64_t kConfigFileMaxBytes = 16u * 1024 * 1024;
// The state file: a few keys of at most 8 KiB, JSON-escaped and sealed.
inline constexpr std::uint64_t kStateFileMaxBytes = 1024 * 1024;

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
    unsigned long reparseTag = 0;  // Windows: the entry's reparse tag, 0 without one
    Error err;
};
EntryInfo inspectEntry(const std::string& path);

// Whether an entry is a plain file for the program's self-update: also a file
// kept by a cloud-sync or deduplication service (a Desktop or Documents folder
// in OneDrive), whose reparse point says where its data lives, not that it is
// another name. Links and every other kind are not. The configuration reads
// stay stricter (regularRead).
bool replaceableFile(const EntryInfo& entry);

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
