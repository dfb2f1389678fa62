/*
 * Holds the redirect policy and the Content-Length parsing that both backends share. httpSend
 * calls the platform's httpExchange and returns its result unless it is a redirect to follow.
 * redirectAllowed then checks and resolves the target, the request is rewritten and sent again,
 * all against one end time fixed before the first exchange.
 */
#include "platform/http.h"

#include <algorithm>
#include <cctype>

#include "platform/url.h"

namespace kestrive {
namespace {

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A listed origin the policy can trust: https anywhere, plain http only on the
// loopback address that the development shop uses.
bool trustedTarget(const Url& url) {
    return url.scheme == "https" || url.host == "127.0.0.1";
}

}  // namespace

// Refuses an empty value and any non-digit. The bound check comes before each multiply, so out
// times 10 plus a digit stays within 64 bits; "1234" builds 1, 12, 123, 1234.
Result<std::uint64_t> parseContentLength(std::string_view value) {
    std::uint64_t out = 0;
    if (value.empty()) return {0, Error::wrap("HTTP_TRANSPORT", Error::code("BAD_CONTENT_LENGTH"))};
    for (char c : value) {
        if (c < '0' || c > '9' || out > (std::uint64_t{1} << 60))
            return {0, Error::wrap("HTTP_TRANSPORT", Error::code("BAD_CONTENT_LENGTH"))};
        out = out * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return {out, {}};
}

// Checks run in order: the redirect count, both URLs, scheme and host, then the exact origin.
// Listed origins that fail to parse are skipped, and no match gives REDIRECT_TARGET.
Result<std::string> redirectAllowed(const HttpClient& client, int followed, std::string_view current,
                                    std::string_view location) {
    if (followed >= client.maxRedirects) return {{}, Error::code("REDIRECT_LIMIT")};
    Result<Url> base = parseUrl(current);
    if (base.err) return {{}, Error::code("REDIRECT_LOCATION")};
    Result<Url> target = resolveLocation(base.value, location);
    if (target.err) return {{}, Error::code("REDIRECT_LOCATION")};
    if (!trustedTarget(target.value)) return {{}, Error::code("REDIRECT_TARGET")};
    for (const std::string& origin : client.redirectOrigins) {
        Result<Url> listed = parseUrl(origin);
        if (!listed.err && sameOrigin(listed.value, target.value)) return {urlText(target.value), {}};
    }
    return {{}, Error::code("REDIRECT_TARGET")};
}

Result<HttpResponse> httpSend(const HttpClient& client, std::chrono::steady_clock::time_point deadline,
                              const HttpRequest& request) {
    // One end for the whole call, so the redirects share the time that is left rather than each
    // getting perRequest.
    const auto end = std::min(deadline, std::chrono::steady_clock::now() + client.perRequest);
    HttpRequest current = request;
    for (int followed = 0;; ++followed) {
        Result<HttpResponse> got = httpExchange(current, end);
        if (got.err || !client.followRedirects || !isRedirect(got.value.status) ||
            got.value.location.empty()) {
            return got;
        }
        Result<std::string> next = redirectAllowed(client, followed, current.url, got.value.location);
        if (next.err) return {{}, Error::wrap(client.redirectCode, next.err)};
        current.url = std::move(next.value);
        // As browsers do: 303, and 301/302 after a POST, continue as a GET.
        int status = got.value.status;
        // Dropping the body headers keeps the GET from announcing a body it no longer has, while
        // 307 and 308 keep both method and body.
        if (status == 303 || ((status == 301 || status == 302) && current.method == "POST")) {
            current.method = "GET";
            current.body.clear();
            std::erase_if(current.headers, [](const auto& h) {
                std::string name = h.first;
                std::transform(name.begin(), name.end(), name.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                return name == "content-type" || name == "content-length";
            });
        }
    }
}

}  // namespace kestrive
