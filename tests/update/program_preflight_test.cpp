// preflightProgramTarget: what it refuses before the updater is written. A
// read-only folder cannot be made here (tests run as root; Wine ignores
// access lists), so the probe's creation is what fails.
#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/paths.h"
#include "support/tempdir.h"
#include "update/program.h"

namespace kestrive {
namespace {

bool startsWith(const Error& err, const char* code) {
    return err.text().rfind(code, 0) == 0;
}

TEST(ProgramPreflight, TargetAndFolderMustBePlainAndWritable) {
    test::TempDir dir;
    const std::string exe = dir.file("Kestrive.exe");
    test::writeFile(exe, "MZ");
    ASSERT_FALSE(makeFolder(dir.file("folder.exe")));

    EXPECT_FALSE(preflightProgramTarget(exe));
    EXPECT_EQ(test::listDir(dir.path), (std::vector<std::string>{"Kestrive.exe", "folder.exe"}))
        << "the probe is removed again";

    EXPECT_TRUE(startsWith(preflightProgramTarget(dir.file("missing.exe")), "UPDATE_PROGRAM_TARGET"));
    EXPECT_TRUE(startsWith(preflightProgramTarget(dir.file("folder.exe")), "UPDATE_PROGRAM_TARGET"));
    EXPECT_TRUE(startsWith(preflightProgramTarget(joinPath(dir.file("none"), "Kestrive.exe")),
                           "UPDATE_PROGRAM_TARGET"));

    std::string probed;
    Error denied = preflightProgramTargetWith(exe, [&](const std::string& path) {
        probed = path;
        return Error::system("Access is denied.", 5);
    });
    EXPECT_TRUE(startsWith(denied, "UPDATE_PROGRAM_PERMISSION")) << denied.text();
    EXPECT_EQ(parentPath(probed), dir.path);
    EXPECT_EQ(baseName(probed).rfind(".quorvel-update-probe-", 0), 0u) << probed;
}

}  // namespace
}  // namespace kestrive
