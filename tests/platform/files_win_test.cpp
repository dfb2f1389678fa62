// Win32 backend: access lists read back as SDDL, DPAPI, links, sharing.
#include <gtest/gtest.h>

#include "platform/win32.h"
// after windows.h
#include <wincrypt.h>

#include "keystore/statefile.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "support/acl_win.h"
#include "support/tempdir.h"

namespace kestrive {
namespace {

using test::daclOf;
using test::TempDir;
using test::underWine;
using test::userSid;

void expectOwnerOnly(const std::string& path) {
    std::string expected = "D:P(A;;FA;;;SY)(A;;FA;;;" + userSid() + ")";
    std::string actual = daclOf(path);
    if (underWine() && actual.rfind("D:(", 0) == 0) actual.insert(2, "P");
    EXPECT_EQ(actual, expected) << path;
}

TEST(FilesWin, CreatePrivateGivesOwnerOnlyProtectedList) {
    TempDir dir;
    ASSERT_FALSE(createPrivate(dir.file("k.json"), "secret"));
    expectOwnerOnly(dir.file("k.json"));
}

TEST(FilesWin, SavedStateFileIsOwnerOnly) {
    TempDir dir;
    test::ScopedEnv env("LOCALAPPDATA", dir.path);
    State s;
    s.Credentials = std::map<std::string, Credential>{{"claude", {"c-key", ""}}};
    ASSERT_FALSE(saveState(s));
    auto path = statePath();
    ASSERT_FALSE(path.err);
    expectOwnerOnly(path.value);
}

TEST(FilesWin, SealUsesUserScopeAndDescription) {
    auto sealed = seal("payload", false);
    ASSERT_FALSE(sealed.err);
    DATA_BLOB in{static_cast<DWORD>(sealed.value.size()), reinterpret_cast<BYTE*>(sealed.value.data())};
    DATA_BLOB out{};
    LPWSTR description = nullptr;
    ASSERT_TRUE(
        ::CryptUnprotectData(&in, &description, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.pbData), out.cbData), "payload");
    EXPECT_EQ(narrow(description), "Quorvel ChatGPT API");
    ::LocalFree(out.pbData);
    ::LocalFree(description);
}

TEST(FilesWin, ProtectWithNulInPathFailsWithTheSystemError) {
    // A path whose wide form is null makes the Windows call fail with its own error.
    TempDir dir;
    Error err = protectFile(dir.file(std::string("x\0y", 3)));
    EXPECT_TRUE(err);
    EXPECT_NE(err.systemCode(), 0);
}

TEST(FilesWin, ReplaceOntoFileHeldOpenWithoutDeleteSharingFails) {
    TempDir dir;
    test::writeFile(dir.file("src"), "new");
    test::writeFile(dir.file("dst"), "old");
    auto w = wide(dir.file("dst"));
    HandleCloser held(
        ::CreateFileW(widePtr(w), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held.valid());
    EXPECT_TRUE(atomicReplace(dir.file("src"), dir.file("dst")));
    held.reset();
    EXPECT_EQ(test::readFile(dir.file("dst")), "old");
    EXPECT_EQ(test::readFile(dir.file("src")), "new");
}

TEST(FilesWin, SymbolicLinksAreRefusedWhereTheSystemMakesThem) {
    TempDir dir;
    test::writeFile(dir.file("target"), "secret");
    ASSERT_FALSE(makeFolder(dir.file("realdir")));
    auto link = wide(dir.file("link"));
    auto target = wide(dir.file("target"));
    // Wine 8 answers TRUE and makes nothing: look before trusting it.
    if (!::CreateSymbolicLinkW(widePtr(link), widePtr(target),
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
        ::GetFileAttributesW(widePtr(link)) == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "symbolic links unavailable here (the tag table below covers the classification)";
    EXPECT_EQ(inspectEntry(dir.file("link")).kind, EntryKind::link);
    EXPECT_TRUE(regularRead(dir.file("link"), kConfigFileMaxBytes).err.is("CONFIG_NOT_REGULAR"));
    PrivateWrite w;
    EXPECT_TRUE(startLink(dir.file("link"), dir.file("backup"), w).is("CONFIG_NOT_REGULAR"));
    EXPECT_FALSE(test::exists(dir.file("backup")));

    auto dlink = wide(dir.file("profile"));
    auto dtarget = wide(dir.file("realdir"));
    if (!::CreateSymbolicLinkW(widePtr(dlink), widePtr(dtarget),
                               SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
        ::GetFileAttributesW(widePtr(dlink)) == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "directory links unavailable here";
    EXPECT_TRUE(checkedDirectory(joinPath(dir.file("profile"), ".codex")).is("CONFIG_DIRECTORY_LINK"));
    EXPECT_FALSE(test::exists(joinPath(dir.file("realdir"), ".codex")));
}

// Field condition: files in a OneDrive folder carry cloud-files tags even
// when fully on the device. Only name surrogates are links; the configuration
// reads refuse every other tag too, the self-update takes cloud and
// deduplicated files for plain ones.
TEST(FilesWin, ReparseTagsAreToldApart) {
    constexpr DWORD dir = FILE_ATTRIBUTE_DIRECTORY, rp = FILE_ATTRIBUTE_REPARSE_POINT,
                    plain = FILE_ATTRIBUTE_ARCHIVE;
    constexpr DWORD cloud = 0x9000001A, cloudVariant = 0x9000601A, lastCloudVariant = 0x9000F01A,
                    dedup = 0x80000013, appExecLink = 0x8000001B, wof = 0x80000017, lxLink = 0xA000001D;
    struct Case {
        DWORD attributes, tag;
        EntryKind kind;
        bool replaceable;  // by the self-update
    } cases[] = {
        {plain, 0, EntryKind::file, true},
        {dir, 0, EntryKind::directory, false},
        {plain | rp, IO_REPARSE_TAG_SYMLINK, EntryKind::link, false},
        {dir | rp, IO_REPARSE_TAG_SYMLINK, EntryKind::link, false},
        {dir | rp, IO_REPARSE_TAG_MOUNT_POINT, EntryKind::link, false},  // junction
        {plain | rp, lxLink, EntryKind::link, false},                    // any other name surrogate
        {dir | rp, 0x20000099, EntryKind::link, false},
        {dir | rp, cloud, EntryKind::directory, false},  // cloud placeholder folder counts as plain
        {plain | rp, dedup, EntryKind::file, true},
        {plain | rp, cloud, EntryKind::otherReparse, true},
        {plain | rp, cloudVariant, EntryKind::otherReparse, true},
        {plain | rp, lastCloudVariant, EntryKind::otherReparse, true},
        {plain | rp, appExecLink, EntryKind::otherReparse, false},
        {plain | rp, wof, EntryKind::otherReparse, false},
    };
    for (const auto& c : cases) {
        EntryKind kind = classifyWin32Entry(c.attributes, c.tag);
        EXPECT_EQ(kind, c.kind) << std::hex << c.attributes << " " << c.tag;
        EntryInfo entry;
        entry.kind = kind;
        entry.reparseTag = (c.attributes & rp) ? c.tag : 0;
        EXPECT_EQ(replaceableFile(entry), c.replaceable) << std::hex << c.attributes << " " << c.tag;
    }
}

// Only "not found" is missing; a bad name or a share that cannot be reached
// must never read as "no file", or an unreachable state folder would look
// like a first run with no keys.
TEST(FilesWin, OnlyANotFoundEntryIsMissing) {
    struct Case {
        DWORD code;
        bool missing;
    } cases[] = {
        {ERROR_FILE_NOT_FOUND, true}, {ERROR_PATH_NOT_FOUND, true},     {ERROR_INVALID_NAME, false},
        {ERROR_BAD_NETPATH, false},   {ERROR_BAD_NET_NAME, false},      {ERROR_ACCESS_DENIED, false},
        {ERROR_NOT_READY, false},     {ERROR_SHARING_VIOLATION, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(missingWin32Code(c.code), c.missing) << c.code;
}

TEST(FilesWin, StateFolderThatCannotBeNamedIsAnErrorNotAFirstRun) {
    // Wine answers ERROR_INVALID_NAME for such a folder (an unreachable share
    // reads as ERROR_PATH_NOT_FOUND there, so the table above covers that one).
    TempDir dir;
    test::ScopedEnv env("LOCALAPPDATA", dir.file("a|b"));
    Result<State> loaded = loadState();
    EXPECT_EQ(loaded.err.systemCode(), ERROR_INVALID_NAME) << loaded.err.text();
    auto path = statePath();
    ASSERT_FALSE(path.err);
    EXPECT_EQ(regularRead(path.value, kConfigFileMaxBytes).err.systemCode(), ERROR_INVALID_NAME);
    EXPECT_EQ(inspectEntry(path.value).err.systemCode(), ERROR_INVALID_NAME);
    EXPECT_TRUE(saveState(State{}));
    EXPECT_TRUE(test::listDir(dir.path).empty());
}

TEST(FilesWin, DevicesAreNotRegular) {
    TempDir dir;
    auto r = regularRead(dir.file("NUL"), kConfigFileMaxBytes);
    EXPECT_TRUE(r.err.is("CONFIG_NOT_REGULAR")) << r.err.text();
}

}  // namespace
}  // namespace kestrive
