/*
 * Holds the platform-independent part of the folder functions. makeWorkParent creates the missing
 * folders of a path from the top down. createPrivateFolder builds on it, drawing random names
 * under that parent until createFolderExclusive makes one that did not exist.
 */
#include "platform/folders.h"

#include <vector>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system.h"

namespace kestrive {

namespace {
// With 64 random bits a clash is already unlikely; several in a row mean that
// something keeps making names there, and it is better to stop.
constexpr int kNameAttempts = 8;
}  // namespace

// Walks up collecting missing elements until one exists or the root is reached, then creates them
// outermost first. For /a/b/c with only /a present, it makes /a/b and then /a/b/c.
Error makeWorkParent(const std::string& folder) {
    std::vector<std::string> missing;
    for (std::string current = folder;;) {
        EntryInfo info = inspectEntry(current);
        if (info.err) return info.err;
        if (info.kind != EntryKind::missing) break;
        missing.push_back(current);
        std::string parent = parentPath(current);
        if (parent == current || parent.empty()) break;
        current = std::move(parent);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (Error err = makeFolder(*it)) return err;
    }
    return {};
}

Result<std::string> createPrivateFolder(const std::string& parent, const std::string& prefix) {
    Result<std::string> out;
    if (Error err = makeWorkParent(parent)) {
        out.err = err;
        return out;
    }
    Error last;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string path = joinPath(parent, prefix + hexLower(randomBytes(8)));
        last = createFolderExclusive(path);
        if (!last) {
            out.value = std::move(path);
            return out;
        }
        // Only an exists error draws a fresh name; any other failure stops at once and is wrapped
        // as PRIVATE_FOLDER.
        if (!isExistsError(last)) break;
    }
    out.err = Error::wrap("PRIVATE_FOLDER", last);
    return out;
}

}  // namespace kestrive
