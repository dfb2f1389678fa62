/*
 * Tests parseUrl, urlOrigin and redirectAllowed against tables of cases. Accepted URLs must split
 * into scheme, lowercased host, port and a path that keeps the query and drops the fragment. Each
 * refused input must fail with the URL_INVALID code. For redirects, each current URL and Location
 * pair must yield either the absolute target or a refusal code. Every redirect case shares one
 * HttpClient, whose redirectOrigins are the only places a redirect may land.
 */
#include <gtest/gtest.h>

#include "platform/http.h"
#include "platform/url.h"

namespace kestrive {
namespace {

TEST(Url, SplitsWhatTheProgramCalls) {
    struct Case {
        const char* text;
        const char* scheme;
        const char* host;
        int port;
        const char* path;
        const char* origin;
    };
    const Case cases[] = {
        {"https://vip.example", "https", "vip.example", 443, "/", "https://vip.example"},
        {"https://vip.example/config-tool/windows/stable.json", "https", "vip.example", 443,
         "/config-tool/windows/stable.json", "https://vip.example"},
        {"HTTPS://Vip.Example:443/a?b=1#frag", "https", "vip.example", 443, "/a?b=1", "https://vip.example"},
        {"http://127.0.0.1:18520?x", "http", "127.0.0.1", 18520, "/?x", "http://127.0.0.1:18520"},
        {"http://a-b.c9:80/%41", "http", "a-b.c9", 80, "/%41", "http://a-b.c9"},
    };
    for (const Case& c : cases) {
        Result<Url> u = parseUrl(c.text);
        // ASSERT returns from the whole test function, so a parse failure here stops every later
        // case, not just this one.
        ASSERT_FALSE(u.err) << c.text;
        EXPECT_EQ(u.value.scheme, c.scheme) << c.text;
        EXPECT_EQ(u.value.host, c.host) << c.text;
        EXPECT_EQ(u.value.port, c.port) << c.text;
        EXPECT_EQ(u.value.path, c.path) << c.text;
        EXPECT_EQ(urlOrigin(u.value), c.origin) << c.text;
    }
}

// Refusals include user info, IPv6 literals, empty, zero, out-of-range or doubled ports, empty
// labels, a trailing dot, underscores, raw spaces, tabs or backslashes, non-ASCII bytes and
// malformed percent escapes.
TEST(Url, RefusesWhatItCannotSplitSafely) {
    const char* cases[] = {
        "",
        "vip.example/x",
        "//vip.example/x",
        "ftp://vip.example/",
        "file:///etc/passwd",
        "https:vip.example",
        "https://",
        "https://:443/",
        "https://user@vip.example/",
        "https://vip.example@evil.example/",
        "https://[::1]/",
        "https://vip.example:/",
        "https://vip.example:0/",
        "https://vip.example:65536/",
        "https://vip.example:8a/",
        "https://vip.example:1:2/",
        "https://vip..example/",
        "https://vip.example./",
        "https://vip_example/",
        "https://vip.example/a b",
        "https://vip.example/a\tb",
        "https://vip.example/a\\b",
        "https://vip.example\\@evil.example/",
        "https://vip.example/\xc3\xa9",
        "https://vip.example/%4",
        "https://vip.example/%zz",
        "https://vip.example/<x>",
        "https://v\xc3\xadp.example/",
    };
    for (const char* text : cases) {
        // is() matches the exact code, so failing with a different error also fails the test.
        EXPECT_TRUE(parseUrl(text).err.is("URL_INVALID")) << text;
    }
}

// The redirect policy as a table: where each Location leads from the current
// URL, or why it is refused.
TEST(Url, RedirectPolicy) {
    HttpClient client;
    client.followRedirects = true;
    client.maxRedirects = 5;
    client.redirectOrigins = {"https://vip.example", "https://tokyo.example:8443", "http://127.0.0.1:18520",
                              "http://plain.example"};
    const std::string from = "https://vip.example/config-tool/windows/stable.json?v=1";
    struct Case {
        const char* name;
        // The number of redirects already taken. With maxRedirects 5, followed 4 is still allowed,
        // while followed 5 gives REDIRECT_LIMIT.
        int followed;
        std::string current;
        const char* location;
        const char* want;  // the absolute target, or the refusal code
    };
    // Relative Locations resolve against the current URL: "other.json" replaces "stable.json" and
    // drops "?v=1", and "../../a/./b/../c" climbs from /config-tool/windows/ to / and then yields
    // /a/c. Dot segments above the root stop at "/". A listed http origin is still refused when
    // leaving https. Malformed Locations give REDIRECT_LOCATION, and well-formed ones outside the
    // list give REDIRECT_TARGET.
    const Case cases[] = {
        {"to the other origin", 0, from, "https://tokyo.example:8443/config-tool/windows/stable.json",
         "https://tokyo.example:8443/config-tool/windows/stable.json"},
        {"fifth redirect", 4, from, "https://tokyo.example:8443/x", "https://tokyo.example:8443/x"},
        {"sixth redirect", 5, from, "https://tokyo.example:8443/x", "REDIRECT_LIMIT"},
        {"same origin", 0, from, "https://vip.example/y", "https://vip.example/y"},
        {"default port written out", 0, from, "https://VIP.example:443/y", "https://vip.example/y"},
        {"other host", 0, from, "https://evil.example/x", "REDIRECT_TARGET"},
        {"listed host, other port", 0, from, "https://tokyo.example:8444/x", "REDIRECT_TARGET"},
        {"listed host, default port", 0, from, "https://tokyo.example/x", "REDIRECT_TARGET"},
        {"https to http", 0, from, "http://vip.example/x", "REDIRECT_TARGET"},
        {"listed plain http elsewhere", 0, from, "http://plain.example/x", "REDIRECT_TARGET"},
        {"localhost", 0, "http://127.0.0.1:18520/a", "http://localhost:18520/a", "REDIRECT_TARGET"},
        {"development origin", 0, "http://127.0.0.1:18520/a", "http://127.0.0.1:18520/b",
         "http://127.0.0.1:18520/b"},
        {"development host, other port", 0, "http://127.0.0.1:18520/a", "http://127.0.0.1:18521/b",
         "REDIRECT_TARGET"},
        {"development origin over https", 0, "http://127.0.0.1:18520/a", "https://127.0.0.1:18520/b",
         "REDIRECT_TARGET"},
        {"absolute path", 0, from, "/config-tool/windows/other.json",
         "https://vip.example/config-tool/windows/other.json"},
        {"relative path", 0, from, "other.json", "https://vip.example/config-tool/windows/other.json"},
        {"dot segments", 0, from, "../../a/./b/../c", "https://vip.example/a/c"},
        {"above the root", 0, from, "../../../../x", "https://vip.example/x"},
        {"query only", 0, from, "?v=2", "https://vip.example/config-tool/windows/stable.json?v=2"},
        {"fragment dropped", 0, from, "other.json#top", "https://vip.example/config-tool/windows/other.json"},
        {"network path", 0, from, "//tokyo.example:8443/z", "https://tokyo.example:8443/z"},
        {"network path elsewhere", 0, from, "//evil.example/z", "REDIRECT_TARGET"},
        {"relative from another origin", 0, "https://tokyo.example:8443/a/b", "c",
         "https://tokyo.example:8443/a/c"},
        {"user info", 0, from, "https://vip.example@evil.example/", "REDIRECT_LOCATION"},
        {"other scheme", 0, from, "javascript:alert(1)", "REDIRECT_LOCATION"},
        {"space", 0, from, "/a b", "REDIRECT_LOCATION"},
        {"backslash", 0, from, "\\\\evil.example/x", "REDIRECT_LOCATION"},
    };
    for (const Case& c : cases) {
        Result<std::string> got = redirectAllowed(client, c.followed, c.current, c.location);
        // For refusals the error text must equal the bare code, because it is compared with want
        // as a string.
        std::string text = got.err ? got.err.text() : got.value;
        EXPECT_EQ(text, c.want) << c.name;
    }

    // A copy with a limit of zero: even a first redirect to the same origin is refused.
    HttpClient none = client;
    none.maxRedirects = 0;
    EXPECT_TRUE(redirectAllowed(none, 0, from, "https://vip.example/y").err.is("REDIRECT_LIMIT"));
}

}  // namespace
}  // namespace kestrive
