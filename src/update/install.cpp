#include "update/install.h"

#include <cstdint>

#include "codex/catalogue.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "update/cache.h"
#include "update/release.h"

namespace kestrive {
namespace {

std::string temporaryName(const std::string& folder, const char* prefix) {
    return joinPath(folder, prefix + hexLower(randomBytes(8)) + ".tmp");
}

// The catalogue is written whole into a temporary and only then given its
// digest name, so a crash can never leave a short file under that name.
Error storeCatalogue(const std::string& folder, const std::string& path, std::string_view catalogue) {
    // Larger than any catalogue: other bytes under that name.
    ReadResult present = regularRead(path, kProfilesMaxBytes);
    if (present.err.is("CONFIG_TOO_LARGE")) return Error::code("UPDATE_CACHE");
    if (present.err) return present.err;
    if (present.bytes) return *present.bytes == catalogue ? Error() : Error::code("UPDATE_CACHE");
    std::string temporary = temporaryName(folder, "profiles-");
    Error err = createPrivate(temporary, catalogue);
    if (err) return err;
    err = moveNew(temporary, path);
    removeFile(temporary);
    if (err && isExistsError(err)) {
        // Someone placed it meanwhile: judge what is there now.
        present = regularRead(path, kProfilesMaxBytes);
        if (present.err.is("CONFIG_TOO_LARGE")) return Error::code("UPDATE_CACHE");
        if (present.err) return present.err;
        return present.bytes && *present.bytes == catalogue ? Error() : Error::code("UPDATE_CACHE");
    }
    return err;
}

}  // namespace

Error installUpdate(const std::string& folder, std::string_view envelope, std::string_view catalogue,
                    const ReplaceFile& replace, std::string_view publicKey) {
    if (Error err = checkedDirectory(folder)) return err;
    Result<Release> release = verifyEnvelope(envelope, publicKey);
    if (release.err) return release.err;
    const Asset& profiles = release.value.Profiles;
    if (static_cast<std::int64_t>(catalogue.size()) != profiles.Bytes || digest(catalogue) != profiles.SHA256)
        return Error::code("UPDATE_HASH");
    if (Error err = validateProfiles(catalogue).err) return err;
    if (Error err = storeCatalogue(folder, cachedCataloguePath(folder, release.value), catalogue)) return err;

    // createPrivate flushes, so the record is on disk before it replaces "current.json".
    std::string temporary = temporaryName(folder, "manifest-");
    Error err = createPrivate(temporary, envelope);
    if (!err) err = replace(temporary, joinPath(folder, kCacheEnvelopeFile));
    removeFile(temporary);
    return err;
}

}  // namespace kestrive
