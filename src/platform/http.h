// The HTTP client: one request and its response, held in memory. WinHTTP in the
// product, libcurl natively. The backends never follow a redirect themselves;
// httpSend decides each one with redirectAllowed, so both builds share one policy.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace kestrive {

// The program's name and protocol version on every request it sends.
inline constexpr char kProgramUserAgent[] = "Quorvel-Kestrive/2";

struct HttpRequest {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    // Sent as given; the backend adds only what it must (Host, Content-Length,
    // and the connection header WinHTTP insists on).
    std::vector<std::pair<std::string, std::string>> headers;
    // Sent with POST. Callers send a few kilobytes of JSON at most; WinHTTP
    // takes the length as a 32-bit count.
    std::string body;
    std::size_t limit = 0;  // body cap: at most limit + 1 bytes are read
};

struct HttpResponse {
    int status = 0;
    // At most limit + 1 bytes; overLimit is set when the server had more than
    // limit, whatever its Content-Length said.
    std::string body;
    bool overLimit = false;
    std::string location;  // the Location header as sent, for a redirect left unfollowed
};

struct HttpClient {
    // Time for the whole exchange of one httpSend (connection, headers, body,
    // and the redirects it follows), on top of the caller's deadline.
    std::chrono::milliseconds perRequest{120000};
    // false: a redirect response comes back unchanged, like any other status.
    // true: 301, 302, 303, 307 and 308 with a Location are followed while
    // redirectAllowed agrees, and end the request with redirectCode otherwise.
    bool followRedirects = false;
    // Origins a redirect may lead to, as "scheme://host[:port]"; only https,
    // and plain http on 127.0.0.1 (the local development shop).
    std::vector<std::string> redirectOrigins;
    int maxRedirects = 0;
    std::string redirectCode = "HTTP_REDIRECT";  // "UPDATE_REDIRECT" for the update client
};

// Sends the request, following redirects as the client says. Errors:
//   "HTTP_URL"              the URL (or a redirect's) is not one parseUrl accepts
//   "HTTP_METHOD"           a method other than GET and POST
//   "HTTP_CONNECT: <cause>" no connection (refused, name not found)
//   "HTTP_TIMEOUT"          the deadline or the client's time passed before the response headers
//   "HTTP_BODY: <cause>"    the headers came but the body failed; the cause is
//                           "HTTP_TIMEOUT" when time ran out while reading it
//   "HTTP_TRANSPORT: <cause>" anything else below HTTP (TLS, a broken response)
//   redirectCode + ": <reason>" a redirect that the policy refused
// No error text holds the URL's query, a header value or the body.
Result<HttpResponse> httpSend(const HttpClient& client, std::chrono::steady_clock::time_point deadline,
                              const HttpRequest& request);

// The redirect policy: the absolute URL that `location` (a Location header
// value, possibly relative) leads to from `current`, given that `followed`
// redirects were already followed. Refusals: "REDIRECT_LIMIT" once
// client.maxRedirects were followed, "REDIRECT_LOCATION" for a Location that
// does not resolve to a URL, "REDIRECT_TARGET" for a scheme, host or port
// that is not exactly one of client.redirectOrigins (or is plain http on
// another host than 127.0.0.1).
Result<std::string> redirectAllowed(const HttpClient& client, int followed, std::string_view current,
                                    std::string_view location);

// A Content-Length value as both backends take it: decimal digits only, at
// most 2^60; anything else gives "HTTP_TRANSPORT: BAD_CONTENT_LENGTH", so a
// body whose framing is in doubt is never taken.
Result<std::uint64_t> parseContentLength(std::string_view value);

// One exchange by the platform's backend, redirects never followed. `end` is
// the moment the whole exchange must be over. Errors as httpSend's, without the
// redirect one.
Result<HttpResponse> httpExchange(const HttpRequest& request, std::chrono::steady_clock::time_point end);

}  // namespace kestrive
