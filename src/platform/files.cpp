#include <algorithm>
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

ReadResult regularRead(const std::string& path) {
    ReadResult out;
    bool exists = false;
    std::string bytes;
    out.err = scanRegular(
        path, exists, [](std::uint64_t) { return true; }, [](std::string_view) { return true; }, &bytes);
    if (!out.err && exists) out.bytes = std::move(bytes);
    return out;
}

Error readOpened(const std::function<Error(char*, std::size_t, std::size_t&)>& readSome,
                 std::uint64_t expected, const std::function<bool(std::string_view)>& chunk,
                 std::string* into) {
    constexpr std::size_t kPiece = 256 * 1024;  // fewer calls than 64 KiB, still within the cache
    const bool known = expected < (std::uint64_t{1} << 40);
    std::string own;
    // Into: one byte more than announced, so that a file of that size ends with
    // an empty read instead of a larger buffer and a copy.
    std::string& buffer = into ? *into : own;
    buffer.resize(into && known ? static_cast<std::size_t>(expected) + 1
                                : static_cast<std::size_t>(
                                      std::min<std::uint64_t>(known ? expected + 1 : kPiece, kPiece)));
    std::size_t used = 0;
    for (;;) {
        if (used == buffer.size()) {
            if (into)
                buffer.resize(buffer.size() * 2);  // the file grew while read
            else
                used = 0;
        }
        std::size_t got = 0;
        if (Error err = readSome(buffer.data() + used, buffer.size() - used, got)) {
            if (into) into->clear();
            return err;
        }
        if (got == 0) break;
        if (!into && !chunk(std::string_view(buffer.data() + used, got))) return {};
        used += got;
    }
    if (into) into->resize(used);
    return {};
}

MatchResult regularMatches(const std::string& path, std::optional<std::string_view> want) {
    MatchResult out;
    bool exists = false;
    std::size_t offset = 0;
    bool same = false;
    out.err = scanRegular(
        path, exists,
        [&](std::uint64_t size) {
            same = want && size == want->size();
            return same;
        },
        [&](std::string_view piece) {
            same = piece.size() <= want->size() - offset && want->compare(offset, piece.size(), piece) == 0;
            offset += piece.size();
            return same;
        });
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
