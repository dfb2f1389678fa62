// A small strict URL splitter for the addresses the program talks to: http or
// https, a host name or IPv4 address, an optional port, a path. Anything
// unusual (user info, IPv6 literals, spaces, control or non-ASCII bytes) is
// refused rather than guessed at, since the result decides where a request goes.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace kestrive {

struct Url {
    std::string scheme;  // "http" or "https", lower case
    std::string host;    // lower case, no port
    int port = 0;        // explicit, or the scheme's default
    std::string path;    // path and query, always starting with "/"; no fragment
};

// "URL_INVALID" for anything that is not an absolute http(s) URL of that shape.
Result<Url> parseUrl(std::string_view text);

// scheme "://" host, and ":" port unless it is the scheme's default.
std::string urlOrigin(const Url& url);
// The origin followed by the path.
std::string urlText(const Url& url);
// Same scheme, host and port.
bool sameOrigin(const Url& a, const Url& b);

// Where a Location header value leads from `base`: absolute URLs as they are,
// network-path ("//host/..."), absolute-path and relative references resolved
// against the base with dot segments removed. "URL_INVALID" when the result
// is not a URL that parseUrl accepts.
Result<Url> resolveLocation(const Url& base, std::string_view location);

}  // namespace kestrive
