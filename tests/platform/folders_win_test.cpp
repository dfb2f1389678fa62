// Win32 folder functions: the system's temp lookup, the owner-only list of a
// private folder, and junctions, links and locked files in a tree removal.
#include <gtest/gtest.h>

#include "platform/win32.h"
// after windows.h
#include <winioctl.h>

#include <cstring>
#include <vector>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "support/acl_win.h"
#include "support/tempdir.h"

namespace kestrive {
namespace {

using test::daclOf;
using test::TempDir;
using test::userSid;

// A junction (mount point) at link pointing to the folder target; false where
// the file system or Wine has none.
bool makeJunction(const std::string& link, const std::string& target) {
    // Makes an empty folder, fills a mount-point reparse buffer naming the target, sets it on the
    // folder with FSCTL_SET_REPARSE_POINT, and returns true only if the entry then reads back as a
    // link; otherwise it removes the folder it made.
    auto w = wide(link);
    if (!::CreateDirectoryW(widePtr(w), nullptr)) return false;
    std::wstring print = *wide(target);
    std::wstring substitute = L"\\??\\" + print;
    // Counts both names with their NULs. For a target "C:\t" of 4 characters, the substitute has
    // 8, so (8+1+4+1)*2 = 28 bytes.
    std::size_t pathBytes = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
    // Sixteen bytes come first: an 8-byte header (tag, data length, reserved word) and four 16-bit
    // offset and length fields. The two names follow.
    std::vector<unsigned char> buffer(16 + pathBytes);
    auto put16 = [&](std::size_t at, std::size_t v) {
        WORD word = static_cast<WORD>(v);
        std::memcpy(&buffer[at], &word, 2);
    };
    DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(&buffer[0], &tag, 4);
    // With the 28 path bytes above, this writes 36: the 8 bytes of offset and length fields plus
    // the names.
    put16(4, 8 + pathBytes);  // data length after the 8-byte header
    put16(8, 0);
    // Lengths exclude the NUL. The print name starts just past the substitute's NUL, so for "C:\t"
    // the fields read 0, 16, 18 and 8.
    put16(10, substitute.size() * sizeof(wchar_t));
    put16(12, (substitute.size() + 1) * sizeof(wchar_t));
    put16(14, print.size() * sizeof(wchar_t));
    std::memcpy(&buffer[16], substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
    std::memcpy(&buffer[16 + (substitute.size() + 1) * sizeof(wchar_t)], print.c_str(),
                (print.size() + 1) * sizeof(wchar_t));
    // A folder opens only with backup semantics. The open-reparse-point flag makes the handle
    // refer to the folder itself, not to anything it points to.
    HandleCloser h(::CreateFileW(widePtr(w), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    DWORD returned = 0;
    bool ok =
        h.valid() && ::DeviceIoControl(h.h, FSCTL_SET_REPARSE_POINT, buffer.data(),
                                       static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
    // Closes the exclusive handle before inspectEntry and RemoveDirectoryW, which could otherwise
    // be blocked by it.
    h.reset();
    // A successful control call alone is not trusted; the entry must read back as a link.
    if (!ok || inspectEntry(link).kind != EntryKind::link) {
        ::RemoveDirectoryW(widePtr(w));
        return false;
    }
    return true;
}

// The TMP value ends in a backslash and holds spaces, a quote and non-ASCII text; tempDirectory
// must return the folder without the separator.
TEST(FoldersWin, TempDirectoryFollowsTmpWithoutTheTrailingBackslash) {
    TempDir dir;
    std::string awkward = dir.file("with space it's \xE4\xB8\xAD\xE6\x96\x87");
    ASSERT_FALSE(makeFolder(awkward));
    test::ScopedEnv tmp("TMP", awkward + "\\");
    auto temp = tempDirectory();
    ASSERT_FALSE(temp.err) << temp.err.text();
    EXPECT_EQ(temp.value, awkward);
}

TEST(FoldersWin, PrivateFolderIsOwnerOnlyFromTheStart) {
    TempDir dir;
    auto made = createPrivateFolder(dir.path, "Quorvel-Install-");
    ASSERT_FALSE(made.err) << made.err.text();
    // Protected list with inheritable (OICI) full access for SYSTEM and the current user only.
    // Under Wine, the missing P is inserted after "D:" so that the rest is still compared.
    std::string expected = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + userSid() + ")";
    std::string actual = daclOf(made.value);
    if (test::underWine() && actual.rfind("D:(", 0) == 0) actual.insert(2, "P");
    EXPECT_EQ(actual, expected);
}

TEST(FoldersWin, RemoveTreeGoesOnPastALockedFileAndReportsIt) {
    TempDir dir;
    std::string root = dir.file("root it's");
    ASSERT_FALSE(makeFolder(root));
    ASSERT_FALSE(makeFolder(joinPath(root, "a")));
    ASSERT_FALSE(makeFolder(joinPath(root, "\xE4\xB8\xAD")));
    std::string locked = joinPath(root, "a\\locked.txt");
    test::writeFile(locked, "x");
    test::writeFile(joinPath(root, "\xE4\xB8\xAD\\other.txt"), "y");
    std::string readOnly = joinPath(root, "read-only.txt");
    test::writeFile(readOnly, "z");
    // Shows that a read-only attribute does not stop the removal.
    ASSERT_TRUE(::SetFileAttributesW(widePtr(wide(readOnly)), FILE_ATTRIBUTE_READONLY));

    // Share mode 0 keeps the file locked, so the removal must go past it. It still takes the
    // sibling folder and the read-only file, then reports REMOVE_TREE with a system code.
    HandleCloser hold(
        ::CreateFileW(widePtr(wide(locked)), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(hold.valid());
    Error err = removeTree(root);
    EXPECT_TRUE(err.has("REMOVE_TREE")) << err.text();
    EXPECT_NE(err.systemCode(), 0);
    EXPECT_EQ(inspectEntry(locked).kind, EntryKind::file);
    EXPECT_EQ(inspectEntry(joinPath(root, "\xE4\xB8\xAD")).kind, EntryKind::missing);
    EXPECT_EQ(inspectEntry(readOnly).kind, EntryKind::missing);

    // Once the lock is released, a second removal finishes the tree.
    hold.reset();
    EXPECT_FALSE(removeTree(root));
    EXPECT_EQ(inspectEntry(root).kind, EntryKind::missing);
}

// Wine makes neither junctions nor symbolic links, so what the removal does
// with each kind of listed entry is also proven from attributes and tags.
TEST(FoldersWin, RemovalStepNeverEntersALink) {
    constexpr DWORD dir = FILE_ATTRIBUTE_DIRECTORY, rp = FILE_ATTRIBUTE_REPARSE_POINT,
                    plain = FILE_ATTRIBUTE_NORMAL, readOnly = FILE_ATTRIBUTE_READONLY;
    struct Case {
        DWORD attributes;
        DWORD tag;
        RemovalStep step;
    };
    const Case cases[] = {
        {dir, 0, RemovalStep::enterFolder},
        {dir | readOnly, 0, RemovalStep::enterFolder},
        {dir | rp, IO_REPARSE_TAG_MOUNT_POINT, RemovalStep::removeFolderLink},  // junction
        {dir | rp, IO_REPARSE_TAG_SYMLINK, RemovalStep::removeFolderLink},
        {dir | rp, 0x9000001AL, RemovalStep::enterFolder},  // cloud placeholder folder: plain
        {plain, 0, RemovalStep::deleteFile},
        {plain | rp, IO_REPARSE_TAG_SYMLINK, RemovalStep::deleteFile},
        {plain | rp, 0x8000001BL, RemovalStep::deleteFile},  // app execution alias
    };
    // Each case checks the step from attributes and tag alone, without touching the disk.
    for (const auto& c : cases) {
        EXPECT_EQ(win32RemovalStep(c.attributes, c.tag), c.step) << std::hex << c.attributes << " " << c.tag;
    }
}

// A folder "root" to remove and a folder "outside" with a file that must survive.
struct LinkedTree : ::testing::Test {
    // Declared before outside and root, since members start up in declaration order and both call
    // dir.file.
    TempDir dir;
    std::string outside = dir.file("outside");
    std::string root = dir.file("root");
    void SetUp() override {
        ASSERT_FALSE(makeFolder(outside));
        test::writeFile(joinPath(outside, "keep.txt"), "keep");
        ASSERT_FALSE(makeFolder(root));
    }
};

TEST_F(LinkedTree, RemoveTreeTakesAJunctionAwayButNotItsTarget) {
    // Skips the test when no junction can be made. The second junction, pointing at root itself,
    // checks that a root which is a link is refused.
    if (!makeJunction(joinPath(root, "to outside \xE4\xB8\xAD"), outside))
        GTEST_SKIP() << "junctions unavailable here (FSCTL_SET_REPARSE_POINT refused)";
    ASSERT_TRUE(makeJunction(dir.file("root-junction"), root));

    // The refused root junction must remain a link.
    EXPECT_TRUE(removeTree(dir.file("root-junction")).is("REMOVE_ROOT_LINK"));
    EXPECT_EQ(inspectEntry(dir.file("root-junction")).kind, EntryKind::link);

    // Removing root takes away the junction inside it, while keep.txt in the target survives.
    ASSERT_FALSE(removeTree(root));
    EXPECT_EQ(inspectEntry(root).kind, EntryKind::missing);
    EXPECT_EQ(test::readFile(joinPath(outside, "keep.txt")), "keep");
}

TEST_F(LinkedTree, RemoveTreeTakesSymbolicLinksAwayButNotTheirTargets) {
    auto folderLink = wide(joinPath(root, "folder-link"));
    auto fileLink = wide(joinPath(root, "file-link"));
    // Both links must exist and read as links, or the test is skipped.
    if (!::CreateSymbolicLinkW(widePtr(folderLink), widePtr(wide(outside)),
                               SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
        !::CreateSymbolicLinkW(widePtr(fileLink), widePtr(wide(joinPath(outside, "keep.txt"))),
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
        // Wine 8 answers TRUE and makes nothing: look before trusting it.
        inspectEntry(narrow(*folderLink)).kind != EntryKind::link ||
        inspectEntry(narrow(*fileLink)).kind != EntryKind::link)
        GTEST_SKIP() << "symbolic links unavailable here";
    // The removal deletes both links, but the folder and the file they point to survive.
    ASSERT_FALSE(removeTree(root));
    EXPECT_EQ(inspectEntry(root).kind, EntryKind::missing);
    EXPECT_EQ(test::readFile(joinPath(outside, "keep.txt")), "keep");
}

}  // namespace
}  // namespace kestrive
