// Archives made by another implementation: Python's zipfile, when present.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/zip.h"
#include "support/tempdir.h"

namespace kestrive {
namespace {

// Skipped where the shell cannot find python3. The script writes one deflated entry of 70003
// bytes, one entry with a non-ASCII name, one folder entry made from ZipInfo, and one stored
// entry.
TEST(ZipInterop, ReadsPythonZipfileArchive) {
    if (std::system("command -v python3 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 not found: archives of another writer are not checked here";
    test::TempDir dir;
    const std::string zip = dir.file("made.zip");
    const std::string script = dir.file("make.py");
    test::writeFile(script,
                    "import sys, zipfile\n"
                    "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                    "    z.writestr('Kestrive.exe', b'MZ' + b'\\x00' * 70000 + b'end')\n"
                    "    z.writestr('\\u4f7f\\u7528\\u8bf4\\u660e.txt', 'note\\n')\n"
                    "    z.writestr(zipfile.ZipInfo('tools/'), b'')\n"
                    "    z.writestr('tools/LICENSE', b'licence', zipfile.ZIP_STORED)\n");
    // A nonzero exit status from the script fails the test before any reading.
    ASSERT_EQ(std::system(("python3 '" + script + "' '" + zip + "'").c_str()), 0);

    // Default-constructed ZipLimits; the entries must come back in the order the script wrote
    // them.
    auto read = readZip(test::readFile(zip), {});
    ASSERT_FALSE(read.err) << read.err.text();
    ASSERT_EQ(read.value.size(), 4u);
    EXPECT_EQ(read.value[0].name, "Kestrive.exe");
    EXPECT_EQ(read.value[0].data, "MZ" + std::string(70000, '\0') + "end");
    EXPECT_EQ(read.value[1].name, "使用说明.txt");
    EXPECT_EQ(read.value[1].data, "note\n");
    // Only the folder flag is checked for "tools/", not its name or data.
    EXPECT_TRUE(read.value[2].folder);
    EXPECT_EQ(read.value[3].data, "licence");
}

}  // namespace
}  // namespace kestrive
