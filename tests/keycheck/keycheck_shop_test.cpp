// The connection check end to end against the local shop's "/v1/models", its
// billing answers and its faults (run through tests/update/with_shop.sh: ctest keycheck.shop, and
// wine.keycheck.shop with WinHTTP).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keycheck/keycheck.h"
#include "platform/json.h"
#include "support/shop_client.h"
#include "support/tempdir.h"

namespace kestrive {
namespace {

constexpr char kGood[] = "sk-check-good-0123456789";
constexpr char kDisabled[] = "sk-check-disabled-0123456789";
// This key is not in the shop's key table, so the shop answers it 401.
constexpr char kUnknown[] = "sk-check-unknown-0123456789";
constexpr char kSingle[] = "sk-check-single-0123456789";

// The shop's keys: the good one lists three models, the disabled one answers
// 403; the single model's name puts a comma in the middle of its list.
const std::string kKeys = std::string(R"("keys":[{"key":")") + kGood +
                          R"(","models":["gpt-5.5","claude-opus-4-8","grok-4.7"]},{"key":")" + kDisabled +
                          R"(","status":403},{"key":")" + kSingle + R"(","models":["gpt-5.5-turbo"]}])";

// Wraps the faults and the shared key table into one configuration, so every faults() call also
// reinstalls the keys.
std::string setup(const std::string& faults) {
    return "{\"faults\":" + faults + "," + kKeys + "}";
}

// Counts the model-list requests the shop logged for one origin; the callers compare counts taken
// before and after a check.
std::size_t modelsRequests(const test::ShopClient& shop, const char* origin) {
    std::size_t n = 0;
    for (const test::ShopRequest& r : shop.requests())
        if (r.path == "/v1/models" && r.origin == origin) ++n;
    return n;
}

TEST(KeyCheckShop, ResultTable) {
    test::ShopClient shop;
    REQUIRE_TEST_SHOP(shop);
    // Whatever the check does, it writes nothing to the temporary folder.
    test::TempDir temp;
#ifdef _WIN32
    // The temporary folder points at an empty folder, checked at the end to be empty still.
    test::ScopedEnv tmpEnv("TMP", temp.path), tempEnv("TEMP", temp.path);
#else
    test::ScopedEnv tmpEnv("TMPDIR", temp.path);
#endif
    struct Case {
        const char* name;
        std::string faults;
        const char* key;
        const char* defaultModel;
        KeyCheckOutcome outcome;
        // 0 when no HTTP answer arrived.
        int status;
        std::size_t models;
        // Names the default model when the list lacks it, otherwise "".
        const char* missing;
    } cases[] = {
        {"good key", "[]", kGood, "gpt-5.5", KeyCheckOutcome::usable, 200, 3, ""},
        {"default model missing", "[]", kGood, "gemini-3.5-flash", KeyCheckOutcome::usable, 200, 3,
         "gemini-3.5-flash"},
        {"unknown key", "[]", kUnknown, "gpt-5.5", KeyCheckOutcome::unauthorized, 401, 0, ""},
        {"disabled key", "[]", kDisabled, "gpt-5.5", KeyCheckOutcome::forbidden, 403, 0, ""},
        {"busy", R"([{"path":"/v1/models","fault":"status","status":429}])", kGood, "gpt-5.5",
         KeyCheckOutcome::busy, 429, 0, ""},
        {"server error", R"([{"path":"/v1/models","fault":"status","status":500}])", kGood, "gpt-5.5",
         KeyCheckOutcome::serverError, 500, 0, ""},
        {"stall before the answer", R"([{"path":"/v1/models","fault":"stall","seconds":30}])", kGood,
         "gpt-5.5", KeyCheckOutcome::timeout, 0, 0, ""},
        {"stall inside the body", R"([{"path":"/v1/models","fault":"stall","seconds":30,"after":20}])", kGood,
         "gpt-5.5", KeyCheckOutcome::timeout, 0, 0, ""},
        // Spaces after the JSON: exactly the cap is still a list, one byte more is refused unread.
        {"body of exactly 1 MiB", R"([{"path":"/v1/models","fault":"size","bytes":1048576}])", kGood,
         "gpt-5.5", KeyCheckOutcome::usable, 200, 3, ""},
        {"body over 1 MiB", R"([{"path":"/v1/models","fault":"size","bytes":1048577}])", kGood, "gpt-5.5",
         KeyCheckOutcome::badAnswer, 200, 0, ""},
        {"cut body", R"([{"path":"/v1/models","fault":"size","bytes":40}])", kGood, "gpt-5.5",
         KeyCheckOutcome::badAnswer, 200, 0, ""},
        {"no answer", R"([{"path":"/v1/models","fault":"refuse"}])", kGood, "gpt-5.5",
         KeyCheckOutcome::network, 0, 0, ""},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(shop.faults(setup(c.faults))) << c.name;
        // 1.5 s per check, so each 30 s stall ends as a timeout long before the shop would answer.
        KeyCheck got = checkKey(shop.vip, {"claude", c.key, c.defaultModel}, std::chrono::milliseconds(1500));
        EXPECT_EQ(got.family, "claude") << c.name;
        EXPECT_EQ(got.outcome, c.outcome) << c.name;
        EXPECT_EQ(got.status, c.status) << c.name;
        EXPECT_EQ(got.models, c.models) << c.name;
        EXPECT_EQ(got.missingDefault, c.missing) << c.name;
        // Under 5000 ms even for the stalls, because the check's own 1.5 s bound ends it.
        EXPECT_LT(got.millis, 5000) << c.name;  // each check ends at its own deadline
        // Neither the per-key text nor the summary may contain the key.
        const std::string text = keyCheckText(got) + keyCheckSummary({got});
        EXPECT_EQ(text.find(c.key), std::string::npos) << c.name;
    }
    ASSERT_FALSE(shop.faults("[]"));
    EXPECT_TRUE(test::listDir(temp.path).empty());

    // sawAgent ends up reflecting only the last model-list request in the log, which must carry
    // the program's user agent.
    bool sawAgent = false;
    for (const test::ShopRequest& r : shop.requests())
        if (r.path == "/v1/models") sawAgent = r.userAgent == kProgramUserAgent;
    EXPECT_TRUE(sawAgent);
}

// A key of the billing table: the shop's members for it, and the line's ending.
struct BillingKey {
    const char* name;
    const char* key;
    std::string members;  // billing members of its key object, "" for none
    // Passed to checkKey as its billing semantics.
    int semantics;        // the client's
    std::string faults;
    std::string ending;  // after "可用 · N ms · 3 个模型"
    bool warns;
};

TEST(KeyCheckShop, WhatIsLeftTable) {
    test::ShopClient shop;
    REQUIRE_TEST_SHOP(shop);
    const std::string subscription = "/v1/dashboard/billing/subscription",
                      usage = "/v1/dashboard/billing/usage";
    const BillingKey cases[] = {
        {"some left", "sk-bill-left-0123456789", R"("quota":20,"used":7.66)", 1, "[]", " · 剩余额度 $12.34",
         false},
        {"little left", "sk-bill-little-0123456789", R"("quota":10,"used":9.95)", 1, "[]",
         " · 剩余额度不足 $0.05", true},
        {"nothing left", "sk-bill-none-0123456789", R"("quota":5,"used":5)", 1, "[]", " · 剩余额度不足 $0.00",
         true},
        {"unlimited", "sk-bill-unlimited-0123456789", R"("unlimited":true,"used":3)", 1, "[]", " · 额度不限",
         false},
        // Noon UTC: 20 December 2025 in every zone within 11 hours of it, and a year before the clock's.
        {"expired", "sk-bill-expired-0123456789", R"("quota":20,"expires":1766232000)", 1, "[]",
         " · 已于 2025年12月20日 过期", true},
        {"expiry ahead", "sk-bill-ahead-0123456789", R"("quota":20,"used":1,"expires":4102444800)", 1, "[]",
         " · 剩余额度 $19.00", false},
        {"older server, client told so", "sk-bill-older-0123456789",
         R"("quota":20,"used":7.66,"semantics":2)", 2, "[]", " · 剩余额度 $12.34", false},
        // The older semantics asks no usage: a usage path that stalls costs nothing.
        {"older server, usage stalls", "sk-bill-older-0123456789", R"("quota":20,"used":7.66,"semantics":2)",
         2, R"([{"path":")" + usage + R"(","fault":"stall","seconds":30}])", " · 剩余额度 $12.34", false},
        {"relay without the endpoints", "sk-bill-plain-0123456789", "", 1, "[]", "", false},
        {"error object with status 200", "sk-bill-error-0123456789",
         R"("quota":20,"used":1,"billingError":"no quota for this token")", 1, "[]", "", false},
        {"malformed subscription", "sk-bill-left-0123456789", R"("quota":20,"used":7.66)", 1,
         R"([{"path":")" + subscription + R"(","fault":"size","bytes":30}])", "", false},
        {"malformed usage", "sk-bill-left-0123456789", R"("quota":20,"used":7.66)", 1,
         R"([{"path":")" + usage + R"(","fault":"size","bytes":10}])", "", false},
        {"subscription of exactly 1 MiB", "sk-bill-left-0123456789", R"("quota":20,"used":7.66)", 1,
         R"([{"path":")" + subscription + R"(","fault":"size","bytes":1048576}])", " · 剩余额度 $12.34",
         false},
        {"oversized subscription", "sk-bill-left-0123456789", R"("quota":20,"used":7.66)", 1,
         R"([{"path":")" + subscription + R"(","fault":"size","bytes":1048577}])", "", false},
        {"oversized usage", "sk-bill-left-0123456789", R"("quota":20,"used":7.66)", 1,
         R"([{"path":")" + usage + R"(","fault":"size","bytes":1048577}])", "", false},
        {"stall on the subscription only", "sk-bill-left-0123456789", R"("quota":20,"used":7.66)", 1,
         R"([{"path":")" + subscription + R"(","fault":"stall","seconds":30}])", "", false},
        {"stall inside the usage body", "sk-bill-left-0123456789", R"("quota":20,"used":7.66)", 1,
         R"([{"path":")" + usage + R"(","fault":"stall","seconds":30,"after":5}])", "", false},
        {"401 on billing only", "sk-bill-left-0123456789", R"("quota":20,"used":7.66)", 1,
         R"([{"path":"/v1/dashboard/billing/*","fault":"status","status":401}])", "", false},
        {"500 on billing only", "sk-bill-left-0123456789", R"("quota":20,"used":7.66)", 1,
         R"([{"path":"/v1/dashboard/billing/*","fault":"status","status":500}])", "", false},
        {"billing redirected", "sk-bill-left-0123456789", R"("quota":20,"used":7.66)", 1,
         R"([{"path":"/v1/dashboard/billing/*","fault":"redirect","location":")" + shop.tokyo + subscription +
             R"("}])",
         "", false},
        {"no answer to the usage", "sk-bill-left-0123456789", R"("quota":20,"used":7.66)", 1,
         R"([{"path":")" + usage + R"(","fault":"refuse"}])", "", false},
    };
    for (const BillingKey& c : cases) {
        // Each case installs one key listing three models, so the text always shows three models
        // before the billing part.
        std::string keys = std::string(R"({"key":")") + c.key + R"(","models":["gpt-5.5","o-test","m3"])";
        if (!c.members.empty()) keys += "," + c.members;
        ASSERT_FALSE(shop.faults("{\"faults\":" + c.faults + ",\"keys\":[" + keys + "}]}")) << c.name;
        const std::size_t seenBefore = shop.requests().size();
        const auto before = std::chrono::steady_clock::now();
        // A stall is cut short by the key's deadline; the other cases get the real one.
        const bool stalls = c.faults.find("stall") != std::string::npos;
        // Cases without a stall use the real kKeyCheckLimit.
        const auto limit = stalls ? std::chrono::milliseconds(1500) : kKeyCheckLimit;
        KeyCheck got = checkKey(shop.vip, {"default", c.key, "gpt-5.5"}, limit, c.semantics);
        const auto took = std::chrono::steady_clock::now() - before;
        // The key stays usable whatever the billing answers did, and its time is the list's alone.
        EXPECT_EQ(got.outcome, KeyCheckOutcome::usable) << c.name;
        // millis counts only the model list, so it stays under 1000 ms even when a billing stall
        // runs to the 1.5 s limit.
        EXPECT_LT(got.millis, 1000) << c.name;
        if (stalls) {
            // The whole check, billing included, ends within 4 s, so the billing requests share
            // the key's one deadline rather than each getting its own.
            EXPECT_LT(took, std::chrono::milliseconds(4000)) << c.name << ": the key's one deadline holds";
        }
        const std::string text = keyCheckText(got);
        EXPECT_EQ(text, "可用 · " + std::to_string(got.millis) + " ms · 3 个模型" + c.ending) << c.name;
        EXPECT_EQ(quotaWarns(got.quota), c.warns) << c.name;
        EXPECT_EQ(text.find(c.key), std::string::npos) << c.name;
        // Every request went to where the key belongs, under the one prefix.
        const std::vector<test::ShopRequest> seen = shop.requests();
        // Only this case's requests are checked. All go to vip, and only to the model list or
        // billing paths, so the redirect case's tokyo location is never followed.
        for (std::size_t i = seenBefore; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].origin, "vip") << c.name << ": " << seen[i].path;
            EXPECT_TRUE(seen[i].path == "/v1/models" || seen[i].path.rfind("/v1/dashboard/billing/", 0) == 0)
                << c.name << ": " << seen[i].path;
        }
    }
    ASSERT_FALSE(shop.faults("[]"));
}

TEST(KeyCheckShop, CorruptBodyIsNotAList) {
    test::ShopClient shop;
    REQUIRE_TEST_SHOP(shop);
    ASSERT_FALSE(shop.faults(setup(R"([{"path":"/v1/models","fault":"corrupt"}])")));
    // Uses the default limit and semantics.
    KeyCheck got = checkKey(shop.vip, {"default", kSingle, "gpt-5.5-turbo"});
    // The fault flips the middle byte: show that it broke the list, not just a name in it.
    HttpRequest request;
    request.url = shop.vip + "/v1/models";
    request.headers = {{"Authorization", std::string("Bearer ") + kSingle}};
    request.limit = kModelsBodyLimit;
    ASSERT_FALSE(shop.faults(setup("[]")));
    // A plain fetch of the same list without the fault. Flipping the lowest bit of its middle byte
    // reproduces the fault locally, and ASSERT fails if that flip happens to leave valid JSON.
    auto plain = httpSend(HttpClient{}, std::chrono::steady_clock::now() + std::chrono::seconds(10), request);
    ASSERT_FALSE(plain.err);
    std::string flipped = plain.value.body;
    flipped[flipped.size() / 2] ^= 0x01;
    ASSERT_TRUE(parseJson(flipped).err) << "the middle byte of this list is not one that breaks it";
    EXPECT_EQ(got.outcome, KeyCheckOutcome::badAnswer);
    ASSERT_FALSE(shop.faults("[]"));
}

TEST(KeyCheckShop, RedirectIsNeverFollowed) {
    test::ShopClient shop;
    REQUIRE_TEST_SHOP(shop);
    // Both an absolute location on tokyo and a relative one on vip.
    for (const std::string& location : {shop.tokyo + "/v1/models", std::string("/v1/models?again=1")}) {
        ASSERT_FALSE(
            shop.faults(setup(R"([{"origin":"vip","path":"/v1/models","fault":"redirect","location":")" +
                              location + R"("}])")));
        const std::size_t vipBefore = modelsRequests(shop, "vip"),
                          tokyoBefore = modelsRequests(shop, "tokyo");
        KeyCheck got = checkKey(shop.vip, {"default", kGood, "gpt-5.5"});
        EXPECT_EQ(got.outcome, KeyCheckOutcome::redirect) << location;
        EXPECT_EQ(got.status, 302) << location;
        // A fixed text with the status code and no timing.
        EXPECT_EQ(keyCheckText(got), "中转站返回跳转（302），未跟随");
        // One request to where the key belongs, none to where the answer pointed.
        EXPECT_EQ(modelsRequests(shop, "vip"), vipBefore + 1) << location;
        EXPECT_EQ(modelsRequests(shop, "tokyo"), tokyoBefore) << location;
    }
    ASSERT_FALSE(shop.faults("[]"));
}

TEST(KeyCheckShop, EveryKeyWithinItsOwnDeadline) {
    test::ShopClient shop;
    REQUIRE_TEST_SHOP(shop);
    // The first two requests stall; the other two keys still get their answers.
    ASSERT_FALSE(shop.faults(setup(R"([{"path":"/v1/models","fault":"stall","seconds":30,"times":2}])")));
    std::vector<KeyCheckTarget> targets = {{"default", kGood, "gpt-5.5"},
                                           {"claude", kGood, "claude-opus-4-8"},
                                           {"gemini", kUnknown, "gemini-3.5-flash"},
                                           {"grok", kGood, "grok-4.7"}};
    // Each probe has its own 1.5 s deadline, so the two stalls do not use up the other keys' time.
    auto probe = [&](const KeyCheckTarget& t) {
        return checkKey(shop.vip, t, std::chrono::milliseconds(1500));
    };
    std::vector<KeyCheck> got = checkKeys(targets, probe);
    ASSERT_FALSE(shop.faults("[]"));
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].outcome, KeyCheckOutcome::timeout);
    EXPECT_EQ(got[1].outcome, KeyCheckOutcome::timeout);
    EXPECT_EQ(got[2].outcome, KeyCheckOutcome::unauthorized);
    EXPECT_EQ(got[3].outcome, KeyCheckOutcome::usable);
    // One usable key, one invalid (the 401), and the two timeouts counted as unconfirmed.
    EXPECT_EQ(keyCheckSummary(got), "1 个密钥可用，1 个无效，2 个未能确认。");
}

}  // namespace
}  // namespace kestrive
