// The HTTP client against a server in the test process: libcurl natively,
// WinHTTP when this file runs in the Windows tests under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/http.h"
#include "platform/http_server.h"

namespace kestrive {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::HttpServer;
using test::ReceivedRequest;
using test::Reply;
using test::response;

std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string chunked(const std::string& body, std::size_t piece) {
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    for (std::size_t i = 0; i < body.size(); i += piece) {
        std::string part = body.substr(i, piece);
        char size[32];
        std::snprintf(size, sizeof(size), "%zx\r\n", part.size());
        out += size + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

Result<HttpResponse> get(const std::string& url, std::size_t limit = 1 << 20, HttpClient client = {},
                         Clock::time_point deadline = Clock::now() + 30s) {
    HttpRequest request;
    request.url = url;
    request.limit = limit;
    return httpSend(client, deadline, request);
}

#define ASSERT_SERVING(server) ASSERT_TRUE((server).error().empty()) << "test server: " << (server).error()

TEST(Http, StatusAndBodyPassThrough) {
    HttpServer server([](const ReceivedRequest& r) {
        int status = std::stoi(r.target.substr(1));
        return Reply{response(status, "body of " + r.target)};
    });
    ASSERT_SERVING(server);
    for (int status : {200, 201, 206, 304, 404, 410, 500, 503}) {
        Result<HttpResponse> got = get(server.origin() + "/" + std::to_string(status));
        ASSERT_FALSE(got.err) << status << ": " << got.err.text();
        EXPECT_EQ(got.value.status, status);
        EXPECT_EQ(got.value.body, status == 304 ? "" : "body of /" + std::to_string(status));
        EXPECT_FALSE(got.value.overLimit);
    }
}

// The server sees exactly what the caller set: no Accept, Expect or
// Content-Type of the backend's own, the body byte for byte.
TEST(Http, SendsExactlyTheRequestGiven) {
    HttpServer server([](const ReceivedRequest&) { return Reply{response(200, "{}")}; });
    ASSERT_SERVING(server);
    std::string body =
        "{\"apiKey\":\"k\",\"platform\":\"windows\",\"route\":\"server\"}" + std::string(3000, ' ');
    struct Case {
        HttpRequest request;
        std::vector<std::string> sent;  // header names besides Host, Content-Length, Connection
    };
    const Case cases[] = {
        {{"GET",
          server.origin() + "/config-tool/windows/stable.json?v=1",
          {{"User-Agent", "Quorvel-Kestrive/2"}, {"Cache-Control", "no-cache"}},
          "",
          100},
         {"user-agent", "cache-control"}},
        {{"POST",
          server.origin() + "/installer-api/session",
          {{"Content-Type", "application/json"}, {"Origin", server.origin()}},
          body,
          8192},
         {"content-type", "origin"}},
    };
    for (const Case& c : cases) {
        Result<HttpResponse> got = httpSend({}, Clock::now() + 30s, c.request);
        ASSERT_FALSE(got.err) << got.err.text();
        EXPECT_EQ(got.value.body, "{}");
    }
    std::vector<ReceivedRequest> seen = server.received();
    ASSERT_EQ(seen.size(), 2u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const HttpRequest& want = cases[i].request;
        EXPECT_EQ(seen[i].method, want.method);
        EXPECT_EQ(server.origin() + seen[i].target, want.url);
        EXPECT_EQ(seen[i].body, want.body);
        std::vector<std::string> names;
        for (const auto& [name, value] : seen[i].headers) {
            std::string n = lower(name);
            if (n == "host") {
                EXPECT_EQ(value, "127.0.0.1:" + std::to_string(server.port()));
            } else if (n == "content-length") {
                EXPECT_EQ(value, std::to_string(want.body.size()));
            } else if (n != "connection") {
                names.push_back(n);
                auto given = std::find_if(want.headers.begin(), want.headers.end(),
                                          [&](const auto& h) { return lower(h.first) == n; });
                ASSERT_NE(given, want.headers.end()) << "added by the backend: " << name;
                EXPECT_EQ(value, given->second) << name;
            }
        }
        std::sort(names.begin(), names.end());
        std::vector<std::string> wantNames = cases[i].sent;
        std::sort(wantNames.begin(), wantNames.end());
        EXPECT_EQ(names, wantNames);
    }
}

// The cap is found by reading one byte past it, whatever the framing or the
// Content-Length claims.
TEST(Http, BodyCap) {
    const std::size_t limit = 32768;
    const std::string exact(limit, 'a');
    const std::string over(limit + 1, 'b');
    struct Case {
        const char* name;
        Reply reply;
        bool overLimit;
        std::size_t bodySize;
    };
    const Case cases[] = {
        {"exact", {response(200, exact)}, false, limit},
        {"one over", {response(200, over)}, true, limit + 1},
        {"no length, exact", {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + exact}, false, limit},
        {"no length, one over", {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + over}, true, limit + 1},
        {"chunked, exact", {chunked(exact, 1000)}, false, limit},
        {"chunked, one over", {chunked(over, 1000)}, true, limit + 1},
        {"chunked, one over in one chunk", {chunked(over, over.size())}, true, limit + 1},
        // Claims far more than it sends and then holds the line: the read ends
        // at the cap, not when the promised length arrives.
        {"length claims more, one over",
         {"HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n" + over, true},
         true,
         limit + 1},
        {"length claims less",
         {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n" + over},
         false,
         5},
    };
    for (const Case& c : cases) {
        HttpServer server([&](const ReceivedRequest&) { return c.reply; });
        ASSERT_SERVING(server);
        Result<HttpResponse> got = get(server.origin() + "/stable.json", limit, {}, Clock::now() + 20s);
        ASSERT_FALSE(got.err) << c.name << ": " << got.err.text();
        EXPECT_EQ(got.value.status, 200) << c.name;
        EXPECT_EQ(got.value.overLimit, c.overLimit) << c.name;
        EXPECT_EQ(got.value.body.size(), c.bodySize) << c.name;
    }
}

// A body cut short of its Content-Length is a failed read, not a short file.
TEST(Http, TruncatedBodyFails) {
    HttpServer server([](const ReceivedRequest&) {
        return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n" +
                     std::string(60, 'x')};
    });
    ASSERT_SERVING(server);
    Result<HttpResponse> got = get(server.origin() + "/x", 1000);
    EXPECT_TRUE(got.err.has("HTTP_BODY")) << got.err.text();
}

// Two origins hand the request back and forth; a third server on the same host
// is not listed.
TEST(Http, RedirectsFollowThePolicy) {
    auto hops = [](const std::string& next) {
        return [next](const ReceivedRequest& r) {
            // "/hop/<n>": n more redirects to come, alternating between the origins.
            int n = std::stoi(r.target.substr(5));
            if (n == 0) return Reply{response(200, "arrived")};
            return Reply{response(302, "", "Location: " + next + "/hop/" + std::to_string(n - 1) + "\r\n")};
        };
    };
    std::string aOrigin, bOrigin;
    HttpServer a([&](const ReceivedRequest& r) { return hops(bOrigin)(r); });
    HttpServer b([&](const ReceivedRequest& r) {
        if (r.target == "/relative") return Reply{response(301, "", "Location: hop/0\r\n")};
        if (r.target == "/loop") return Reply{response(307, "", "Location: /loop\r\n")};
        return hops(aOrigin)(r);
    });
    HttpServer unlisted([](const ReceivedRequest&) { return Reply{response(200, "should not be asked")}; });
    ASSERT_SERVING(a);
    ASSERT_SERVING(b);
    ASSERT_SERVING(unlisted);
    aOrigin = a.origin();
    bOrigin = b.origin();

    HttpClient client;
    client.followRedirects = true;
    client.maxRedirects = 5;
    client.redirectOrigins = {aOrigin, bOrigin};
    client.redirectCode = "UPDATE_REDIRECT";

    Result<HttpResponse> five = get(aOrigin + "/hop/5", 100, client);
    ASSERT_FALSE(five.err) << five.err.text();
    EXPECT_EQ(five.value.body, "arrived");
    EXPECT_EQ(a.received().size() + b.received().size(), 6u);

    EXPECT_TRUE(get(aOrigin + "/hop/6", 100, client).err.is("UPDATE_REDIRECT: REDIRECT_LIMIT"));
    EXPECT_TRUE(get(bOrigin + "/loop", 100, client).err.is("UPDATE_REDIRECT: REDIRECT_LIMIT"));

    Result<HttpResponse> relative = get(bOrigin + "/relative", 100, client);
    ASSERT_FALSE(relative.err) << relative.err.text();
    EXPECT_EQ(relative.value.body, "arrived");
    EXPECT_EQ(b.received().back().target, "/hop/0");

    const std::string refused[] = {
        unlisted.origin(),                                // same host, another port
        "http://localhost:" + std::to_string(a.port()),   // a name for the same place
        "https://127.0.0.1:" + std::to_string(a.port()),  // the listed origin's port, other scheme
    };
    for (const std::string& target : refused) {
        HttpServer redirecting([&](const ReceivedRequest&) {
            return Reply{response(302, "", "Location: " + target + "/hop/0\r\n")};
        });
        ASSERT_SERVING(redirecting);
        HttpClient c = client;
        c.redirectOrigins.push_back(redirecting.origin());
        Result<HttpResponse> got = get(redirecting.origin() + "/start", 100, c);
        EXPECT_TRUE(got.err.is("UPDATE_REDIRECT: REDIRECT_TARGET")) << target << ": " << got.err.text();
    }
    EXPECT_TRUE(unlisted.received().empty());

    // Not following: the redirect comes back as it is.
    Result<HttpResponse> plain = get(aOrigin + "/hop/1", 100);
    ASSERT_FALSE(plain.err) << plain.err.text();
    EXPECT_EQ(plain.value.status, 302);
    EXPECT_EQ(plain.value.location, bOrigin + "/hop/0");
}

// 303 and a POST answered by 301/302 go on as a GET without the body; 307
// repeats the POST.
TEST(Http, RedirectedPost) {
    HttpServer server([](const ReceivedRequest& r) {
        if (r.target == "/303") return Reply{response(303, "", "Location: /done\r\n")};
        if (r.target == "/302") return Reply{response(302, "", "Location: /done\r\n")};
        if (r.target == "/307") return Reply{response(307, "", "Location: /done\r\n")};
        return Reply{response(200, r.method + " " + r.body)};
    });
    ASSERT_SERVING(server);
    HttpClient client;
    client.followRedirects = true;
    client.maxRedirects = 5;
    client.redirectOrigins = {server.origin()};
    const std::pair<const char*, const char*> cases[] = {
        {"/303", "GET "}, {"/302", "GET "}, {"/307", "POST payload"}};
    for (const auto& [path, want] : cases) {
        HttpRequest request{"POST", server.origin() + path, {{"Content-Type", "text/plain"}}, "payload", 100};
        Result<HttpResponse> got = httpSend(client, Clock::now() + 30s, request);
        ASSERT_FALSE(got.err) << path << ": " << got.err.text();
        EXPECT_EQ(got.value.body, want) << path;
    }
}

// A server that stops talking, or talks too slowly, ends at the deadline or the
// client's time, whichever comes first.
TEST(Http, StallEndsAtTheDeadline) {
    struct Case {
        const char* name;
        Reply reply;
        std::chrono::milliseconds perRequest;
        std::chrono::milliseconds deadline;
        const char* want;
    };
    const Case cases[] = {
        {"silent before the headers", {"", true}, 60s, 1500ms, "HTTP_TIMEOUT"},
        {"client time before the headers", {"", true}, 1500ms, 60s, "HTTP_TIMEOUT"},
        {"silent in the body",
         {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", true},
         60s,
         1500ms,
         "HTTP_BODY: HTTP_TIMEOUT"},
        {"dripping body",
         {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", false, 100ms},
         60s,
         1500ms,
         "HTTP_BODY: HTTP_TIMEOUT"},
    };
    for (const Case& c : cases) {
        HttpServer server([&](const ReceivedRequest&) { return c.reply; });
        ASSERT_SERVING(server);
        HttpClient client;
        client.perRequest = c.perRequest;
        auto start = Clock::now();
        Result<HttpResponse> got = get(server.origin() + "/stable.json", 1 << 20, client, start + c.deadline);
        auto took = Clock::now() - start;
        EXPECT_TRUE(got.err.is(c.want)) << c.name << ": " << got.err.text();
        // Not a timing target: the point is that it did not wait for the server.
        EXPECT_GE(took, 1400ms) << c.name;
        EXPECT_LT(took, 15s) << c.name;
    }
    // A deadline already gone sends nothing.
    HttpServer server([](const ReceivedRequest&) { return Reply{response(200, "late")}; });
    ASSERT_SERVING(server);
    EXPECT_TRUE(get(server.origin() + "/", 10, {}, Clock::now() - 1ms).err.is("HTTP_TIMEOUT"));
    EXPECT_TRUE(server.received().empty());
}

TEST(Http, RefusedAndMalformedRequests) {
    int port = test::closedPort();
    ASSERT_NE(port, 0);
    const std::string secret = "sk-secret-key-0123456789";
    HttpRequest request{"POST",
                        "http://127.0.0.1:" + std::to_string(port) + "/installer-api/session?t=" + secret,
                        {{"Authorization", "Bearer " + secret}},
                        "{\"apiKey\":\"" + secret + "\"}",
                        8192};
    Result<HttpResponse> refused = httpSend({}, Clock::now() + 10s, request);
    EXPECT_TRUE(refused.err.has("HTTP_CONNECT")) << refused.err.text();
    EXPECT_EQ(refused.err.text().find(secret), std::string::npos) << refused.err.text();

    // https means TLS: a plain server on the other end is a transport failure.
    HttpServer plain([](const ReceivedRequest&) { return Reply{response(200, "plain")}; });
    ASSERT_SERVING(plain);
    Result<HttpResponse> tls = get("https://127.0.0.1:" + std::to_string(plain.port()) + "/");
    EXPECT_TRUE(tls.err.has("HTTP_TRANSPORT")) << tls.err.text();
    EXPECT_TRUE(plain.received().empty());

    EXPECT_TRUE(get("http://localhost:" + std::to_string(port) + "/x y").err.is("HTTP_URL"));
    EXPECT_TRUE(get("ftp://127.0.0.1/").err.is("HTTP_URL"));
    HttpRequest put{"PUT", "http://127.0.0.1:" + std::to_string(port) + "/", {}, "", 10};
    EXPECT_TRUE(httpSend({}, Clock::now() + 10s, put).err.is("HTTP_METHOD"));
}

}  // namespace
}  // namespace kestrive
