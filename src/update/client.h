// The update client: downloads from the update origins with the fixed
// headers, a time limit per request, size caps and the redirect policy.
// Shared by the update check, the program update and the recovery download.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/http.h"
#include "update/check.h"

namespace kestrive {

// What every download of one job shares: the moment it must be over.
struct UpdateContext {
    std::chrono::steady_clock::time_point deadline;
};
UpdateContext updateContext(std::chrono::steady_clock::duration limit);

inline constexpr std::chrono::seconds kUpdateRequestLimit{120};
inline constexpr std::chrono::seconds kUpdateJobLimit{240};
inline constexpr int kUpdateMaxRedirects = 5;

// The compiled-in origins: tokyo, then vip.
std::vector<std::string> updateOrigins();

// 120 s per request; redirects followed at most 5 times and only to one of the
// origins exactly (scheme, host and port), else "UPDATE_REDIRECT".
HttpClient newUpdateClient(const std::vector<std::string>& origins = updateOrigins());

// GET with "User-Agent" and "Cache-Control" only. Errors: "UPDATE_URL" (not
// https, unless the host is 127.0.0.1), the client's transport, time and
// redirect errors unchanged, "UPDATE_HTTP" (status not 200), "UPDATE_SIZE"
// (more than limit bytes, or the body could not be read).
Result<std::string> fetch(const HttpClient& client, const UpdateContext& context, const std::string& url,
                          std::size_t limit);

// origin + "/config-tool/windows/" + path with exactly the expected size and
// digest, else "UPDATE_HASH".
Result<std::string> fetchAsset(const HttpClient& client, const UpdateContext& context,
                               const std::string& origin, const std::string& path,
                               const std::string& expectedDigest, std::int64_t expectedSize);

// The update check over the network (see checkUpdateWith).
UpdateCheck checkUpdate(const UpdateContext& context, const HttpClient& client,
                        const std::vector<std::string>& origins, const std::string& folder,
                        const ReplaceFile& replace, const Release& current, std::string_view publicKey);

}  // namespace kestrive
