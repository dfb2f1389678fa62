#include <gtest/gtest.h>

#include "platform/toml.h"

#include <cmath>
#include <string>

namespace kestrive {
namespace {

// A float literal too small for a double reads as 0, as the stream-based
// reader did; everything else the parser refuses stays refused.
TEST(ParseToml, TinyFloatsReadAsZero) {
    struct Case {
        const char* text;
        const char* x;  // "x" of the parsed table, as the literal's sign shows
    };
    const Case tiny[] = {
        {"x = 1e-400\nmodel = 'm'\n", "+"},
        {"x = -1E-4_00\nmodel = 'm'\n", "-"},
        {"x = +0.000_1e-330\nmodel = 'm'", "+"},
        {"x = 1e-400", "+"},
        {"\xEF\xBB\xBFx = 1e-400\nmodel = 'm'\n", "+"},
        {"s = '\xC3\xA9\xC3\xA9'\nt = { a = '\xC3\xBC', x = 7e-99999999999 }\nx = 1.5e-324\nmodel = 'm'\n",
         "+"},
    };
    for (const Case& c : tiny) {
        toml::parse_result parsed = parseToml(c.text);
        ASSERT_TRUE(parsed) << c.text;
        const auto* x = parsed.table().get_as<double>("x");
        ASSERT_NE(x, nullptr) << c.text;
        EXPECT_EQ(x->get(), 0.0) << c.text;
        EXPECT_EQ(std::signbit(x->get()), c.x[0] == '-') << c.text;
    }

    // Only the literal is touched: text that looks like it elsewhere stays.
    toml::parse_result parsed = parseToml("s = '1e-400'\na = [1e-400, 2, 3e-999]\nmodel = 'm'\n");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed.table().get_as<std::string>("s")->get(), "1e-400");
    EXPECT_EQ(parsed.table().get_as<std::string>("model")->get(), "m");
    const toml::array* a = parsed.table().get_as<toml::array>("a");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->size(), 3u);
    EXPECT_EQ(a->get_as<double>(0)->get(), 0.0);
    EXPECT_EQ(a->get_as<int64_t>(1)->get(), 2);
    EXPECT_EQ(a->get_as<double>(2)->get(), 0.0);

    EXPECT_EQ(parseToml("x = 4.9e-324\n").table().get_as<double>("x")->get(), 4.9e-324);

    // Each tiny literal costs a parse of the whole text: a few are read, a
    // document full of them is refused rather than parsed once per literal.
    auto many = [](int count) {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += "k" + std::to_string(i) + " = 1e-400\n";
        return text;
    };
    EXPECT_TRUE(parseToml(many(16)));
    EXPECT_FALSE(parseToml(many(17)));
}

TEST(ParseToml, OutOfRangeAndBadTextStayRefused) {
    for (const char* bad :
         {"x = 1e400\n", "x = -1.8e308\n", "x = 99999999999999999999\n", "x = 0x1FFFFFFFFFFFFFFFFF\n",
          "x = 1e-400\ny = \n", "x = 1e-400\nx = 2\n", "x = 1e-400e\n", "x = 1e-400\ny = 1e400\n"}) {
        EXPECT_FALSE(parseToml(bad)) << bad;
    }
}

}  // namespace
}  // namespace kestrive
