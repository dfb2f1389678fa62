// The connection check's reading of answers, its texts and its two-at-a-time
// runner, without a network. keycheck_shop_test.cpp runs it against the shop.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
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
            checks.push_back(KeyCheck{"default", o, 0, 0, 0, {}});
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

TEST(KeyCheck, LineFitsItsLabelByShorteningTheModelName) {
    KeyCheck missing{"claude", KeyCheckOutcome::usable, 200, 128, 42, "claude-opus-4-8-very-long-name"};
    const std::string key = "已保存  **** abcd";
    const std::string whole = key + "  可用 · 128 ms · 默认模型 claude-opus-4-8-very-long-name 暂不可用";
    EXPECT_EQ(checkedKeyLine(key, missing, byteWidth, 1000), whole);

    const std::string timeless = key + "  可用 · 默认模型 claude-opus-4-8-very-long-name 暂不可用";
    EXPECT_EQ(checkedKeyLine(key, missing, byteWidth, static_cast<int>(whole.size()) - 1), timeless);

    const int room = static_cast<int>(timeless.size()) - 10;
    std::string cut = checkedKeyLine(key, missing, byteWidth, room);
    EXPECT_LE(static_cast<int>(cut.size()), room);
    EXPECT_EQ(cut, key + "  可用 · 默认模型 claude-opus-4-8-v… 暂不可用");

    // Nothing of the name fits: the shortest form stays.
    EXPECT_EQ(checkedKeyLine(key, missing, byteWidth, 10), key + "  可用 · 默认模型 … 暂不可用");

    KeyCheck usable{"claude", KeyCheckOutcome::usable, 200, 128, 42, {}};
    EXPECT_EQ(checkedKeyLine(key, usable, byteWidth, 1000), key + "  可用 · 128 ms · 42 个模型");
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
