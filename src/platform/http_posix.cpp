// The native backend: libcurl, one easy handle per exchange, redirects off.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "platform/http.h"
#include "platform/url.h"

namespace kestrive {
namespace {

// State that both curl callbacks share through their user pointer; cap is limit + 1 except when
// limit is the largest size_t.
struct Transfer {
    std::size_t limit = 0;
    std::size_t cap = 0;  // limit + 1
    HttpResponse response;
    bool headersDone = false;
    bool badLength = false;  // curl reads a body past a length it cannot count
};

// Keeps at most cap bytes, and returning anything but n makes curl abort the transfer. With limit
// 5 the cap is 6, so a 10-byte chunk keeps 6 bytes, sets overLimit and returns 0.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::size_t room = t->cap - t->response.body.size();
    t->response.body.append(data, std::min(n, room));
    if (t->response.body.size() == t->cap) {
        t->response.overLimit = t->cap > t->limit;
        return 0;  // enough: curl stops with a write error, which is no error here
    }
    return n;
}

// Header lines arrive with their line ending, so the end also loses CR and LF.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

// Called once per header line of every response curl sees, interim ones too.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    // A status line starts a new response, interim ones included, so status and location are
    // reset. The status is up to three digits after the first space, so "HTTP/1.1 302 Found" gives
    // 302.
    if (startsWithNoCase(line, "HTTP/")) {
        t->response.location.clear();
        std::size_t sp = line.find(' ');
        t->response.status = 0;
        for (std::size_t i = sp + 1; sp != std::string_view::npos && i < line.size() && i < sp + 4; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(line[i]))) break;
            t->response.status = t->response.status * 10 + (line[i] - '0');
        }
    } else if (startsWithNoCase(line, "location:")) {
        t->response.location.assign(trim(line.substr(9)));
    } else if (startsWithNoCase(line, "content-length:") && parseContentLength(trim(line.substr(15))).err) {
        t->badLength = true;
        return 0;  // ends the transfer
    } else if (trim(line).empty() && !(t->response.status >= 100 && t->response.status < 200)) {
        t->headersDone = true;
    }
    return n;
}

// Matches the name case-insensitively, with equal length and an equal prefix.
bool hasHeader(const HttpRequest& request, std::string_view name) {
    return std::any_of(request.headers.begin(), request.headers.end(), [&](const auto& h) {
        return h.first.size() == name.size() && startsWithNoCase(h.first, name);
    });
}

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

Error curlError(CURLcode rc) {
    return Error::code(curl_easy_strerror(rc));
}

}  // namespace

Result<HttpResponse> httpExchange(const HttpRequest& request, std::chrono::steady_clock::time_point end) {
    Result<Url> url = parseUrl(request.url);
    if (url.err) return {{}, Error::code("HTTP_URL")};
    if (request.method != "GET" && request.method != "POST") return {{}, Error::code("HTTP_METHOD")};

    // Global setup runs once across threads, before any handle is made.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) return {{}, Error::wrap("HTTP_TRANSPORT", Error::code("CURL_INIT"))};
    CURL* c = curl.get();

    // curl adds "Accept", "Expect" and a form "Content-Type" of its own unless told not to.
    std::unique_ptr<curl_slist, CurlFree> list;
    // curl_slist_append returns the head, which is the same pointer once the list exists, or null
    // and leaves the list intact. Releasing before reset keeps reset from freeing the list it then
    // holds again.
    auto add = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (next) {
            (void)list.release();
            list.reset(next);
        }
        return next != nullptr;
    };
    bool listed = true;
    for (const auto& [name, value] : request.headers) {
        // An empty value is sent as "Name;", curl's form for a header with no value, because
        // "Name:" would remove the header instead.
        listed = listed && add(value.empty() ? name + ";" : name + ": " + value);
    }
    for (const char* name : {"Accept", "Expect", "Content-Type"}) {
        // "Name:" removes curl's default only where the caller set no header of that name.
        if (!hasHeader(request, name)) listed = listed && add(std::string(name) + ":");
    }
    if (!listed) return {{}, Error::wrap("HTTP_TRANSPORT", Error::code("CURL_HEADERS"))};

    Transfer t;
    t.limit = request.limit;
    t.cap = request.limit == static_cast<std::size_t>(-1) ? request.limit : request.limit + 1;
    std::string target = urlText(url.value);

    auto now = std::chrono::steady_clock::now();
    if (now >= end) return {{}, Error::code("HTTP_TIMEOUT")};
    // Clamped to at least 1 ms, because curl reads a timeout of 0 as no timeout.
    long remaining =
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count());

    curl_easy_setopt(c, CURLOPT_URL, target.c_str());
    // Only http and https are allowed, and curl follows no redirect, so httpSend makes that
    // choice.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max(remaining, 1L));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    if (request.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }

    CURLcode rc = curl_easy_perform(c);
    // Checked first, because the header abort surfaces from curl as a generic failure code.
    if (t.badLength) return {{}, Error::wrap("HTTP_TRANSPORT", Error::code("BAD_CONTENT_LENGTH"))};
    // The stop onBody makes at the cap is a full read, not a failure.
    if (rc == CURLE_WRITE_ERROR && t.response.overLimit) rc = CURLE_OK;
    if (rc != CURLE_OK) {
        if (rc == CURLE_OPERATION_TIMEDOUT) {
            Error timeout = Error::code("HTTP_TIMEOUT");
            return {{}, t.headersDone ? Error::wrap("HTTP_BODY", timeout) : timeout};
        }
        // Once the headers are in, any failure is a body error; before that, the cause decides
        // between connect and transport.
        if (t.headersDone) return {{}, Error::wrap("HTTP_BODY", curlError(rc))};
        if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
            rc == CURLE_COULDNT_RESOLVE_PROXY) {
            return {{}, Error::wrap("HTTP_CONNECT", curlError(rc))};
        }
        return {{}, Error::wrap("HTTP_TRANSPORT", curlError(rc))};
    }
    long status = 0;
    // curl's final response code replaces the status parsed from the status lines.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<int>(status);
    return {std::move(t.response), {}};
}

}  // namespace kestrive
