// A crash in the middle of writing a catalogue: the child is killed by the
// file-size limit while it writes, as a power cut would stop it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "platform/files.h"
#include "platform/paths.h"
#include "support/tempdir.h"
#include "update/cache.h"
#include "update/install.h"
#include "update/update_fixture.h"

namespace kestrive {
namespace {

TEST(InstallUpdate, CrashWhileWritingTheCatalogueLeavesNoFileUnderItsDigest) {
    test::TempDir dir;
    const std::string folder = joinPath(dir.path, "updates");
    const std::string catalogue = test::catalogueA();
    const Release record = test::recordFor(catalogue, 2026100905);
    const std::string envelope = test::signedEnvelope(record);
    // Cut the write half-way: the test catalogue's size varies with the
    // build's settings, so no fixed limit fits every build.
    const rlim_t cut = catalogue.size() / 2;
    ASSERT_GT(cut, 0u);

    pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        struct rlimit limit = {cut, cut};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::signal(SIGXFSZ, SIG_DFL);
        installUpdate(folder, envelope, catalogue, atomicReplace, test::updateTestKey());
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the write was not cut off";
    EXPECT_FALSE(test::exists(cachedCataloguePath(folder, record)));

    // What the crash left behind does not stand in the way of the next install.
    ASSERT_FALSE(installUpdate(folder, envelope, catalogue, atomicReplace, test::updateTestKey()));
    EXPECT_EQ(test::readFile(cachedCataloguePath(folder, record)), catalogue);
}

}  // namespace
}  // namespace kestrive
