// POSIX folder functions: TMPDIR, mode 0700, and symbolic links that must
// never be followed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "support/tempdir.h"

namespace kestrive {
namespace {

using test::TempDir;

TEST(FoldersPosix, TempDirectoryFromTmpdir) {
    struct Case {
        const char* tmpdir;
        const char* folder;  // null: "TEMP_FOLDER"
    };
    const Case cases[] = {
        {"", "/tmp"}, {"/var/tmp/", "/var/tmp"}, {"/srv/with space//", "/srv/with space"},
        {"/", "/"},   {"relative/tmp", nullptr},
    };
    for (const auto& c : cases) {
        test::ScopedEnv env("TMPDIR", c.tmpdir);
        auto temp = tempDirectory();
        if (c.folder == nullptr) {
            EXPECT_TRUE(temp.err.is("TEMP_FOLDER")) << c.tmpdir << ": " << temp.err.text();
        } else {
            EXPECT_FALSE(temp.err) << c.tmpdir;
            EXPECT_EQ(temp.value, c.folder) << c.tmpdir;
        }
    }
}

TEST(FoldersPosix, PrivateFolderIsOwnerOnlyWhateverTheUmask) {
    TempDir dir;
    mode_t old = ::umask(0);
    auto made = createPrivateFolder(dir.path, "p-");
    ::umask(old);
    ASSERT_FALSE(made.err) << made.err.text();
    struct stat st;
    ASSERT_EQ(::stat(made.value.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Field condition: a temporary folder moved elsewhere through a link among
// its ancestors. The work folder is made below it; it is never a link itself,
// and the configuration folders keep refusing such a path.
TEST(FoldersPosix, PrivateFolderAcceptsLinksAboveItButIsNeverOne) {
    TempDir dir;
    ASSERT_FALSE(makeFolder(dir.file("real")));
    ASSERT_EQ(::symlink(dir.file("real").c_str(), dir.file("link").c_str()), 0);
    for (const auto& parent : {dir.file("link"), joinPath(dir.file("link"), "below")}) {
        auto made = createPrivateFolder(parent, "p-");
        ASSERT_FALSE(made.err) << parent << ": " << made.err.text();
        EXPECT_EQ(parentPath(made.value), parent);
        EXPECT_EQ(inspectEntry(made.value).kind, EntryKind::directory);
        EXPECT_FALSE(removeTree(made.value));
    }
    EXPECT_EQ(test::listDir(dir.file("real")), std::vector<std::string>{"below"});
    EXPECT_TRUE(checkedDirectory(joinPath(dir.file("link"), "codex")).is("CONFIG_DIRECTORY_LINK"));
    // An existing link at the very name is taken for an existing entry, not followed.
    EXPECT_TRUE(isExistsError(createFolderExclusive(dir.file("link"))));
}

TEST(FoldersPosix, RemoveTreeRemovesLinksButNotWhatTheyPointTo) {
    TempDir dir;
    std::string outside = dir.file("outside");
    ASSERT_FALSE(makeFolder(outside));
    test::writeFile(joinPath(outside, "keep.txt"), "keep");
    test::writeFile(dir.file("keep-file"), "keep");

    std::string root = dir.file("root");
    std::string sub = joinPath(root, "it's \xE4\xB8\xAD");
    ASSERT_FALSE(makeFolder(root));
    ASSERT_FALSE(makeFolder(sub));
    ASSERT_EQ(::symlink(outside.c_str(), joinPath(sub, "to-folder").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("keep-file").c_str(), joinPath(root, "to-file").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), joinPath(root, "dangling").c_str()), 0);

    // A root that is itself a link is refused and stays as it is.
    ASSERT_EQ(::symlink(root.c_str(), dir.file("root-link").c_str()), 0);
    EXPECT_TRUE(removeTree(dir.file("root-link")).is("REMOVE_ROOT_LINK"));
    EXPECT_EQ(inspectEntry(dir.file("root-link")).kind, EntryKind::link);
    EXPECT_EQ(inspectEntry(sub).kind, EntryKind::directory);

    ASSERT_FALSE(removeTree(root));
    EXPECT_EQ(inspectEntry(root).kind, EntryKind::missing);
    EXPECT_EQ(test::readFile(joinPath(outside, "keep.txt")), "keep");
    EXPECT_EQ(test::readFile(dir.file("keep-file")), "keep");
}

}  // namespace
}  // namespace kestrive
