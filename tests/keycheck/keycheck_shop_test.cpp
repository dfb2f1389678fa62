// The connection check end to end against the local shop's "/v1/models" and
// its faults (run through tests/update/with_shop.sh: ctest keycheck.shop, and
// wine.keycheck.shop with WinHTTP).
#include <gtest/gtest.h>

#include <string>

#include "keycheck/keycheck.h"
#include "platform/json.h"
#include "support/shop_client.h"
#include "support/tempdir.h"

namespace kestrive {
namespace {

constexpr char kGood[] = "sk-check-good-0123456789";
constexpr char kDisabled[] = "sk-check-disabled-0123456789";
constexpr char kUnknown[] = "sk-check-unknown-0123456789";
constexpr char kSingle[] = "sk-check-single-0123456789";

// The shop's keys: the good one lists three models, the disabled one answers
// 403; the single model's name puts a comma in the middle of its list.
const std::string kKeys = std::string(R"("keys":[{"key":")") + kGood +
                          R"(","models":["gpt-5.5","claude-opus-4-8","grok-4.7"]},{"key":")" + kDisabled +
                          R"(","status":403},{"key":")" + kSingle + R"(","models":["gpt-5.5-turbo"]}])";

std::string setup(const std::string& faults) {
    return "{\"faults\":" + faults + "," + kKeys + "}";
}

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
        int status;
        std::size_t models;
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
        KeyCheck got = checkKey(shop.vip, {"claude", c.key, c.defaultModel}, std::chrono::milliseconds(1500));
        EXPECT_EQ(got.family, "claude") << c.name;
        EXPECT_EQ(got.outcome, c.outcome) << c.name;
        EXPECT_EQ(got.status, c.status) << c.name;
        EXPECT_EQ(got.models, c.models) << c.name;
        EXPECT_EQ(got.missingDefault, c.missing) << c.name;
        EXPECT_LT(got.millis, 5000) << c.name;  // each check ends at its own deadline
        const std::string text = keyCheckText(got) + keyCheckSummary({got});
        EXPECT_EQ(text.find(c.key), std::string::npos) << c.name;
    }
    ASSERT_FALSE(shop.faults("[]"));
    EXPECT_TRUE(test::listDir(temp.path).empty());

    bool sawAgent = false;
    for (const test::ShopRequest& r : shop.requests())
        if (r.path == "/v1/models") sawAgent = r.userAgent == kProgramUserAgent;
    EXPECT_TRUE(sawAgent);
}

TEST(KeyCheckShop, CorruptBodyIsNotAList) {
    test::ShopClient shop;
    REQUIRE_TEST_SHOP(shop);
    ASSERT_FALSE(shop.faults(setup(R"([{"path":"/v1/models","fault":"corrupt"}])")));
    KeyCheck got = checkKey(shop.vip, {"default", kSingle, "gpt-5.5-turbo"});
    // The fault flips the middle byte: show that it broke the list, not just a name in it.
    HttpRequest request;
    request.url = shop.vip + "/v1/models";
    request.headers = {{"Authorization", std::string("Bearer ") + kSingle}};
    request.limit = kModelsBodyLimit;
    ASSERT_FALSE(shop.faults(setup("[]")));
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
    for (const std::string& location : {shop.tokyo + "/v1/models", std::string("/v1/models?again=1")}) {
        ASSERT_FALSE(
            shop.faults(setup(R"([{"origin":"vip","path":"/v1/models","fault":"redirect","location":")" +
                              location + R"("}])")));
        const std::size_t vipBefore = modelsRequests(shop, "vip"),
                          tokyoBefore = modelsRequests(shop, "tokyo");
        KeyCheck got = checkKey(shop.vip, {"default", kGood, "gpt-5.5"});
        EXPECT_EQ(got.outcome, KeyCheckOutcome::redirect) << location;
        EXPECT_EQ(got.status, 302) << location;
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
    EXPECT_EQ(keyCheckSummary(got), "1 个密钥可用，1 个无效，2 个未能确认。");
}

}  // namespace
}  // namespace kestrive
