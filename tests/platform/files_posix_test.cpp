// POSIX backend: links refused, modes 0600/0700.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "platform/files.h"
#include "platform/paths.h"
#include "support/tempdir.h"

namespace kestrive {
namespace {

using test::TempDir;

mode_t modeOf(const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(FilesPosix, LinksAreRefused) {
    TempDir dir;
    test::writeFile(dir.file("target"), "secret");
    ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
    auto r = regularRead(dir.file("link"), kConfigFileMaxBytes);
    EXPECT_TRUE(r.err.is("CONFIG_NOT_REGULAR"));
    EXPECT_FALSE(r.bytes.has_value());

    // A profile folder that is a link: refused whether the child exists or not.
    ASSERT_FALSE(makeFolder(dir.file("real")));
    ASSERT_EQ(::symlink(dir.file("real").c_str(), dir.file("profile").c_str()), 0);
    std::string codex = joinPath(dir.file("profile"), ".codex");
    EXPECT_TRUE(checkedDirectory(codex).is("CONFIG_DIRECTORY_LINK"));
    EXPECT_FALSE(test::exists(joinPath(dir.file("real"), ".codex")));
    ASSERT_FALSE(makeFolder(joinPath(dir.file("real"), ".codex")));
    EXPECT_TRUE(checkedDirectory(codex).is("CONFIG_DIRECTORY_LINK"));
    EXPECT_TRUE(checkedDirectory(joinPath(codex, "deeper")).is("CONFIG_DIRECTORY_LINK"));

    // A backup is never a second name of a link, nor of what it points to.
    ASSERT_FALSE(createPrivate(dir.file("private"), "x"));
    ASSERT_EQ(::symlink(dir.file("private").c_str(), dir.file("to-private").c_str()), 0);
    PrivateWrite w;
    EXPECT_TRUE(startLink(dir.file("to-private"), dir.file("backup"), w).is("CONFIG_NOT_REGULAR"));
    EXPECT_FALSE(test::exists(dir.file("backup")));

    // createPrivate never writes through a dangling link.
    ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), dir.file("dangling").c_str()), 0);
    EXPECT_TRUE(createPrivate(dir.file("dangling"), "x"));
    EXPECT_FALSE(test::exists(dir.file("elsewhere")));
}

// A file-size limit makes the write itself fail (EFBIG) after the file was
// created and protected.
TEST(FilesPosix, FailedWriteRemovesTheFile) {
    TempDir dir;
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    if (old.rlim_max != RLIM_INFINITY && old.rlim_max < 4) GTEST_SKIP() << "file size limit below 4 bytes";
    auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Error err = createPrivate(dir.file("k.json"), "more than four bytes");
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldSignal);
    EXPECT_EQ(err.systemCode(), EFBIG) << err.text();
    EXPECT_TRUE(test::listDir(dir.path).empty());
}

TEST(FilesPosix, Permissions) {
    TempDir dir;
    ASSERT_FALSE(createPrivate(dir.file("f"), "x"));
    EXPECT_EQ(modeOf(dir.file("f")), 0600u);
    ASSERT_FALSE(checkedDirectory(joinPath(dir.file("d"), "e")));
    EXPECT_EQ(modeOf(dir.file("d")) & 0077, 0u);
    test::writeFile(dir.file("g"), "x");
    ::chmod(dir.file("g").c_str(), 0644);
    ASSERT_FALSE(protectFile(dir.file("g")));
    EXPECT_EQ(modeOf(dir.file("g")), 0600u);
}

}  // namespace
}  // namespace kestrive
