// The JSON reader on its own: names matched as the classic decoders match
// them, the nesting limit at its edge, and bytes JSON has no place for.
#include <gtest/gtest.h>

#include <string>

#include "platform/json.h"

namespace kestrive {
namespace {

TEST(JsonNames, FoldAsciiAndTheTwoLettersThatFoldToIt) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    const Case cases[] = {
        {"permissions", "PERMISSIONS", true},
        {"Model", "model", true},
        {"", "", true},
        {"\xE2\x84\xAA"
         "ey",
         "key", true},  // KELVIN SIGN
        {"\xE2\x84\xAA"
         "ey",
         "KEY", true},
        {"ha\xC5\xBF"
         "h",
         "hash", true},  // LONG S
        {"ha\xC5\xBF"
         "h",
         "HASH", true},
        {"\xE2\x84\xAA", "\xE2\x84\xAA", true},
        {"\xC3\xA9", "\xC3\x89", false},  // é and É: no other letter folds
        {"\xC4\xB1", "i", false},         // dotless i
        {"\xE2\x84", "k", false},         // a sign cut short
        {"\xE2\x84\xAB", "k", false},     // ANGSTROM SIGN, next to KELVIN
        {"\xC5\xBE", "s", false},         // ž, next to LONG S
        {"perm", "permissions", false},
        {"key", "keys", false},
        {"k", "\xE2\x84\xAA\xE2\x84\xAA", false},
        {"a_b", "a-b", false},
        {"@", "`", false},  // one apart from 'A' and 'a', not letters
        {"[", "{", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(jsonNameEquals(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(jsonNameEquals(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

TEST(JsonNames, TheLastMatchWins) {
    Result<JsonValue> v = parseJson(R"({"Model":"a","other":1,"\u212aey":"b","model":"c","KEY":"d"})");
    ASSERT_FALSE(v.err);
    ASSERT_NE(jsonMember(v.value, "MODEL"), nullptr);
    EXPECT_EQ(jsonMember(v.value, "MODEL")->text, "c");
    EXPECT_EQ(jsonMember(v.value, "key")->text, "d");
    EXPECT_EQ(jsonMember(v.value, "missing"), nullptr);
    EXPECT_EQ(v.value.members.size(), 5u);  // repeats are kept, in document order
}

// `levels` arrays inside one another around a value, inside an object or not.
std::string nested(std::size_t levels, bool inObject) {
    std::string text = std::string(levels, '[') + "1" + std::string(levels, ']');
    return inObject ? "{\"a\":" + text + "}" : text;
}

TEST(JsonDepth, TheLimitAtItsEdge) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"arrays at the limit", nested(kJsonMaxDepth, false), ""},
        {"arrays one deeper", nested(kJsonMaxDepth + 1, false), "JSON_DEPTH"},
        {"inside an object at the limit", nested(kJsonMaxDepth - 1, true), ""},
        {"inside an object one deeper", nested(kJsonMaxDepth, true), "JSON_DEPTH"},
        {"far deeper, and cut short", std::string(100000, '['), "JSON_DEPTH"},
        {"objects one deeper",
         [] {
             std::string t;
             for (std::size_t i = 0; i <= kJsonMaxDepth; ++i)
                 t += "{\"a\":";
             return t + "1" + std::string(kJsonMaxDepth + 1, '}');
         }(),
         "JSON_DEPTH"},
        {"wide but shallow",
         [] {
             std::string t = "[";
             for (std::size_t i = 0; i < kJsonMaxDepth * 4; ++i)
                 t += i ? ",[]" : "[]";
             return t + "]";
         }(),
         ""},
    };
    for (const Case& c : cases) {
        Result<JsonValue> v = parseJson(c.text);
        EXPECT_EQ(v.err.text(), c.error) << c.name;
    }
    // What is read at the limit is written back the same.
    Result<JsonValue> deepest = parseJson(nested(kJsonMaxDepth, false));
    ASSERT_FALSE(deepest.err);
    EXPECT_EQ(writeJson(deepest.value), nested(kJsonMaxDepth, false));
}

TEST(JsonText, NulAndWhatFollowsTheValue) {
    struct Case {
        std::string text;
        bool ok;
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"{}", true},          {" {} \r\n\t", true},    {"{}\0"s, false},
        {"[1]\0junk"s, false}, {"\"a\0b\""s, false},    {"{\"a\0\":1}"s, false},
        {"\0"s, false},        {"\"a\\u0000b\"", true},  // an escaped NUL is a character like any other
        {"{} {}", false},      {"{},", false},          {"", false},
        {"   ", false},
    };
    for (const Case& c : cases) {
        Result<JsonValue> v = parseJson(c.text);
        EXPECT_EQ(!v.err, c.ok) << testing::PrintToString(c.text);
        if (!c.ok) {
            EXPECT_EQ(v.err.text().substr(0, 11), "JSON_SYNTAX") << v.err.text();
        }
    }
    Result<JsonValue> escaped = parseJson("\"a\\u0000b\"");
    EXPECT_EQ(escaped.value.text, std::string("a\0b", 3));
}

TEST(JsonNumbers, TooLargeForADoubleReadAsJavaScriptReadsIt) {
    const std::string text = R"({"a":1e400,"b":[-12e999,1.5,2],"c":1E+309})";
    EXPECT_EQ(parseJson(text).err.text().substr(0, 11), "JSON_SYNTAX");
    Result<JsonValue> v = parseJson(text, JsonRead{.overflowToInfinity = true});
    ASSERT_FALSE(v.err) << v.err.text();
    EXPECT_EQ(writeJson(v.value, JsonStyle{.infinityAsOverflow = true}),
              R"({"a":1e999,"b":[-1e999,1.5,2],"c":1e999})");
    EXPECT_EQ(writeJson(v.value), R"({"a":null,"b":[null,1.5,2],"c":null})");
    // Each costs a parse of the whole text: a text full of them stays refused.
    std::string many = "[";
    for (int i = 0; i < 17; ++i)
        many += i ? ",1e400" : "1e400";
    EXPECT_TRUE(parseJson(many.substr(0, many.size() - 6) + "]", JsonRead{.overflowToInfinity = true})
                    .value.isArray());
    EXPECT_TRUE(parseJson(many + "]", JsonRead{.overflowToInfinity = true}).err);
}

}  // namespace
}  // namespace kestrive
