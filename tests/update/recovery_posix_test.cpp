// A run that dies in the middle of writing the tool folder (here: killed by
// the file-size limit) leaves nothing under a final name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/zip_write.h"
#include "support/tempdir.h"
#include "update/recovery.h"

namespace kestrive {
namespace {

TEST(RecoveryPosix, DyingWriteLeavesNoFinalName) {
    const std::string exe(1 << 20, 'x');
    const std::string zip = writeZip({zipRecord(kRecoveryExe, exe), zipRecord("LICENSE", "l"),
                                      zipRecord("NOTICE", "n"), zipRecord("README.md", "r")});
    test::TempDir dir;
    const std::string tool = dir.file("tool");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Past 64 KiB the write raises SIGXFSZ, which ends the process on the spot.
        ::signal(SIGXFSZ, SIG_DFL);
        struct rlimit limit = {64 << 10, 64 << 10};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        extractRecovery(zip, tool, digest(exe));
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the write was not cut off";
    EXPECT_FALSE(test::exists(joinPath(tool, kRecoveryExe)));
    // What the cut left is the temporary it was writing, under another name.
    std::vector<std::string> left = test::listDir(tool);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].substr(left[0].size() - 4), ".tmp");
}

}  // namespace
}  // namespace kestrive
