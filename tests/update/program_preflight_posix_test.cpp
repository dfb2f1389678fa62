// preflightProgramTarget with links, which only the native build can make here.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/files.h"
#include "support/tempdir.h"
#include "update/program.h"

namespace kestrive {
namespace {

TEST(ProgramPreflightPosix, LinksAreRefused) {
    test::TempDir dir;
    ASSERT_FALSE(makeFolder(dir.file("real")));
    test::writeFile(dir.file("real/Kestrive.exe"), "MZ");
    ASSERT_EQ(::symlink(dir.file("real/Kestrive.exe").c_str(), dir.file("real/link.exe").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("real").c_str(), dir.file("linked").c_str()), 0);

    EXPECT_FALSE(preflightProgramTarget(dir.file("real/Kestrive.exe")));
    EXPECT_TRUE(preflightProgramTarget(dir.file("real/link.exe")).is("UPDATE_PROGRAM_TARGET"));
    // The executable is plain, but its folder is reached through a link.
    EXPECT_TRUE(preflightProgramTarget(dir.file("linked/Kestrive.exe")).is("UPDATE_PROGRAM_TARGET"));
}

}  // namespace
}  // namespace kestrive
