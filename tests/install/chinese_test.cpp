// Chinese initialization on the program's side: the command line's limit in
// UTF-16 units at its boundary, and the run with the powershell.exe stand-in.
// What the script itself does is tested under pwsh (tests/powershell).
#include <gtest/gtest.h>

#include "install/chinese.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/standin.h"
#include "support/tempdir.h"

namespace kestrive {
namespace {

// Counts the UTF-16 code units of a UTF-8 string, the unit the command-line limit is measured in,
// so a four-byte character counts two while each ASCII byte counts one.
std::size_t units(const std::string& text) {
    return toUtf16(text)->size();
}

TEST(Chinese, CommandLineLimitCountsUtf16Units) {
    test::TempDir dir;
    const std::string script(9000, 'x');
    // Used in the SystemRoot path so that its length in bytes and in UTF-16 units differ, and a
    // byte count would land on the wrong side of the limit.
    const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units, four bytes
    // The room the SystemRoot path leaves: padding it fills the line to exactly the limit.
    const std::string base = dir.path + "/root" + emoji;
    // Measured once with the bare base root; every case below pads that same root, so the line
    // grows by exactly the units the padding adds.
    std::size_t line = 0;
    {
        test::ScopedEnv root("SystemRoot", base);
        auto command = chineseCommand(script);
        ASSERT_FALSE(command.err) << command.err.text();
        line = units(command.value.line());
    }
    // The measured line must be below the limit so there is room to pad. The two-unit minimum is
    // needed because one case pads with room - 2 letters and then an emoji.
    ASSERT_LT(line, kChineseCommandLimit);
    // Worked case: a line of limit - 40 units gives room 40. Forty letters make exactly the limit
    // and fit, while 41 letters go one over. Thirty-eight letters plus an emoji also make the
    // limit, and 39 plus an emoji go one over.
    const std::size_t room = kChineseCommandLimit - line;
    ASSERT_GE(room, 2u);
    struct Case {
        const char* name;
        std::string root;
        bool fits;
    } cases[] = {
        {"32759 units", base + std::string(room, 'a'), true},
        {"32760 units", base + std::string(room + 1, 'a'), false},
        {"32759 with one more non-BMP character", base + std::string(room - 2, 'a') + emoji, true},
        {"32760 with one more non-BMP character", base + std::string(room - 1, 'a') + emoji, false},
    };
    for (const auto& c : cases) {
        test::ScopedEnv root("SystemRoot", c.root);
        auto command = chineseCommand(script);
        if (c.fits) {
            ASSERT_FALSE(command.err) << c.name << " " << command.err.text();
            EXPECT_EQ(units(command.value.line()), kChineseCommandLimit) << c.name;
        } else {
            EXPECT_TRUE(command.err.is("INIT_COMMAND_LENGTH")) << c.name << " " << command.err.text();
        }
    }
    // A relative root is refused before any length check, with its own code.
    test::ScopedEnv relative("SystemRoot", "Windows");
    EXPECT_TRUE(chineseCommand(script).err.is("APP_SYSTEM_PATH"));
}

// The real init script, not a filler, must leave the command line strictly under the limit with a
// minimal root.
TEST(Chinese, ScriptFitsAndCarriesItsPackageTable) {
    test::TempDir dir;
    test::ScopedEnv root("SystemRoot", dir.path);
    auto command = chineseCommand(chineseInitScript());
    ASSERT_FALSE(command.err) << command.err.text();
    EXPECT_LT(units(command.value.line()), kChineseCommandLimit);
    const std::string script(chineseInitScript());
    // Each architecture needs its own entry in the embedded JSON-like package table, opening with
    // its URL field.
    for (const char* entry : {"windows_amd64", "windows_arm64"})
        EXPECT_NE(script.find(std::string("\"") + entry + "\":{\"url\":\""), std::string::npos) << entry;
    // Every build-time value filled in.
    EXPECT_EQ(script.find("@TOKYO@"), std::string::npos);
    // No placeholder of the digest or byte-count kind may remain in the script.
    EXPECT_EQ(script.find("_SHA256@"), std::string::npos);
    EXPECT_EQ(script.find("_BYTES@"), std::string::npos);
}

#ifndef _WIN32
class ChineseRun : public test::PowerShellStandIn {};

TEST_F(ChineseRun, ScriptPassedEncodedAndOnlyExitZeroSucceeds) {
    EXPECT_FALSE(run("0", startChinese));
    EXPECT_TRUE(run("1", startChinese).is("INIT_FAILED"));
    auto runs = seen();
    ASSERT_EQ(runs.size(), 2u);
    // The run keeps its console handles rather than being handed null ones.
    EXPECT_FALSE(runs[0].nullHandles);
    ASSERT_EQ(runs[0].args.size(), 6u);
    EXPECT_EQ(runs[0].args[4], "-EncodedCommand");
    // The fifth argument decodes back to the exact script, so nothing is lost or altered in the
    // encoding.
    EXPECT_EQ(test::decodeScript(runs[0].args[5]), chineseInitScript());

    // An empty or relative SystemRoot is refused before anything starts, which is why the count of
    // recorded runs stays at two.
    for (const char* value : {"", "Windows"}) {
        test::ScopedEnv root("SystemRoot", value);
        EXPECT_TRUE(run("0", startChinese).is("APP_SYSTEM_PATH")) << value;
    }
    EXPECT_EQ(seen().size(), 2u);
}
#endif

}  // namespace
}  // namespace kestrive
