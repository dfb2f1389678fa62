#include "update/cache.h"

#include "codex/catalogue.h"
#include "keystore/statefile.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kestrive {

Result<std::string> cacheDirectory() {
    Result<std::string> out;
    Result<std::string> state = statePath();
    if (state.err) {
        out.err = state.err;
        return out;
    }
    out.value = joinPath(parentPath(state.value), "updates");
    return out;
}

std::string cachedCataloguePath(const std::string& folder, const Release& release) {
    return joinPath(folder, release.Profiles.SHA256 + ".json.gz");
}

CachedProfiles cachedProfiles(const std::string& folder, std::string_view publicKey) {
    CachedProfiles out;
    ReadResult envelope = regularRead(joinPath(folder, kCacheEnvelopeFile), kEnvelopeMaxBytes);
    if (envelope.err || !envelope.bytes) {
        out.err = Error::code("UPDATE_NO_CACHE");
        return out;
    }
    Result<Release> release = verifyEnvelope(*envelope.bytes, publicKey);
    if (release.err) {
        out.err = release.err;
        return out;
    }
    ReadResult catalogue = regularRead(cachedCataloguePath(folder, release.value), kProfilesMaxBytes);
    if (catalogue.err || !catalogue.bytes ||
        static_cast<std::int64_t>(catalogue.bytes->size()) != release.value.Profiles.Bytes ||
        digest(*catalogue.bytes) != release.value.Profiles.SHA256) {
        out.err = Error::code("UPDATE_CACHE");
        return out;
    }
    Result<std::vector<Profile>> rows = validateProfiles(*catalogue.bytes);
    if (rows.err) {
        out.err = rows.err;
        return out;
    }
    out.rows = std::move(rows.value);
    out.release = std::move(release.value);
    return out;
}

}  // namespace kestrive
