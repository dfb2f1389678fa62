#include "platform/folders.h"

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system.h"

namespace kestrive {

namespace {
// With 64 random bits a clash is already unlikely; several in a row mean that
// something keeps making names there, and it is better to stop.
constexpr int kNameAttempts = 8;
}  // namespace

Result<std::string> createPrivateFolder(const std::string& parent, const std::string& prefix) {
    Result<std::string> out;
    if (Error err = checkedDirectory(parent)) {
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
        if (!isExistsError(last)) break;
    }
    out.err = Error::wrap("PRIVATE_FOLDER", last);
    return out;
}

}  // namespace kestrive
