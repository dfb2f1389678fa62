// The TOML writer: whatever toml++ reads, written back, reads as an equal table.
#include <gtest/gtest.h>

#include "platform/toml_write.h"

namespace kestrive {
namespace {

TEST(TomlWrite, WrittenBackReadsTheSame) {
    const char* const cases[] = {
        // strings: backslashes, quotes, control characters, DEL, non-ASCII, multi-line and literal forms
        "path = 'C:\\Users\\张三\\repo'\n"
        "quoted = \"say \\\"hi\\\" \\\\ there\"\n"
        "controls = \"a\\tb\\nc\\rd\\u0001e\\u007F\\u001F\\bf\"\n"
        "emoji = \"完成 ✓ \\U0001F600\"\n"
        "multi = \"\"\"\nline one\nline \"two\"\n\"\"\"\n"
        "literal = '''\n\\d+ 'quoted'\n'''\n"
        "empty = \"\"\n",
        // keys that need quotes, dotted keys
        "\"a.b\" = 1\n\"\" = 2\n\"with space\" = 3\n'C:\\x' = 4\n\"名字\" = 5\n\"q\\\"uote\" = 6\n"
        "site.\"google.com\" = true\nx.y.z = 7\n",
        // numbers
        "i = 9223372036854775807\nj = -9223372036854775808\nhex = 0xDEADBEEF\noct = 0o755\nbin = 0b1010\n"
        "f1 = 0.1\nf2 = 1e300\nf3 = -0.0\nf4 = 5e-324\nf5 = inf\nf6 = -inf\nf7 = nan\nf8 = 1.0\nf9 = 3e21\n"
        "f10 = 0.30000000000000004\nf11 = -1.5e-7\n",
        // dates and times
        "odt = 1979-05-27T07:32:00Z\nodt2 = 1979-05-27T00:32:00.999999-07:00\nodt3 = "
        "1979-05-27T00:32:00+05:30\n"
        "ldt = 1979-05-27T07:32:00.5\nld = 1979-05-27\nlt = 07:32:00\nlt2 = 00:32:00.000001\n",
        // arrays
        "a = []\nb = [[1, 2], [\"x\", [3.5]], []]\nc = [{ x = 1 }, { y = { z = [] } }, {}]\nd = [true, "
        "1979-05-27]\n",
        // tables: empty, inline, tables of tables only, arrays of tables with their own sub-tables
        "[empty]\n[inline]\nt = { a = 1, b = { c = \"d\" }, e = {} }\n[only.sub.tables]\nk = 1\n"
        "[[profiles.p.hooks]]\nrun = \"a\"\n[profiles.p.hooks.when]\nevent = "
        "\"start\"\n[[profiles.p.hooks.steps]]\n"
        "n = 1\n[[profiles.p.hooks.steps]]\nn = 2\n[[profiles.p.hooks]]\nrun = \"b\"\n"
        "[mcp_servers.\"docs.v2\"]\ncommand = \"npx\"\nenv = { \"A.B\" = \"1\" }\n",
        "",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        toml::parse_result original = parseToml(text);
        ASSERT_TRUE(original);
        std::string written = writeToml(original.table());
        toml::parse_result again = parseToml(written);
        ASSERT_TRUE(again) << written << "\n" << again.error().description();
        EXPECT_TRUE(again.table() == original.table()) << written;
        EXPECT_EQ(writeToml(again.table()), written);
    }
}

}  // namespace
}  // namespace kestrive
