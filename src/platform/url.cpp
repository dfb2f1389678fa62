#include "platform/url.h"

#include <string>
#include <vector>

namespace kestrive {
namespace {

Error invalid() {
    return Error::code("URL_INVALID");
}

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Characters a path or query may hold as they are (RFC 3986 pchar, "/", "?").
bool isPathChar(char c) {
    if (isAlpha(c) || isDigit(c)) return true;
    switch (c) {
        case '-':
        case '.':
        case '_':
        case '~':  // unreserved
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':  // sub-delims
        case '+':
        case ',':
        case ';':
        case '=':
        case ':':
        case '@':
        case '/':
        case '?':
        case '%':
            return true;
        default:
            return false;
    }
}

// Path and query without the fragment; false for a byte that has no place there.
bool checkPathPart(std::string_view text, std::string& out) {
    std::size_t hash = text.find('#');
    std::string_view part = text.substr(0, hash);
    for (std::size_t i = 0; i < part.size(); ++i) {
        char c = part[i];
        if (!isPathChar(c)) return false;
        if (c == '%' && (i + 2 >= part.size() || !isHex(part[i + 1]) || !isHex(part[i + 2]))) return false;
    }
    // Everything after '#' must still be printable and plain: a fragment with a
    // control byte means the header was mangled, not that it is harmless.
    if (hash != std::string_view::npos) {
        for (char c : text.substr(hash + 1)) {
            if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
        }
    }
    out.assign(part);
    return true;
}

bool checkHost(std::string_view host, std::string& out) {
    if (host.empty() || host.size() > 253) return false;
    out.clear();
    std::size_t label = 0;
    for (char c : host) {
        c = lower(c);
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
        } else if ((c >= 'a' && c <= 'z') || isDigit(c) || c == '-') {
            if (++label > 63) return false;
        } else {
            return false;
        }
        out.push_back(c);
    }
    return label != 0;  // no empty last label, so no trailing dot
}

int defaultPort(std::string_view scheme) {
    return scheme == "https" ? 443 : 80;
}

// RFC 3986 section 5.2.4 on a path without its query.
std::string removeDotSegments(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    bool absolute = !path.empty() && path[0] == '/';
    if (absolute) i = 1;
    bool trailing = false;
    while (i <= path.size()) {
        std::size_t slash = path.find('/', i);
        std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        std::string_view seg = path.substr(i, end - i);
        bool last = slash == std::string_view::npos;
        if (seg == ".") {
            trailing = last;
        } else if (seg == "..") {
            if (!out.empty()) out.pop_back();
            trailing = last;
        } else {
            out.push_back(seg);
            trailing = false;
        }
        if (last) break;
        i = slash + 1;
    }
    std::string result = absolute ? "/" : "";
    for (std::size_t k = 0; k < out.size(); ++k) {
        if (k) result += '/';
        result += out[k];
    }
    // "a/." and "a/.." name a folder: keep the slash after what remains.
    if (trailing && !out.empty()) result += '/';
    return result;
}

}  // namespace

Result<Url> parseUrl(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f || c == '\\') {
            return {{}, invalid()};
        }
    }
    std::size_t sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return {{}, invalid()};
    Url url;
    for (char c : text.substr(0, sep))
        url.scheme.push_back(lower(c));
    if (url.scheme != "http" && url.scheme != "https") return {{}, invalid()};

    std::string_view rest = text.substr(sep + 3);
    std::size_t authEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authEnd);
    std::string_view tail = authEnd == std::string_view::npos ? std::string_view{} : rest.substr(authEnd);

    std::string_view host = authority;
    std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        std::string_view port = authority.substr(colon + 1);
        if (port.empty() || port.size() > 5) return {{}, invalid()};
        int value = 0;
        for (char c : port) {
            if (!isDigit(c)) return {{}, invalid()};
            value = value * 10 + (c - '0');
        }
        if (value < 1 || value > 65535) return {{}, invalid()};
        url.port = value;
    } else {
        url.port = defaultPort(url.scheme);
    }
    if (!checkHost(host, url.host)) return {{}, invalid()};

    if (!checkPathPart(tail, url.path)) return {{}, invalid()};
    if (url.path.empty() || url.path[0] == '?') url.path.insert(0, "/");
    return {std::move(url), {}};
}

std::string urlOrigin(const Url& url) {
    std::string out = url.scheme + "://" + url.host;
    if (url.port != defaultPort(url.scheme)) out += ":" + std::to_string(url.port);
    return out;
}

std::string urlText(const Url& url) {
    return urlOrigin(url) + url.path;
}

bool sameOrigin(const Url& a, const Url& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

Result<Url> resolveLocation(const Url& base, std::string_view location) {
    // A scheme makes it absolute ("https://..."); "scheme:" without "//" is
    // refused by parseUrl.
    std::size_t i = 0;
    while (i < location.size() &&
           (isAlpha(location[i]) || (i > 0 && (isDigit(location[i]) || location[i] == '+' ||
                                               location[i] == '-' || location[i] == '.')))) {
        ++i;
    }
    bool hasScheme = i > 0 && i < location.size() && location[i] == ':';

    std::string target;
    if (hasScheme) {
        target.assign(location);
    } else if (location.substr(0, 2) == "//") {
        target = base.scheme + ":" + std::string(location);
    } else {
        std::string ref;
        if (!checkPathPart(location, ref)) return {{}, invalid()};
        std::size_t q = ref.find('?');
        std::string_view refPath = std::string_view(ref).substr(0, q);
        std::string_view refQuery =
            q == std::string::npos ? std::string_view{} : std::string_view(ref).substr(q);
        std::string_view basePath = base.path;
        std::size_t bq = basePath.find('?');
        std::string_view baseQuery = bq == std::string_view::npos ? std::string_view{} : basePath.substr(bq);
        basePath = basePath.substr(0, bq);

        std::string path;
        if (refPath.empty()) {
            path.assign(basePath);
            path += q == std::string::npos ? std::string(baseQuery) : std::string(refQuery);
        } else {
            std::string merged;
            if (refPath[0] == '/') {
                merged.assign(refPath);
            } else {
                merged.assign(basePath.substr(0, basePath.rfind('/') + 1));
                merged += refPath;
            }
            path = removeDotSegments(merged) + std::string(refQuery);
        }
        target = urlOrigin(base) + path;
    }

    Result<Url> parsed = parseUrl(target);
    if (parsed.err) return parsed;
    // Dot segments go from absolute targets too, so "/a/../b" names one place.
    std::size_t q = parsed.value.path.find('?');
    std::string query = q == std::string::npos ? "" : parsed.value.path.substr(q);
    parsed.value.path = removeDotSegments(std::string_view(parsed.value.path).substr(0, q)) + query;
    if (parsed.value.path.empty() || parsed.value.path[0] != '/') parsed.value.path.insert(0, "/");
    return parsed;
}

}  // namespace kestrive
