#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"

namespace kestrive {

Error checkedDirectory(const std::string& folder) {
    // Every existing element up to the volume root is inspected, so a junction
    // anywhere above the folder is refused, not only the nearest one.
    std::string current = folder;
    std::vector<std::string> missing;
    for (;;) {
        EntryInfo info = inspectEntry(current);
        if (info.err) return info.err;
        switch (info.kind) {
            case EntryKind::missing:
                missing.push_back(current);
                break;
            case EntryKind::directory:
                break;
            default:
                return Error::code("CONFIG_DIRECTORY_LINK");
        }
        std::string parent = parentPath(current);
        if (parent == current || parent.empty()) break;
        current = parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (Error err = makeFolder(*it)) return err;
    }
    return {};
}

ReadResult regularRead(const std::string& path, std::uint64_t cap) {
    ReadResult out;
    bool exists = false;
    std::string bytes;
    out.err = scanRegular(
        path, cap, exists, [](std::uint64_t) { return true; }, [](std::string_view) { return true; }, &bytes);
    if (!out.err && exists) out.bytes = std::move(bytes);
    return out;
}

ReadResult regularReadFrom(const std::string& path, std::uint64_t offset, std::uint64_t cap) {
    ReadResult out;
    bool exists = false;
    std::string bytes;
    out.err = scanRegularFrom(
        path, offset, cap, exists, [](std::uint64_t) { return true; }, [](std::string_view) { return true; },
        &bytes);
    if (!out.err && exists) out.bytes = std::move(bytes);
    return out;
}

Error scanRegular(const std::string& path, std::uint64_t cap, bool& exists,
                  const std::function<bool(std::uint64_t)>& sized,
                  const std::function<bool(std::string_view)>& chunk, std::string* into) {
    return scanRegularFrom(path, 0, cap, exists, sized, chunk, into);
}

Error readOpened(const std::function<Error(char*, std::size_t, std::size_t&)>& readSome,
                 std::uint64_t expected, std::uint64_t cap,
                 const std::function<bool(std::string_view)>& chunk, std::string* into) {
    constexpr std::size_t kPiece = 256 * 1024;  // fewer calls than 64 KiB, still within the cache
    if (expected > cap || cap >= SIZE_MAX) return Error::code("CONFIG_TOO_LARGE");
    // One byte past the cap is read, so that a file that grew past it is seen.
    const std::uint64_t limit = cap + 1;
    // Into: one byte more than announced, so that a file of that size ends with
    // an empty read instead of a larger buffer and a copy. Otherwise pieces are
    // handed on and forgotten, so their buffer is never cleared first.
    std::size_t size =
        static_cast<std::size_t>(into ? expected + 1 : std::min<std::uint64_t>(expected + 1, kPiece));
    std::unique_ptr<char[]> own;
    if (into)
        into->resize(size);
    else
        own.reset(new char[size]);
    std::uint64_t total = 0;
    std::size_t used = 0;
    for (;;) {
        if (used == size) {
            if (into) {
                size = static_cast<std::size_t>(std::min<std::uint64_t>(limit, size * 2));
                into->resize(size);
            } else {
                used = 0;
            }
        }
        char* data = into ? into->data() : own.get();
        std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(size - used, limit - total));
        std::size_t got = 0;
        if (Error err = readSome(data + used, room, got)) {
            if (into) into->clear();
            return err;
        }
        if (got == 0) break;
        total += got;
        if (total > cap) {
            if (into) into->clear();
            return Error::code("CONFIG_TOO_LARGE");
        }
        if (!into && !chunk(std::string_view(data + used, got))) return {};
        used += got;
    }
    if (into) into->resize(used);
    return {};
}

bool replaceableFile(const EntryInfo& entry) {
    constexpr unsigned long kDedup = 0x80000013;      // IO_REPARSE_TAG_DEDUP
    constexpr unsigned long kCloud = 0x9000001A;      // IO_REPARSE_TAG_CLOUD, and its 16 variants
    constexpr unsigned long kCloudMask = 0x0000F000;  // IO_REPARSE_TAG_CLOUD_MASK
    if (entry.err) return false;
    if (entry.kind == EntryKind::file) return true;
    return entry.kind == EntryKind::otherReparse &&
           (entry.reparseTag == kDedup || (entry.reparseTag & ~kCloudMask) == kCloud);
}

MatchResult regularMatches(const std::string& path, std::optional<std::string_view> want) {
    MatchResult out;
    bool exists = false;
    std::size_t offset = 0;
    bool same = false;
    // Anything larger than `want` differs, whatever it holds.
    const std::uint64_t cap = want ? want->size() : 0;
    out.err = scanRegular(
        path, cap, exists,
        [&](std::uint64_t size) {
            same = want && size == want->size();
            return same;
        },
        [&](std::string_view piece) {
            same = piece.size() <= want->size() - offset && want->compare(offset, piece.size(), piece) == 0;
            offset += piece.size();
            return same;
        });
    if (out.err.is("CONFIG_TOO_LARGE")) {
        out.err = {};
        return out;
    }
    if (out.err) return out;
    if (!exists) {
        out.same = !want;
        return out;
    }
    // The size is checked again at the end: the file may have grown or shrunk while read.
    out.same = same && offset == want->size();
    return out;
}

}  // namespace kestrive
