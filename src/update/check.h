// The update check: the newest signed record from the update origins, its
// catalogue checked and both stored in the cache.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "codex/guarded.h"
#include "codex/profile.h"
#include "platform/error.h"
#include "update/release.h"

namespace kestrive {

inline constexpr char kUpdateFolder[] = "/config-tool/windows/";
inline constexpr char kEnvelopeName[] = "stable.json";

// One download with a size limit: fetch bound to a client and a context.
using UpdateFetch = std::function<Result<std::string>(const std::string& url, std::size_t limit)>;

// origin + "/config-tool/windows/" + path, accepted only with exactly the
// expected size and digest. Errors: the download's, "UPDATE_HASH".
Result<std::string> fetchAssetWith(const UpdateFetch& fetch, const std::string& origin,
                                   const std::string& path, const std::string& expectedDigest,
                                   std::int64_t expectedSize);

struct UpdateCheck {
    std::vector<Profile> rows;
    Release release;
    Error err;
};

// Tries each origin in order; the first whose record, catalogue and store all
// pass wins. A catalogue the cache already holds under the record's digest is
// not downloaded again. Otherwise the last origin's error ("UPDATE_UNAVAILABLE" without
// origins); the cache and "current" are then as they were.
UpdateCheck checkUpdateWith(const UpdateFetch& fetch, const std::vector<std::string>& origins,
                            const std::string& folder, const ReplaceFile& replace, const Release& current,
                            std::string_view publicKey);

}  // namespace kestrive
