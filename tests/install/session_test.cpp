// Install tickets: the decision on one answer of the installer service (a
// table), and installSession over real sockets against the local shop
// (tests/update/with_shop.sh), whose faults stand in for a failing origin.
#include <gtest/gtest.h>

#include "install/install.h"
#include "support/shop_client.h"

namespace kestrive {
namespace {

using namespace std::chrono_literals;

// Builds a service answer. skipAuth is spliced in raw, so it must be a JSON literal such as true
// or false.
std::string answer(const std::string& ticket, const char* skipAuth = "false") {
    return "{\"ticket\":\"" + ticket + "\",\"skipAuth\":" + skipAuth + "}";
}

// The cases show the rules. A ticket has 20 to 256 letters, digits, hyphens or underscores. A
// well-formed answer with an unusable ticket gives INSTALL_AUTH_TICKET. A non-200 status, a
// non-object, a wrongly typed member or a body over 8192 bytes gives INSTALL_AUTH_RESPONSE.
TEST(InstallSession, AnswerDecidesTheTicket) {
    const std::string t20(20, 'a'), t256(256, 'Z');
    // 5 + 27 = 32 characters.
    const std::string mixed = "Ab9_-" + std::string(27, 'x');
    struct Case {
        const char* name;
        int status;
        std::string body;
        bool withKey;
        const char* code;  // "" = accepted
        std::string ticket;
    } cases[] = {
        {"20 characters", 200, answer(t20), true, "", t20},
        {"256 characters", 200, answer(t256), true, "", t256},
        {"every allowed character", 200, answer(mixed), true, "", mixed},
        {"19 characters", 200, answer(std::string(19, 'a')), true, "INSTALL_AUTH_TICKET", ""},
        {"257 characters", 200, answer(std::string(257, 'a')), true, "INSTALL_AUTH_TICKET", ""},
        {"a dot", 200, answer(std::string(10, 'a') + "." + std::string(10, 'a')), true, "INSTALL_AUTH_TICKET",
         ""},
        {"no ticket", 200, "{\"skipAuth\":true}", true, "INSTALL_AUTH_TICKET", ""},
        // With a key "skipAuth" is not consulted.
        {"key and skipAuth", 200, answer(t20, "true"), true, "", t20},
        {"no key, skipAuth", 200, answer("", "true"), false, "", ""},
        {"no key, skipAuth with a ticket", 200, answer(t20, "true"), false, "", ""},
        {"no key, no skipAuth", 200, answer(t20), false, "INSTALL_AUTH_TICKET", ""},
        {"no key, skipAuth absent", 200, "{}", false, "INSTALL_AUTH_TICKET", ""},
        {"member names in any case", 200, "{\"TICKET\":\"" + t20 + "\",\"extra\":1}", true, "", t20},
        {"redirect with a valid answer", 302, answer(t20, "true"), true, "INSTALL_AUTH_RESPONSE", ""},
        {"redirect without a key", 307, answer("", "true"), false, "INSTALL_AUTH_RESPONSE", ""},
        {"server error", 500, answer(t20), true, "INSTALL_AUTH_RESPONSE", ""},
        {"not JSON", 200, "<html>", true, "INSTALL_AUTH_RESPONSE", ""},
        {"ticket not a string", 200, "{\"ticket\":12345678901234567890123}", true, "INSTALL_AUTH_RESPONSE",
         ""},
        {"skipAuth a string", 200, "{\"skipAuth\":\"true\"}", false, "INSTALL_AUTH_RESPONSE", ""},
        {"an array", 200, "[]", true, "INSTALL_AUTH_RESPONSE", ""},
        {"8192 bytes", 200, answer(t20) + std::string(8192 - answer(t20).size(), ' '), true, "", t20},
        {"8193 bytes", 200, answer(t20) + std::string(8193 - answer(t20).size(), ' '), true,
         "INSTALL_AUTH_RESPONSE", ""},
    };
    // Without a key, a true skipAuth yields an empty ticket even when one was sent; a false or
    // absent skipAuth gives INSTALL_AUTH_TICKET. Member names match in any case, and unknown
    // members are ignored.
    for (const auto& c : cases) {
        // A hand-built response, so no request is made.
        HttpResponse response;
        response.status = c.status;
        response.body = c.body;
        auto got = sessionTicket(response, c.withKey);
        EXPECT_EQ(got.err.text(), c.code) << c.name;
        if (!got.err) {
            EXPECT_EQ(got.value, c.ticket) << c.name;
        }
    }
    // overLimit alone is enough to refuse, even with a valid 200 body.
    HttpResponse over;
    over.status = 200;
    over.body = answer(t20);
    over.overLimit = true;
    EXPECT_TRUE(sessionTicket(over, true).err.is("INSTALL_AUTH_RESPONSE"));
}

// vip is origins[0]; any other origin, even an unknown one, maps to tokyo.
TEST(InstallSession, OriginsAndFolders) {
    auto origins = installerOrigins();
    ASSERT_EQ(origins.size(), 2u);
    EXPECT_NE(origins[0], origins[1]);
    EXPECT_EQ(launcherFolder(origins[0]), "vip");
    EXPECT_EQ(launcherFolder(origins[1]), "tokyo");
    EXPECT_EQ(launcherFolder("https://elsewhere.example"), "tokyo");
    HttpClient client = newInstallClient();
    // The install client never follows redirects and gives each request 15 s.
    EXPECT_FALSE(client.followRedirects);
    EXPECT_EQ(client.perRequest, std::chrono::milliseconds(15000));
}

// Against the shop: what it issues, and what a misbehaving origin ends in.
TEST(InstallShop, SessionAgainstTheShop) {
    test::ShopClient shop;
    REQUIRE_TEST_SHOP(shop);
    const std::string key = "sk-test-install-0123456789";
    struct Case {
        const char* name;
        std::string faults;
        std::string key;
        const char* code;
        bool ticket;
    } cases[] = {
        {"ticket for a key", "[]", key, "", true},
        {"no key: skipAuth", "[]", "", "", false},
        {"redirect carrying the answer",
         R"([{"path":"/installer-api/session","fault":"redirect","status":302,"location":"/installer-api/session"}])",
         key, "INSTALL_AUTH_RESPONSE", false},
        {"server error", R"([{"path":"/installer-api/session","fault":"status","status":500}])", key,
         "INSTALL_AUTH_RESPONSE", false},
        {"answer over 8192 bytes", R"([{"path":"/installer-api/session","fault":"size","bytes":8193}])", key,
         "INSTALL_AUTH_RESPONSE", false},
        {"answer of 8192 bytes", R"([{"path":"/installer-api/session","fault":"size","bytes":8192}])", key,
         "", true},
        {"connection refused", R"([{"path":"*","fault":"refuse"}])", key, "INSTALL_AUTH_NETWORK", false},
        {"key the service refuses", "[]", "bad key", "INSTALL_AUTH_RESPONSE", false},
    };
    // Each call gets a fresh 20 s deadline. Without a key, the value returned is expected to fail
    // validTicket. A key the service refuses gives INSTALL_AUTH_RESPONSE, not INSTALL_AUTH_TICKET.
    for (const auto& c : cases) {
        ASSERT_FALSE(shop.faults(c.faults)) << c.name;
        auto got = installSession(std::chrono::steady_clock::now() + 20s, newInstallClient(), shop.vip,
                                  "windows", "server", c.key);
        EXPECT_EQ(got.err.text(), c.code) << c.name;
        if (!got.err) {
            EXPECT_EQ(validTicket(got.value), c.ticket) << c.name << " " << got.value.size();
        }
    }
    ASSERT_FALSE(shop.faults("[]"));
    // The shop answers 403 to a wrong Origin and 415 to a wrong type: a ticket
    // proves both headers; the log shows them too.
    auto got = installSession(std::chrono::steady_clock::now() + 20s, newInstallClient(), shop.tokyo,
                              "windows", "lanzou", key);
    // Against tokyo over lanzou, the call must succeed; the request log then shows what was sent.
    ASSERT_FALSE(got.err) << got.err.text();
    auto seen = shop.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().origin, "tokyo");
    EXPECT_EQ(seen.back().method, "POST");
    EXPECT_EQ(seen.back().path, "/installer-api/session");
    // The Origin header names the origin called, here tokyo.
    EXPECT_EQ(seen.back().originHeader, shop.tokyo);
    EXPECT_EQ(seen.back().contentType, "application/json");
}

TEST(InstallShop, StalledOriginEndsAtTheLimit) {
    test::ShopClient shop;
    REQUIRE_TEST_SHOP(shop);
    // The stall outlasts the test's time-out: only the limit can end the call.
    ASSERT_FALSE(shop.faults(R"([{"path":"/installer-api/session","fault":"stall","seconds":600}])"));
    HttpClient client = newInstallClient();
    client.perRequest = 2s;  // the same code path as the 15 s, sooner
    auto got =
        installSession(std::chrono::steady_clock::now() + 20s, client, shop.vip, "windows", "server", "sk-x");
    // The per-request limit ends the call long before the 20 s deadline. A time-out counts as
    // INSTALL_AUTH_NETWORK, like a refused connection.
    EXPECT_TRUE(got.err.is("INSTALL_AUTH_NETWORK")) << got.err.text();
    ASSERT_FALSE(shop.faults("[]"));
}

}  // namespace
}  // namespace kestrive
