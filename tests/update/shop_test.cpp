// The update client against the local shop's two origins, over real sockets:
// libcurl natively, WinHTTP in the Windows tests under Wine. The shop runs as
// a process of its own (tests/update/with_shop.sh starts it and names it in
// the environment); its test faults stand in for a misbehaving origin.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "platform/files.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "support/shop_client.h"
#include "support/tempdir.h"
#include "update/cache.h"
#include "update/client.h"
#include "update/update_fixture.h"

namespace kestrive {
namespace {

using namespace std::chrono_literals;

const std::int64_t kRevision = 2026100905;

struct Seen {
    std::string origin;
    std::string path;
    std::string userAgent = {};
    std::string cacheControl = {};
    bool operator==(const Seen& o) const { return origin == o.origin && path == o.path; }
};

struct Shop : test::ShopClient {
    std::vector<Seen> seen() const {
        std::vector<Seen> out;
        for (const auto& r : requests())
            out.push_back({r.origin, r.path, r.userAgent, r.cacheControl});
        return out;
    }
    void publish(const Release& record, const std::string& catalogue) {
        test::publish(root, test::signedEnvelope(record), record, catalogue);
    }
    std::string path(const Release& record) { return std::string(kUpdateFolder) + record.Profiles.Path; }
};

#define REQUIRE_SHOP(shop) REQUIRE_TEST_SHOP(shop)

std::string fault(const std::string& origin, const std::string& path, const std::string& rest) {
    return "{\"origin\":\"" + origin + "\",\"path\":\"" + path + "\"," + rest + "}";
}

struct CheckRun {
    UpdateCheck result;
    std::vector<Seen> seen;  // requests of this check only
    test::TempDir cache;
};

void check(Shop& shop, const Release& current, CheckRun& run, std::chrono::milliseconds limit = 60s) {
    std::size_t before = shop.seen().size();
    run.result =
        checkUpdate(updateContext(limit), newUpdateClient({shop.tokyo, shop.vip}), {shop.tokyo, shop.vip},
                    run.cache.path, atomicReplace, current, test::updateTestKey());
    std::vector<Seen> all = shop.seen();
    run.seen.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end());
}

const char kStable[] = "/config-tool/windows/stable.json";

// Which origin serves, and what the check makes of the record it offers.
TEST(UpdateShop, OriginsAndRecords) {
    Shop shop;
    REQUIRE_SHOP(shop);
    const Release current = test::recordFor(test::catalogueA(), kRevision);
    const Release next = test::recordFor(test::catalogueB(), kRevision + 1);
    const std::string nextPath = shop.path(next);
    struct Case {
        const char* name;
        Release offered;
        std::string faults;
        const char* code;  // "" = accepted
        std::vector<Seen> seen;
    } cases[] = {
        {"tokyo refuses, vip serves",
         next,
         fault("tokyo", "*", "\"fault\":\"refuse\""),
         "",
         {{"tokyo", kStable}, {"vip", kStable}, {"vip", nextPath}}},
        {"tokyo's catalogue fails its digest, vip's is taken",
         next,
         fault("tokyo", nextPath, "\"fault\":\"corrupt\""),
         "",
         {{"tokyo", kStable}, {"tokyo", nextPath}, {"vip", kStable}, {"vip", nextPath}}},
        {"both refuse",
         next,
         fault("", "*", "\"fault\":\"refuse\""),
         "HTTP_",
         {{"tokyo", kStable}, {"vip", kStable}}},
        {"304 for the record",
         next,
         fault("", kStable, "\"fault\":\"status\",\"status\":304"),
         "UPDATE_HTTP",
         {}},
        {"206 for the catalogue",
         next,
         fault("", nextPath, "\"fault\":\"status\",\"status\":206"),
         "UPDATE_HTTP",
         {}},
        {"same revision and catalogue: stored again",
         current,
         "",
         "",
         {{"tokyo", kStable}, {"tokyo", shop.path(current)}}},
        {"same revision, other catalogue",
         test::recordFor(test::catalogueB(), kRevision),
         "",
         "UPDATE_CONFLICT",
         {}},
        {"older revision", test::recordFor(test::catalogueA(), kRevision - 1), "", "UPDATE_DOWNGRADE", {}},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(shop.faults("[" + c.faults + "]")) << c.name;
        shop.publish(c.offered, c.offered.Profiles.SHA256 == next.Profiles.SHA256 ? test::catalogueB()
                                                                                  : test::catalogueA());
        CheckRun run;
        check(shop, current, run);
        if (!c.seen.empty()) {
            EXPECT_EQ(run.seen, c.seen) << c.name;
        }
        const std::string stored = joinPath(run.cache.path, "current.json");
        if (*c.code) {
            EXPECT_TRUE(run.result.err.has(c.code)) << c.name << ": " << run.result.err.text();
            EXPECT_FALSE(test::exists(stored)) << c.name;
            continue;
        }
        ASSERT_FALSE(run.result.err) << c.name << ": " << run.result.err.text();
        EXPECT_EQ(run.result.release.Revision, c.offered.Revision) << c.name;
        EXPECT_EQ(test::readFile(stored), test::signedEnvelope(c.offered)) << c.name;
    }
    EXPECT_FALSE(shop.faults("[]"));
}

// The record's cap, whatever the framing says: a true length, chunked, and a
// body that ends with the connection (no length at all).
TEST(UpdateShop, RecordSizeCap) {
    Shop shop;
    REQUIRE_SHOP(shop);
    const Release current = test::recordFor(test::catalogueA(), kRevision);
    const Release next = test::recordFor(test::catalogueB(), kRevision + 1);
    shop.publish(next, test::catalogueB());
    for (const char* framing : {"length", "chunked", "close"}) {
        for (int bytes : {32768, 32769}) {
            ASSERT_FALSE(shop.faults("[" +
                                     fault("", kStable,
                                           "\"fault\":\"size\",\"bytes\":" + std::to_string(bytes) +
                                               ",\"framing\":\"" + framing + "\"") +
                                     "]"));
            CheckRun run;
            check(shop, current, run);
            if (bytes == 32768) {
                EXPECT_FALSE(run.result.err) << framing << " " << bytes << ": " << run.result.err.text();
            } else {
                EXPECT_TRUE(run.result.err.is("UPDATE_SIZE"))
                    << framing << " " << bytes << ": " << run.result.err.text();
            }
        }
    }
    EXPECT_FALSE(shop.faults("[]"));
}

// Hops alternate between the two origins; the last one leads to the record.
std::string chain(const Shop& shop, int hops, const std::string& last) {
    std::string faults;
    for (int i = 1; i <= hops; ++i) {
        const bool onTokyo = i % 2 == 1;
        const std::string from = i == 1 ? kStable : "/config-tool/windows/hop" + std::to_string(i);
        const std::string to = i == hops ? last
                                         : (onTokyo ? shop.vip : shop.tokyo) + "/config-tool/windows/hop" +
                                               std::to_string(i + 1);
        if (!faults.empty()) faults += ",";
        faults +=
            fault(onTokyo ? "tokyo" : "vip", from, "\"fault\":\"redirect\",\"location\":\"" + to + "\"");
    }
    return "[" + faults + "]";
}

Result<std::string> fetchFrom(const Shop& shop, const std::string& url,
                              std::chrono::milliseconds limit = 30s) {
    return fetch(newUpdateClient({shop.tokyo, shop.vip}), updateContext(limit), url, kEnvelopeMaxBytes);
}

TEST(UpdateShop, Redirects) {
    Shop shop;
    REQUIRE_SHOP(shop);
    const Release next = test::recordFor(test::catalogueB(), kRevision + 1);
    shop.publish(next, test::catalogueB());
    const std::string vipPort = shop.vip.substr(shop.vip.rfind(':'));
    struct Case {
        const char* name;
        std::string faults;
        const char* code;  // "" = the record arrives
    } cases[] = {
        {"five hops between the origins", chain(shop, 5, shop.vip + kStable), ""},
        {"a sixth hop", chain(shop, 6, shop.vip + kStable), "UPDATE_REDIRECT"},
        {"another host", chain(shop, 1, "http://localhost" + vipPort + kStable), "UPDATE_REDIRECT"},
        {"same host, another port", chain(shop, 1, "http://127.0.0.1:1" + std::string(kStable)),
         "UPDATE_REDIRECT"},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(shop.faults(c.faults)) << c.name;
        Result<std::string> got = fetchFrom(shop, shop.tokyo + kStable);
        if (*c.code) {
            EXPECT_TRUE(got.err.has(c.code)) << c.name << ": " << got.err.text();
        } else {
            EXPECT_EQ(got.value, test::signedEnvelope(next)) << c.name << ": " << got.err.text();
        }
    }

    // Origins known only over https: a hop to their plain http form is refused.
    ASSERT_FALSE(shop.faults(chain(shop, 1, shop.tokyo + kStable)));
    const std::string httpsTokyo = "https://" + shop.tokyo.substr(std::string("http://").size());
    Result<std::string> got = fetch(newUpdateClient({httpsTokyo, shop.vip}), updateContext(30s),
                                    shop.tokyo + kStable, kEnvelopeMaxBytes);
    EXPECT_TRUE(got.err.has("UPDATE_REDIRECT")) << got.err.text();

    // A whole check follows the hops too, and the catalogue comes from the origin it started at.
    ASSERT_FALSE(shop.faults(chain(shop, 5, shop.vip + kStable)));
    CheckRun run;
    check(shop, test::recordFor(test::catalogueA(), kRevision), run);
    EXPECT_FALSE(run.result.err) << run.result.err.text();
    ASSERT_FALSE(run.seen.empty());
    EXPECT_EQ(run.seen.back(), (Seen{"tokyo", shop.path(next)}));
    EXPECT_FALSE(shop.faults("[]"));
}

TEST(UpdateShop, StallEndsAtTheDeadline) {
    Shop shop;
    REQUIRE_SHOP(shop);
    shop.publish(test::recordFor(test::catalogueB(), kRevision + 1), test::catalogueB());
    struct Case {
        const char* name;
        std::string faults;
        const char* code;
    } cases[] = {
        {"before the headers", fault("", kStable, "\"fault\":\"stall\",\"seconds\":20"), "HTTP_TIMEOUT"},
        {"in the body", fault("", kStable, "\"fault\":\"stall\",\"seconds\":20,\"after\":100"),
         "UPDATE_SIZE"},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(shop.faults("[" + c.faults + "]")) << c.name;
        auto start = std::chrono::steady_clock::now();
        Result<std::string> got = fetchFrom(shop, shop.tokyo + kStable, 2s);
        EXPECT_TRUE(got.err.has(c.code)) << c.name << ": " << got.err.text();
        // Not a timing target: it did not wait for the shop.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << c.name;
    }
    // One deadline for the whole check: the second origin gets what the first left.
    CheckRun run;
    auto start = std::chrono::steady_clock::now();
    check(shop, test::recordFor(test::catalogueA(), kRevision), run, 2s);
    EXPECT_TRUE(run.result.err.has("HTTP_TIMEOUT")) << run.result.err.text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_FALSE(shop.faults("[]"));
}

TEST(UpdateShop, FetchRefusesAddressesOutsideThePolicy) {
    Shop shop;
    REQUIRE_SHOP(shop);
    const std::string port = shop.vip.substr(shop.vip.rfind(':'));
    for (const std::string& url : {"http://localhost" + port + kStable, "ftp://127.0.0.1" + port + kStable,
                                   "http://example.com" + std::string(kStable), std::string("not a url")}) {
        EXPECT_TRUE(fetch(newUpdateClient({shop.tokyo, shop.vip}), updateContext(30s), url, kEnvelopeMaxBytes)
                        .err.is("UPDATE_URL"))
            << url;
    }
    ASSERT_FALSE(shop.faults("[]"));
    shop.publish(test::recordFor(test::catalogueA(), kRevision), test::catalogueA());
    std::size_t before = shop.seen().size();
    EXPECT_FALSE(fetch(newUpdateClient({shop.tokyo, shop.vip}), updateContext(30s), shop.vip + kStable,
                       kEnvelopeMaxBytes)
                     .err);
    std::vector<Seen> seen = shop.seen();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().userAgent, "Quorvel-Kestrive/2");
    EXPECT_EQ(seen.back().cacheControl, "no-cache");
}

}  // namespace
}  // namespace kestrive
