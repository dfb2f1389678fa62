#include "update/client.h"

#include "kestrive/settings.h"
#include "platform/url.h"

namespace kestrive {

UpdateContext updateContext(std::chrono::steady_clock::duration limit) {
    return {std::chrono::steady_clock::now() + limit};
}

std::vector<std::string> updateOrigins() {
    return {settings::kTokyoOrigin, settings::kVipOrigin};
}

HttpClient newUpdateClient(const std::vector<std::string>& origins) {
    HttpClient client;
    client.perRequest = kUpdateRequestLimit;
    client.followRedirects = true;
    client.redirectOrigins = origins;
    client.maxRedirects = kUpdateMaxRedirects;
    client.redirectCode = "UPDATE_REDIRECT";
    return client;
}

Result<std::string> fetch(const HttpClient& client, const UpdateContext& context, const std::string& url,
                          std::size_t limit) {
    Result<std::string> out;
    Result<Url> parsed = parseUrl(url);
    if (parsed.err || (parsed.value.scheme != "https" && parsed.value.host != "127.0.0.1")) {
        out.err = Error::code("UPDATE_URL");
        return out;
    }
    HttpRequest request;
    request.url = url;
    request.headers = {{"User-Agent", kProgramUserAgent}, {"Cache-Control", "no-cache"}};
    request.limit = limit;
    Result<HttpResponse> response = httpSend(client, context.deadline, request);
    if (response.err) {
        // A body that broke off counts as a failed read; everything else passes as it is.
        out.err = response.err.has("HTTP_BODY") ? Error::wrap("UPDATE_SIZE", response.err) : response.err;
        return out;
    }
    if (response.value.status != 200) {
        out.err = Error::code("UPDATE_HTTP");
        return out;
    }
    if (response.value.overLimit || response.value.body.size() > limit) {
        out.err = Error::code("UPDATE_SIZE");
        return out;
    }
    out.value = std::move(response.value.body);
    return out;
}

namespace {

UpdateFetch boundFetch(const HttpClient& client, const UpdateContext& context) {
    return [&client, context](const std::string& url, std::size_t limit) {
        return fetch(client, context, url, limit);
    };
}

}  // namespace

Result<std::string> fetchAsset(const HttpClient& client, const UpdateContext& context,
                               const std::string& origin, const std::string& path,
                               const std::string& expectedDigest, std::int64_t expectedSize) {
    return fetchAssetWith(boundFetch(client, context), origin, path, expectedDigest, expectedSize);
}

UpdateCheck checkUpdate(const UpdateContext& context, const HttpClient& client,
                        const std::vector<std::string>& origins, const std::string& folder,
                        const ReplaceFile& replace, const Release& current, std::string_view publicKey) {
    return checkUpdateWith(boundFetch(client, context), origins, folder, replace, current, publicKey);
}

}  // namespace kestrive
