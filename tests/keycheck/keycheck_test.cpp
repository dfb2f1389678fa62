// The connection check's reading of answers, its texts and its two-at-a-time
// runner, without a network. keycheck_shop_test.cpp runs it against the shop.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "keycheck/keycheck.h"

namespace kestrive {
namespace {

TEST(KeyCheck, ModelListReadStrictly) {
    struct Case {
        const char* body;
        bool ok;
        std::vector<std::string> ids;
    } cases[] = {
        {R"({"object":"list","data":[{"id":"gpt-5.5","object":"model"},{"id":"m/2"}]})",
         true,
         {"gpt-5.5", "m/2"}},
        {R"({"data":[]})", true, {}},
        {R"({"data":[{"id":"a"}]}   )", true, {"a"}},
        {R"([{"id":"a"}])", false, {}},                     // not an object
        {R"({"models":[{"id":"a"}]})", false, {}},          // no data
        {R"({"Data":[{"id":"a"}]})", false, {}},            // names are exact
        {R"({"data":[{"id":"a"}],"data":[]})", false, {}},  // data twice
        {R"({"data":{"id":"a"}})", false, {}},              // not an array
        {R"({"data":["a"]})", false, {}},                   // entry not an object
        {R"({"data":[{"id":"a"},{"name":"b"}]})", false, {}},
        {R"({"data":[{"id":7}]})", false, {}},
        {R"({"data":[{"id":""}]})", false, {}},
        {R"({"data":[{"id":"a","id":"b"}]})", false, {}},
        {R"({"data":[{"id":"a"}]} x)", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        auto got = modelIds(c.body);
        EXPECT_EQ(!got.err, c.ok) << c.body;
        if (c.ok) {
            EXPECT_EQ(got.value, c.ids) << c.body;
        } else {
            EXPECT_TRUE(got.err.is("CHECK_ANSWER")) << c.body;
        }
    }
}

Result<HttpResponse> answer(int status, std::string body = {}, bool overLimit = false) {
    Result<HttpResponse> r;
    r.value.status = status;
    r.value.body = std::move(body);
    r.value.overLimit = overLimit;
    return r;
}

Result<HttpResponse> failure(const char* code) {
    Result<HttpResponse> r;
    r.err = Error::code(code);
    return r;
}

TEST(KeyCheck, AnswersJudgedAndWorded) {
    const std::string list = R"({"data":[{"id":"a"},{"id":"gpt-5.5"}]})";
    struct Case {
        Result<HttpResponse> got;
        KeyCheckOutcome outcome;
        const char* text;
    } cases[] = {
        {answer(200, list), KeyCheckOutcome::usable, "可用 · 0 ms · 2 个模型"},
        {answer(200, R"({"data":[{"id":"a"}]})"), KeyCheckOutcome::usable,
         "可用 · 0 ms · 默认模型 gpt-5.5 暂不可用"},
        {answer(200, list, true), KeyCheckOutcome::badAnswer, "中转站应答无法识别"},
        {answer(200, "<html>"), KeyCheckOutcome::badAnswer, "中转站应答无法识别"},
        {answer(401), KeyCheckOutcome::unauthorized, "密钥无效或已过期（401）"},
        {answer(403), KeyCheckOutcome::forbidden, "密钥无效或已过期（403）"},
        {answer(429), KeyCheckOutcome::busy, "中转站繁忙（429）"},
        {answer(500), KeyCheckOutcome::serverError, "中转站出错（500）"},
        {answer(503), KeyCheckOutcome::serverError, "中转站出错（503）"},
        {answer(302, list), KeyCheckOutcome::redirect, "中转站返回跳转（302），未跟随"},
        {answer(304), KeyCheckOutcome::redirect, "中转站返回跳转（304），未跟随"},
        // A proxy between the program and the relay, not the relay, asks for credentials.
        {answer(407), KeyCheckOutcome::proxyAuth, "代理服务器需要身份验证（407）"},
        {answer(404), KeyCheckOutcome::otherStatus, "中转站应答异常（404）"},
        {answer(204, list), KeyCheckOutcome::otherStatus, "中转站应答异常（204）"},
        {failure("HTTP_TIMEOUT"), KeyCheckOutcome::timeout, "无法连接：超时"},
        {failure("HTTP_BODY: HTTP_TIMEOUT"), KeyCheckOutcome::timeout, "无法连接：超时"},
        {failure("HTTP_BODY: HTTP_TRANSPORT: reset"), KeyCheckOutcome::network, "无法连接：网络错误"},
        {failure("HTTP_CONNECT: refused"), KeyCheckOutcome::network, "无法连接：网络错误"},
        {failure("HTTP_TRANSPORT: TLS"), KeyCheckOutcome::network, "无法连接：网络错误"},
    };
    for (const Case& c : cases) {
        KeyCheck k = judgeAnswer(c.got, "gpt-5.5");
        EXPECT_EQ(k.outcome, c.outcome) << c.text;
        EXPECT_EQ(keyCheckText(k), c.text);
    }
}

TEST(KeyCheck, SummaryCountsUsableInvalidAndUnsure) {
    auto of = [](std::vector<KeyCheckOutcome> outcomes) {
        std::vector<KeyCheck> checks;
        for (KeyCheckOutcome o : outcomes)
            checks.push_back(KeyCheck{"default", o, 0, 0, 0, {}, {}});
        return keyCheckSummary(checks);
    };
    using O = KeyCheckOutcome;
    EXPECT_EQ(of({O::usable, O::usable, O::usable, O::unauthorized}), "3 个密钥可用，1 个无效。");
    EXPECT_EQ(of({O::usable}), "1 个密钥可用。");
    EXPECT_EQ(of({O::forbidden, O::timeout, O::busy}), "0 个密钥可用，1 个无效，2 个未能确认。");
    EXPECT_EQ(of({O::redirect, O::proxyAuth}), "0 个密钥可用，2 个未能确认。");
}

// One unit per byte: the test sees exactly where the line was cut.
int byteWidth(std::string_view text) {
    return static_cast<int>(text.size());
}

TEST(KeyCheck, BillingAnswersReadStrictly) {
    const std::string small = R"({"hard_limit_usd":1,"access_until":0})";
    const std::string atTheCap = small + std::string(kModelsBodyLimit - small.size(), ' ');
    struct Case {
        Result<HttpResponse> got;
        bool ok;
        double hardLimit, accessUntil;
    } subscriptions[] = {
        {answer(200, R"({"object":"billing_subscription","hard_limit_usd":20.5,"access_until":0})"), true,
         20.5, 0},
        {answer(200, R"({"hard_limit_usd":100000000,"access_until":1766232000})"), true, 1e8, 1766232000},
        {answer(200, R"({"hard_limit_usd":-3,"access_until":0.5})"), true, -3, 0.5},
        // Exactly the cap is read; over it (as the client marks it) is not.
        {answer(200, atTheCap), true, 1, 0},
        {answer(200, small, true), false, 0, 0},
        {answer(200, R"({"error":{"message":"quota not found"}})"), false, 0, 0},
        {answer(200, R"({"hard_limit_usd":1,"access_until":0,"error":null})"), false, 0, 0},
        {answer(404, R"({"hard_limit_usd":1,"access_until":0})"), false, 0, 0},
        {answer(302, R"({"hard_limit_usd":1,"access_until":0})"), false, 0, 0},
        {answer(200, R"({"hard_limit_usd":"20","access_until":0})"), false, 0, 0},
        {answer(200, R"({"hard_limit_usd":20})"), false, 0, 0},
        {answer(200, R"({"Hard_Limit_USD":20,"access_until":0})"), false, 0, 0},
        {answer(200, R"({"hard_limit_usd":20,"hard_limit_usd":30,"access_until":0})"), false, 0, 0},
        {answer(200, R"({"hard_limit_usd":1e400,"access_until":0})"), false, 0, 0},
        {answer(200, R"({"hard_limit_usd":20,"access_until":-1})"), false, 0, 0},
        {answer(200, R"({"hard_limit_usd":20,"access_until":null})"), false, 0, 0},
        {answer(200, R"([{"hard_limit_usd":20,"access_until":0}])"), false, 0, 0},
        {answer(200, R"({"hard_limit_usd":20,"access_until":0)"), false, 0, 0},
        {failure("HTTP_TIMEOUT"), false, 0, 0},
    };
    for (const Case& c : subscriptions) {
        const std::string& body = c.got.err ? c.got.err.text() : c.got.value.body;
        Result<Subscription> got = readSubscription(c.got);
        EXPECT_EQ(!got.err, c.ok) << body.substr(0, 80);
        if (c.ok) {
            EXPECT_EQ(got.value.hardLimit, c.hardLimit) << body.substr(0, 80);
            EXPECT_EQ(got.value.accessUntil, c.accessUntil) << body.substr(0, 80);
        } else {
            EXPECT_TRUE(got.err.is("CHECK_BILLING")) << body.substr(0, 80);
        }
    }
    EXPECT_EQ(readUsage(answer(200, R"({"object":"list","total_usage":766})")).value, 766);
    for (const char* body :
         {R"({"total_usage":"766"})", R"({"usage":766})", R"({"error":"x","total_usage":1})",
          R"({"total_usage":-1e999})", R"({"total_usage":1,"total_usage":2})"})
        EXPECT_TRUE(readUsage(answer(200, body)).err.is("CHECK_BILLING")) << body;
    EXPECT_TRUE(readUsage(answer(401, R"({"total_usage":1})")).err);
}

TEST(KeyCheck, WhatIsLeftAndHowItIsShown) {
    const std::int64_t now = 1781000000;  // June 2026
    struct Case {
        const char* name;
        Subscription subscription;
        std::optional<double> usage;
        int semantics;
        const char* text;  // after "可用 · 128 ms · 42 个模型"
        bool warns;
    } cases[] = {
        {"used in hundredths", {20, 0}, 766, 1, " · 剩余额度 $12.34", false},
        {"older servers give what is left", {12.34, 0}, 999, 2, " · 剩余额度 $12.34", false},
        {"older servers need no usage", {12.345, 0}, std::nullopt, 2, " · 剩余额度 $12.34", false},
        {"exactly one unit", {1, 0}, 0, 1, " · 剩余额度 $1.00", false},
        {"cut down, never rounded up", {1, 0}, 0.1, 1, " · 剩余额度不足 $0.99", true},
        {"little left", {10, 0}, 995, 1, " · 剩余额度不足 $0.05", true},
        {"nothing left", {5, 0}, 500, 1, " · 剩余额度不足 $0.00", true},
        {"overdrawn", {5, 0}, 800, 1, " · 剩余额度不足 $0.00", true},
        {"large", {123456789.5, 0}, 0, 1, " · 剩余额度 $123456789.50", false},
        {"unlimited", {kUnlimitedQuota, 0}, std::nullopt, 1, " · 额度不限", false},
        {"unlimited in any semantics", {kUnlimitedQuota, 0}, std::nullopt, 2, " · 额度不限", false},
        {"expired", {20, 1766232000}, std::nullopt, 1, " · 已于 2025年12月20日 过期", true},
        {"expired wins over unlimited",
         {kUnlimitedQuota, static_cast<double>(now)},
         std::nullopt,
         1,
         " · 已于 2025年12月20日 过期",
         true},
        {"expiry still ahead", {20, static_cast<double>(now + 1)}, 766, 1, " · 剩余额度 $12.34", false},
        {"usage unknown: nothing, never zero", {20, 0}, std::nullopt, 1, "", false},
        {"beyond any real figure", {2e12, 0}, 0, 1, "", false},
    };
    for (const Case& c : cases) {
        KeyCheck k{"default",
                   KeyCheckOutcome::usable,
                   200,
                   128,
                   42,
                   {},
                   quotaOf(c.subscription, c.usage, c.semantics, now)};
        // The shown day is the check's to set; a fixed one keeps the text independent of the zone.
        if (k.quota.kind == QuotaKind::expired) {
            EXPECT_EQ(k.quota.endedAt, static_cast<std::int64_t>(c.subscription.accessUntil)) << c.name;
            k.quota.endedOn = "2025年12月20日";
        }
        EXPECT_EQ(keyCheckText(k), std::string("可用 · 128 ms · 42 个模型") + c.text) << c.name;
        EXPECT_EQ(quotaWarns(k.quota), c.warns) << c.name;
    }
}

TEST(KeyCheck, AmountsAndDaysWritten) {
    struct Case {
        double amount;
        const char* unit;
        const char* text;
    } amounts[] = {
        {12.34, "$", "$12.34"},
        {20 - 7.66, "$", "$12.34"},
        {0.005, "$", "$0.00"},
        {-0.01, "$", "$0.00"},
        {3, "¥", "¥3.00"},
        {3, "￥", "￥3.00"},
        {3, "€", "€3.00"},
        {3.5, "元", "3.50 元"},
        {1500, "tokens", "1500.00 tokens"},
        {1e12, "$", "$1000000000000.00"},
    };
    for (const Case& c : amounts)
        EXPECT_EQ(quotaAmount(c.amount, c.unit), c.text) << c.amount << " " << c.unit;
    LocalTime now;
    now.year = 2026;
    LocalTime ended;
    ended.year = 2026;
    ended.month = 12;
    ended.day = 5;
    EXPECT_EQ(expiryDay(ended, now), "12月5日");
    ended.year = 2025;
    EXPECT_EQ(expiryDay(ended, now), "2025年12月5日");
}

TEST(KeyCheck, LineLeavesOutPartsInOrderUntilItFits) {
    const std::string key = "已保存  **** abcd  ";
    Quota left;
    left.kind = QuotaKind::left;
    left.left = 12.34;
    const KeyCheck usual{"claude", KeyCheckOutcome::usable, 200, 128, 42, {}, left};
    const KeyCheck missing{"claude", KeyCheckOutcome::usable, 200, 128, 42, "claude-opus-4-8-long", left};
    KeyCheck missingUnknown = missing;
    missingUnknown.quota = {};
    struct Case {
        const char* name;
        const KeyCheck& check;
        std::string whole;  // the result at full width
        // The forms it takes as the room shrinks, widest first: at its own width each is the one chosen.
        std::vector<std::string> forms;
    } cases[] = {
        {"usual",
         usual,
         "可用 · 128 ms · 42 个模型 · 剩余额度 $12.34",
         {"可用 · 42 个模型 · 剩余额度 $12.34", "可用 · 剩余额度 $12.34", "可用"}},
        {"missing default model",
         missing,
         "可用 · 128 ms · 默认模型 claude-opus-4-8-long 暂不可用 · 剩余额度 $12.34",
         {"可用 · 默认模型 claude-opus-4-8-long 暂不可用 · 剩余额度 $12.34",
          "可用 · 默认模型 claude-opus-4-8-… 暂不可用 · 剩余额度 $12.34",
          "可用 · 默认模型 c… 暂不可用 · 剩余额度 $12.34", "可用 · 默认模型 … 暂不可用 · 剩余额度 $12.34",
          "可用 · 默认模型 claude-opus-4-8-long 暂不可用", "可用 · 默认模型 claude-… 暂不可用",
          "可用 · 默认模型 … 暂不可用"}},
        {"missing default model, nothing known of what is left",
         missingUnknown,
         "可用 · 128 ms · 默认模型 claude-opus-4-8-long 暂不可用",
         {"可用 · 默认模型 claude-opus-4-8-long 暂不可用", "可用 · 默认模型 claude-opus-4-8-… 暂不可用",
          "可用 · 默认模型 … 暂不可用"}},
    };
    for (const Case& c : cases) {
        const std::string whole = key + c.whole;
        EXPECT_EQ(checkedKeyLine("已保存  **** abcd", c.check, byteWidth, 1000), whole) << c.name;
        EXPECT_EQ(checkedKeyLine("已保存  **** abcd", c.check, byteWidth, static_cast<int>(whole.size())),
                  whole)
            << c.name;
        for (const std::string& form : c.forms) {
            const std::string line = key + form;
            EXPECT_EQ(checkedKeyLine("已保存  **** abcd", c.check, byteWidth, static_cast<int>(line.size())),
                      line)
                << c.name;
        }
        // Nothing fits: the shortest form stays.
        EXPECT_EQ(checkedKeyLine("已保存  **** abcd", c.check, byteWidth, 10), key + c.forms.back())
            << c.name;
    }
    // Only a usable key's line is fitted.
    const KeyCheck refused{"claude", KeyCheckOutcome::unauthorized, 401, 128, 0, {}, {}};
    EXPECT_EQ(checkedKeyLine("已保存  **** abcd", refused, byteWidth, 10), key + "密钥无效或已过期（401）");
}

TEST(KeyCheck, AtMostTwoAtATimeResultsInOrder) {
    std::vector<KeyCheckTarget> targets;
    for (const char* f : {"default", "claude", "gemini", "grok", "default"})
        targets.push_back({f, "k", "m"});
    std::mutex m;
    std::condition_variable changed;
    int running = 0, most = 0, calls = 0;
    auto probe = [&](const KeyCheckTarget& t) {
        std::unique_lock lock(m);
        ++calls;
        most = std::max(most, ++running);
        changed.notify_all();
        // Hold on until a second probe runs beside this one (or it never will).
        changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return running >= 2; });
        --running;
        KeyCheck k;
        k.family = t.family;
        k.millis = calls;
        return k;
    };
    std::vector<KeyCheck> got = checkKeys(targets, probe);
    ASSERT_EQ(got.size(), targets.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i].family, targets[i].family) << i;
    EXPECT_EQ(calls, 5);
    EXPECT_EQ(most, 2);
    EXPECT_TRUE(checkKeys({}, probe).empty());
}

}  // namespace
}  // namespace kestrive
