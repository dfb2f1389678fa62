#include "update/check.h"

#include "codex/catalogue.h"
#include "platform/files.h"
#include "update/cache.h"
#include "update/install.h"

namespace kestrive {

Result<std::string> fetchAssetWith(const UpdateFetch& fetch, const std::string& origin,
                                   const std::string& path, const std::string& expectedDigest,
                                   std::int64_t expectedSize) {
    Result<std::string> out;
    if (expectedSize < 0) {
        out.err = Error::code("UPDATE_HASH");
        return out;
    }
    out = fetch(origin + kUpdateFolder + path, static_cast<std::size_t>(expectedSize));
    if (out.err) return out;
    if (static_cast<std::int64_t>(out.value.size()) != expectedSize || digest(out.value) != expectedDigest) {
        out.value.clear();
        out.err = Error::code("UPDATE_HASH");
    }
    return out;
}

namespace {

UpdateCheck tryOrigin(const UpdateFetch& fetch, const std::string& origin, const std::string& folder,
                      const ReplaceFile& replace, const Release& current, std::string_view publicKey) {
    UpdateCheck out;
    Result<std::string> envelope = fetch(origin + kUpdateFolder + kEnvelopeName, kEnvelopeMaxBytes);
    if (envelope.err) {
        out.err = envelope.err;
        return out;
    }
    Result<Release> release = verifyEnvelope(envelope.value, publicKey);
    if (release.err) {
        out.err = release.err;
        return out;
    }
    if (release.value.Revision < current.Revision) {
        out.err = Error::code("UPDATE_DOWNGRADE");
        return out;
    }
    if (release.value.Revision == current.Revision &&
        release.value.Profiles.SHA256 != current.Profiles.SHA256) {
        out.err = Error::code("UPDATE_CONFLICT");
        return out;
    }
    const Asset& profiles = release.value.Profiles;
    // Fetched even when the cache holds it: an unchanged record is downloaded
    // and stored again, so a damaged cached copy shows up as "UPDATE_CACHE".
    Result<std::string> catalogue =
        fetchAssetWith(fetch, origin, profiles.Path, profiles.SHA256, profiles.Bytes);
    if (catalogue.err) {
        out.err = catalogue.err;
        return out;
    }
    Result<std::vector<Profile>> rows = validateProfiles(catalogue.value);
    if (rows.err) {
        out.err = rows.err;
        return out;
    }
    if (Error err = installUpdate(folder, envelope.value, catalogue.value, replace, publicKey)) {
        out.err = err;
        return out;
    }
    out.rows = std::move(rows.value);
    out.release = std::move(release.value);
    return out;
}

}  // namespace

UpdateCheck checkUpdateWith(const UpdateFetch& fetch, const std::vector<std::string>& origins,
                            const std::string& folder, const ReplaceFile& replace, const Release& current,
                            std::string_view publicKey) {
    UpdateCheck out;
    out.err = Error::code("UPDATE_UNAVAILABLE");
    for (const std::string& origin : origins) {
        out = tryOrigin(fetch, origin, folder, replace, current, publicKey);
        if (!out.err) return out;
    }
    return out;
}

}  // namespace kestrive
