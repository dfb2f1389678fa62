// The product's backend: WinHTTP, one session per exchange, redirects off.
// WinHTTP's time-outs are per phase, so each phase gets what is left of the
// whole exchange and the clock is checked again between reads.
#include "platform/win32.h"
// win32.h first: winhttp.h needs windows.h.
#include <winhttp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>

#include "platform/http.h"
#include "platform/url.h"

namespace kestrive {
namespace {

// Closes its handle when it leaves scope. Session, connection and request are declared in that
// order, so they close in reverse.
struct Internet {
    HINTERNET h = nullptr;
    explicit Internet(HINTERNET handle) : h(handle) {}
    Internet(const Internet&) = delete;
    Internet& operator=(const Internet&) = delete;
    ~Internet() {
        if (h) ::WinHttpCloseHandle(h);
    }
};

using Clock = std::chrono::steady_clock;

// Time left in milliseconds, clamped to at least 1 and to the int range that setTimeouts converts
// it to; an end 50 ms past gives 1.
DWORD remainingMs(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return static_cast<DWORD>(std::clamp<long long>(left, 1, 0x7fffffff));
}

Error causeOf(DWORD code) {
    // WinHTTP's codes have no text in the system table; name the usual ones.
    switch (code) {
        case ERROR_WINHTTP_CANNOT_CONNECT:
            return Error::system("cannot connect", code);
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return Error::system("name not resolved", code);
        case ERROR_WINHTTP_CONNECTION_ERROR:
            return Error::system("connection reset", code);
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            return Error::system("invalid server response", code);
        case ERROR_WINHTTP_SECURE_FAILURE:
            return Error::system("TLS failure", code);
        default:
            break;
    }
    // Other WinHTTP codes are named by number.
    if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
        return Error::system("WinHTTP error " + std::to_string(code), code);
    }
    return winError(code);
}

// Wine reports a stalled socket as the Winsock time-out.
bool isTimeout(DWORD code) {
    return code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT;
}

// The error of a failed call before the response headers came.
Error beforeHeaders(DWORD code) {
    // A time-out before the headers is plain HTTP_TIMEOUT, a failed lookup or connection is
    // HTTP_CONNECT, and the rest is HTTP_TRANSPORT.
    if (isTimeout(code)) return Error::code("HTTP_TIMEOUT");
    if (code == ERROR_WINHTTP_CANNOT_CONNECT || code == ERROR_WINHTTP_NAME_NOT_RESOLVED) {
        return Error::wrap("HTTP_CONNECT", causeOf(code));
    }
    return Error::wrap("HTTP_TRANSPORT", causeOf(code));
}

Error inBody(DWORD code) {
    return Error::wrap("HTTP_BODY", isTimeout(code) ? Error::code("HTTP_TIMEOUT") : causeOf(code));
}

// Sets the resolve, connect, send and receive limits, plus the wait for response headers, all to
// the time left. It is called again after sending, so the response wait gets only what sending
// left.
bool setTimeouts(HINTERNET request, Clock::time_point end) {
    int ms = static_cast<int>(remainingMs(end));
    DWORD dms = static_cast<DWORD>(ms);
    return ::WinHttpSetTimeouts(request, ms, ms, ms, ms) &&
           ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &dms, sizeof(dms));
}

bool isNamed(const std::string& header, std::string_view name) {
    if (header.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(header[i])) !=
            std::tolower(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return true;
}

// The first call learns the size in bytes, and a missing header gives empty text with no error, so
// absent and empty look alike. One extra wchar_t leaves room for the terminator, and the resize to
// the returned byte count drops it.
Result<std::wstring> queryText(HINTERNET request, DWORD what) {
    DWORD size = 0;
    ::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                          WINHTTP_NO_HEADER_INDEX);
    DWORD code = ::GetLastError();
    if (code == ERROR_WINHTTP_HEADER_NOT_FOUND) return {};
    if (code != ERROR_INSUFFICIENT_BUFFER) return {{}, Error::wrap("HTTP_TRANSPORT", causeOf(code))};
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    DWORD bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    if (!::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &bytes,
                               WINHTTP_NO_HEADER_INDEX)) {
        return {{}, Error::wrap("HTTP_TRANSPORT", causeOf(::GetLastError()))};
    }
    text.resize(bytes / sizeof(wchar_t));
    return {std::move(text), {}};
}

// The Content-Length of a body that is not chunked; none when the server
// framed it otherwise.
Result<std::optional<std::uint64_t>> declaredLength(HINTERNET request) {
    // Any Transfer-Encoding value, not only chunked, sets the length aside, and a Content-Length
    // that fails to parse is an error rather than none.
    Result<std::wstring> coding = queryText(request, WINHTTP_QUERY_TRANSFER_ENCODING);
    if (coding.err) return {{}, coding.err};
    if (!coding.value.empty()) return {};
    Result<std::wstring> length = queryText(request, WINHTTP_QUERY_CONTENT_LENGTH);
    if (length.err) return {{}, length.err};
    if (length.value.empty()) return {};
    Result<std::uint64_t> value = parseContentLength(narrow(length.value));
    if (value.err) return {{}, value.err};
    return {value.value, {}};
}

}  // namespace

// Checks URL, method and time, opens session, connection and request, and sends. It then reads the
// headers and a body framed by the declared length and the cap, and maps each step's failure to
// httpSend's error codes.
Result<HttpResponse> httpExchange(const HttpRequest& request, Clock::time_point end) {
    Result<Url> url = parseUrl(request.url);
    if (url.err) return {{}, Error::code("HTTP_URL")};
    if (request.method != "GET" && request.method != "POST") return {{}, Error::code("HTTP_METHOD")};
    if (Clock::now() >= end) return {{}, Error::code("HTTP_TIMEOUT")};

    // The User-Agent goes in as the session's agent, so WinHTTP adds no other.
    std::optional<std::wstring> agent;
    std::string extra;
    // With several User-Agent headers the last one wins, and every other header becomes one
    // CRLF-terminated line of a single block.
    for (const auto& [name, value] : request.headers) {
        if (isNamed(name, "User-Agent")) {
            agent = wide(value);
        } else {
            extra += name + ": " + value + "\r\n";
        }
    }
    std::optional<std::wstring> headers = wide(extra);
    std::optional<std::wstring> host = wide(url.value.host);
    std::optional<std::wstring> path = wide(url.value.path);
    std::optional<std::wstring> method = wide(request.method);
    // Any text that fails to widen is reported as HTTP_URL.
    if (!headers || !host || !path || !method) return {{}, Error::code("HTTP_URL")};

    Internet session(::WinHttpOpen(widePtr(agent), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session.h) return {{}, Error::wrap("HTTP_TRANSPORT", causeOf(::GetLastError()))};
    Internet connection(
        ::WinHttpConnect(session.h, host->c_str(), static_cast<INTERNET_PORT>(url.value.port), 0));
    if (!connection.h) return {{}, beforeHeaders(::GetLastError())};
    DWORD flags = url.value.scheme == "https" ? WINHTTP_FLAG_SECURE : 0;
    Internet req(::WinHttpOpenRequest(connection.h, method->c_str(), path->c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!req.h) return {{}, beforeHeaders(::GetLastError())};

    // Redirects and cookies are off, so every redirect reaches httpSend and WinHTTP neither stores
    // nor sends cookies.
    DWORD disable = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    if (!::WinHttpSetOption(req.h, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof(disable)) ||
        !setTimeouts(req.h, end)) {
        return {{}, Error::wrap("HTTP_TRANSPORT", causeOf(::GetLastError()))};
    }

    auto bodyLength = static_cast<DWORD>(request.body.size());
    void* body = bodyLength ? const_cast<char*>(request.body.data()) : WINHTTP_NO_REQUEST_DATA;
    // A header length of -1 has WinHTTP measure the NUL-terminated block. The body is passed
    // whole, so its length is both the optional data size and the total.
    if (!::WinHttpSendRequest(req.h, extra.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers->c_str(),
                              extra.empty() ? 0 : static_cast<DWORD>(-1L), body, bodyLength, bodyLength, 0)) {
        return {{}, beforeHeaders(::GetLastError())};
    }
    // The send may use up the time, so the response wait gets only what is left.
    if (Clock::now() >= end) return {{}, Error::code("HTTP_TIMEOUT")};
    if (!setTimeouts(req.h, end)) return {{}, Error::wrap("HTTP_TRANSPORT", causeOf(::GetLastError()))};
    if (!::WinHttpReceiveResponse(req.h, nullptr)) return {{}, beforeHeaders(::GetLastError())};

    HttpResponse response;
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!::WinHttpQueryHeaders(req.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        return {{}, Error::wrap("HTTP_TRANSPORT", causeOf(::GetLastError()))};
    }
    response.status = static_cast<int>(status);
    // Kept for any status, and empty when the server sent no Location.
    Result<std::wstring> location = queryText(req.h, WINHTTP_QUERY_LOCATION);
    if (location.err) return {{}, location.err};
    response.location = narrow(location.value);

    Result<std::optional<std::uint64_t>> declared = declaredLength(req.h);
    if (declared.err) return {{}, declared.err};
    // These carry no body whatever their headers say.
    const bool bodiless = status == 204 || status == 304;
    const std::size_t cap = request.limit == static_cast<std::size_t>(-1) ? request.limit : request.limit + 1;
    // Wine's WinHTTP reads past a Content-Length and takes a cut-off body for a
    // whole one, so the declared length frames the body here as well.
    std::size_t stopAt = bodiless ? 0 : cap;
    // stopAt is nothing for 204 or 304, otherwise the cap, or the declared length if that is
    // smaller. With limit 100 the cap is 101, so a declared 40 stops at 40 and a declared 500 at
    // 101.
    if (declared.value && *declared.value < cap) stopAt = static_cast<std::size_t>(*declared.value);
    char buffer[16384];
    while (response.body.size() < stopAt) {
        if (Clock::now() >= end) return {{}, Error::wrap("HTTP_BODY", Error::code("HTTP_TIMEOUT"))};
        // Each read gets the receive time-out reset to what is left of the exchange.
        DWORD ms = remainingMs(end);
        if (!::WinHttpSetOption(req.h, WINHTTP_OPTION_RECEIVE_TIMEOUT, &ms, sizeof(ms))) {
            return {{}, inBody(::GetLastError())};
        }
        // Only what has arrived: a read for more may wait until all of it
        // trickles in, long past the deadline.
        DWORD available = 0;
        if (!::WinHttpQueryDataAvailable(req.h, &available)) return {{}, inBody(::GetLastError())};
        // Nothing waiting means the body has ended.
        if (available == 0) break;
        // want is bounded by the buffer, by what has arrived and by what stopAt still allows, so
        // the body never grows past stopAt.
        DWORD want = static_cast<DWORD>(
            std::min<std::size_t>({sizeof(buffer), available, stopAt - response.body.size()}));
        DWORD got = 0;
        if (!::WinHttpReadData(req.h, buffer, want, &got)) return {{}, inBody(::GetLastError())};
        // A zero-byte read also ends the body.
        if (got == 0) break;
        response.body.append(buffer, got);
    }
    // Fewer bytes than the declared length, or than the cap if that is smaller, is a cut-off body,
    // so a declared 40 with 30 read gives BODY_TRUNCATED.
    if (!bodiless && declared.value && response.body.size() < std::min<std::uint64_t>(*declared.value, cap)) {
        return {{}, Error::wrap("HTTP_BODY", Error::code("BODY_TRUNCATED"))};
    }
    // overLimit is set only when cap bytes were read and cap lies past limit, which is never the
    // case when limit is the largest size_t.
    response.overLimit = response.body.size() == cap && cap > request.limit;
    return {std::move(response), {}};
}

}  // namespace kestrive
