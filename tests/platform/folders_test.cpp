// Temporary and private folders and the tree removal, in both builds; links
// and access lists are in folders_posix_test.cpp and folders_win_test.cpp.
#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "support/tempdir.h"

namespace kestrive {
namespace {

using test::TempDir;

// Names the scripts' folders and their contents may carry.
const char* const kAwkwardNames[] = {"with space", "it's", "\xE4\xB8\xAD\xE6\x96\x87", "a b'\xE6\x96\x87"};

TEST(Folders, TempDirectoryIsAnAbsoluteFolderWithoutTrailingSeparator) {
    auto temp = tempDirectory();
    ASSERT_FALSE(temp.err) << temp.err.text();
    EXPECT_TRUE(isAbsolutePath(temp.value)) << temp.value;
    if (temp.value.size() > rootLength(temp.value)) {
        EXPECT_FALSE(isSeparator(temp.value.back())) << temp.value;
    }
    EXPECT_EQ(inspectEntry(temp.value).kind, EntryKind::directory) << temp.value;
}

TEST(Folders, PrivateFolderIsNewEachTimeAndMakesItsParents) {
    TempDir dir;
    std::string parent = joinPath(joinPath(dir.path, kAwkwardNames[3]), "missing");
    auto first = createPrivateFolder(parent, "Quorvel-Install-");
    auto second = createPrivateFolder(parent, "Quorvel-Install-");
    ASSERT_FALSE(first.err) << first.err.text();
    ASSERT_FALSE(second.err) << second.err.text();
    EXPECT_NE(first.value, second.value);
    for (const auto& made : {first.value, second.value}) {
        EXPECT_EQ(parentPath(made), parent);
        std::string name = baseName(made);
        ASSERT_EQ(name.size(), std::string("Quorvel-Install-").size() + 16) << name;
        EXPECT_EQ(name.rfind("Quorvel-Install-", 0), 0u) << name;
        EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 16), std::string::npos) << name;
        EXPECT_EQ(inspectEntry(made).kind, EntryKind::directory);
    }
}

// A temporary folder that is a file: no folder can be made below it, and the
// attempt names the step (the install and image-generation texts rest on it).
TEST(Folders, PrivateFolderUnderAFileIsRefused) {
    TempDir dir;
    test::writeFile(dir.file("Temp"), "a file");
    auto made = createPrivateFolder(dir.file("Temp"), "Quorvel-Install-");
    EXPECT_EQ(made.err.text().rfind("PRIVATE_FOLDER: ", 0), 0u) << made.err.text();
    EXPECT_EQ(test::readFile(dir.file("Temp")), "a file");
    EXPECT_EQ(test::listDir(dir.path), std::vector<std::string>{"Temp"});
}

TEST(Folders, ExclusiveCreateNeverTakesAnExistingEntry) {
    TempDir dir;
    std::string folder = dir.file("taken");
    ASSERT_FALSE(createFolderExclusive(folder));
    test::writeFile(joinPath(folder, "inside"), "kept");
    Error again = createFolderExclusive(folder);
    EXPECT_TRUE(isExistsError(again)) << again.text();
    EXPECT_EQ(test::readFile(joinPath(folder, "inside")), "kept");

    test::writeFile(dir.file("file"), "x");
    EXPECT_TRUE(isExistsError(createFolderExclusive(dir.file("file"))));
    // A missing parent is an error, not a reason to create it.
    Error orphan = createFolderExclusive(joinPath(dir.file("absent"), "child"));
    EXPECT_TRUE(orphan);
    EXPECT_FALSE(isExistsError(orphan)) << orphan.text();
}

TEST(Folders, RemoveTreeTakesEverythingWithAwkwardNames) {
    TempDir dir;
    std::string root = dir.file(kAwkwardNames[1]);
    ASSERT_FALSE(createFolderExclusive(root));
    std::string deeper = root;
    for (const char* name : kAwkwardNames) {
        deeper = joinPath(deeper, name);
        ASSERT_FALSE(makeFolder(deeper));
        test::writeFile(joinPath(deeper, std::string(name) + ".txt"), name);
        ASSERT_FALSE(makeFolder(joinPath(deeper, "empty")));
    }
    test::writeFile(joinPath(root, "install.cmd"), "echo");
    // Removing with the separator written after the folder name works the same.
    ASSERT_FALSE(removeTree(root + kPathSeparator));
    EXPECT_EQ(inspectEntry(root).kind, EntryKind::missing);
    EXPECT_TRUE(test::listDir(dir.path).empty());
}

TEST(Folders, RemoveTreeOnMissingRootOrFile) {
    TempDir dir;
    EXPECT_FALSE(removeTree(dir.file("never-made")));
    test::writeFile(dir.file("plain"), "x");
    EXPECT_FALSE(removeTree(dir.file("plain")));
    EXPECT_EQ(inspectEntry(dir.file("plain")).kind, EntryKind::missing);
}

}  // namespace
}  // namespace kestrive
