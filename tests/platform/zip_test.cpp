/*
 * Tests readZip, listZip and readZipEntry on archives that writeZip builds in memory from
 * ZipRecord values. Some fields of those values, or bytes of the written archive, are altered
 * first. The checks cover contents, Windows-style name rules and duplicate detection, and
 * malformed or unsupported structures mapped to error codes. They also cover every truncated
 * prefix and the three size limits. Helpers find central directory headers by their signature and
 * patch little-endian 32-bit fields, so a test can repoint an entry's local header offset.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/zip.h"
#include "platform/zip_write.h"

namespace kestrive {
namespace {

// Writes v little-endian at byte offset at: 31 becomes 1F 00 00 00. operator[] is unchecked, so at
// + 4 must not exceed the size.
void put32(std::string& zip, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        zip[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Offset of the n-th central directory header.
std::size_t centralHeader(const std::string& zip, int n) {
    // Counts headers by searching for the signature, which relies on those four bytes not
    // appearing earlier inside entry data.
    std::size_t at = zip.find("PK\x01\x02");
    while (n-- > 0)
        at = zip.find("PK\x01\x02", at + 4);
    return at;
}

const std::string kProgram = std::string(5000, 'x') + "MZ program body";

std::string sample() {
    // The default record is deflated (method 8), and passing false gives a stored one (method 0),
    // as the listing below checks.
    return writeZip({zipRecord("Kestrive.exe", kProgram), zipRecord("使用说明.txt", "note", false),
                     zipRecord("docs/", "")});
}

ZipLimits roomy() {
    // Fields in order are entry count, per-entry size and total size, as the limit cases at the
    // end show: 16 entries, 1 MiB each, 4 MiB in all.
    return {16, 1u << 20, 4u << 20};
}

Error readError(const std::string& zip, const ZipLimits& limits = roomy()) {
    return readZip(zip, limits).err;
}

TEST(Zip, ReadsStoredDeflatedAndFolders) {
    const std::string zip = sample();
    auto read = readZip(zip, roomy());
    ASSERT_FALSE(read.err) << read.err.text();
    ASSERT_EQ(read.value.size(), 3u);
    EXPECT_EQ(read.value[0].name, "Kestrive.exe");
    EXPECT_EQ(read.value[0].data, kProgram);
    EXPECT_FALSE(read.value[0].folder);
    EXPECT_EQ(read.value[1].name, "使用说明.txt");
    EXPECT_EQ(read.value[1].data, "note");
    EXPECT_TRUE(read.value[2].folder);
    EXPECT_EQ(read.value[2].data, "");

    // Listing alone gives what the directory announces; entries read one by one.
    auto list = listZip(zip, roomy());
    ASSERT_FALSE(list.err);
    // listZip reports the method and sizes from the central directory without inflating;
    // readZipEntry then reads a single listed entry.
    EXPECT_EQ(list.value[0].method, 8);
    EXPECT_LT(list.value[0].compressedSize, kProgram.size());
    EXPECT_EQ(list.value[0].size, kProgram.size());
    EXPECT_EQ(list.value[1].method, 0);
    auto one = readZipEntry(zip, list.value[1]);
    ASSERT_FALSE(one.err);
    EXPECT_EQ(one.value, "note");

    // An empty archive is well formed; its callers decide whether that is enough.
    auto empty = readZip(writeZip({}), roomy());
    EXPECT_FALSE(empty.err);
    EXPECT_TRUE(empty.value.empty());
}

TEST(Zip, NamesAsWindowsWouldUseThem) {
    // Refused: traversal, absolute and drive paths, UNC and rooted backslash paths, empty or dot
    // segments, stream colons, reserved device names even with an extension or inside a folder,
    // trailing dots or spaces, control characters, wildcards, invalid UTF-8 and DEL.
    const char* const unsafe[] = {
        "../x",         "a/../../x",    "/x",           "C:x",      "a\\..\\x", "\\\\server\\x",   "\\x",
        "c:/windows/x", "a//b",         "./a",          "a/./b",    "a/..",     "note.txt:stream", "CON",
        "lpt1.txt",     "a/nul.tar.gz", "Com\xC2\xB9",  "LICENSE.", "a /b",     "x\x01y",          "a*b",
        "a?b",          "\xC0\xAF..",   "\xED\xA0\x80",  // overlong "/", a surrogate
        "a\x7f"};
    for (const char* name : unsafe) {
        Error e = readError(writeZip({zipRecord(name, "data")}));
        EXPECT_TRUE(e.has("ZIP_UNSAFE_NAME")) << name << " -> " << e.text();
    }
    // A backslash is a separator on Windows, so it is judged as one and not refused.
    const char* const safe[] = {"a/b/c.txt", "a\\b.txt",  "使用说明.txt",
                                ".hidden",   "a..b",      "CONSOLE.txt",
                                "COM10",     "sub dir/x", "codex-session-recovery.exe"};
    for (const char* name : safe) {
        auto read = readZip(writeZip({zipRecord(name, "data")}), roomy());
        EXPECT_FALSE(read.err) << name << " -> " << read.err.text();
    }
    // Non-ASCII needs the UTF-8 flag; ASCII does not.
    ZipRecord noFlag = zipRecord("使用说明.txt", "x");
    // Clearing every flag also clears the UTF-8 one, so a non-ASCII name becomes unsafe while an
    // ASCII name still reads.
    noFlag.flags = 0;
    EXPECT_TRUE(readError(writeZip({noFlag})).has("ZIP_UNSAFE_NAME"));
    noFlag = zipRecord("README.md", "x");
    noFlag.flags = 0;
    EXPECT_FALSE(readError(writeZip({noFlag})));
}

TEST(Zip, DuplicatesAsWindowsComparesNames) {
    // Names collide when they compare equal ignoring case, with a backslash taken as "/" and a
    // trailing separator ignored: "dir/" and "dir" collide, and so do exact repeats.
    const std::pair<const char*, const char*> pairs[] = {
        {"LICENSE", "license"}, {"a/b.txt", "A\\B.TXT"}, {"dir/", "dir"}, {"dir/", "DIR\\"}, {"x", "x"}};
    for (const auto& [first, second] : pairs) {
        Error e = readError(writeZip({zipRecord(first, ""), zipRecord(second, "")}));
        EXPECT_TRUE(e.has("ZIP_UNSAFE_NAME: duplicate")) << first << " / " << second << " -> " << e.text();
    }
    // A folder and a file inside it are distinct, not duplicates.
    EXPECT_FALSE(readError(writeZip({zipRecord("dir/", ""), zipRecord("dir/LICENSE", "")})));
}

TEST(Zip, HostileStructures) {
    const std::string good = sample();
    struct Case {
        const char* what;
        std::string zip;
        const char* code;
    };
    std::vector<Case> cases;
    // Builds a one-entry archive from a record changed before writing, so the writer stores fields
    // that disagree with the data, such as a wrong CRC.
    auto withRecord = [&](const char* what, const char* code, auto change) {
        ZipRecord r = zipRecord("Kestrive.exe", kProgram);
        change(r);
        cases.push_back({what, writeZip({r}), code});
    };
    withRecord("symbolic link", "ZIP_LINK", [](ZipRecord& r) {
        // A high byte of 3 in madeBy marks a Unix host, and 0120777 in the upper 16 bits of the
        // external attributes is a symbolic link mode.
        r.madeBy = 0x031E;
        r.externalAttributes = 0120777u << 16;
    });
    withRecord("zip64 extra field", "ZIP_UNSUPPORTED", [](ZipRecord& r) {
        r.centralExtra = std::string("\x01\x00\x08\x00", 4) + std::string(8, '\0');
    });
    withRecord("zip64 local extra field", "ZIP_UNSUPPORTED", [](ZipRecord& r) {
        r.localExtra = std::string("\x01\x00\x08\x00", 4) + std::string(8, '\0');
    });
    withRecord("zip64 size marker", "ZIP_UNSUPPORTED", [](ZipRecord& r) { r.size = 0xFFFFFFFF; });
    withRecord("zip64 version", "ZIP_UNSUPPORTED", [](ZipRecord& r) { r.versionNeeded = 45; });
    withRecord("unicode path field", "ZIP_UNSUPPORTED",
               [](ZipRecord& r) { r.centralExtra = std::string("\x75\x70\x06\x00\x01\0\0\0\0", 9) + "x"; });
    withRecord("extra field past its area", "ZIP_FORMAT",
               [](ZipRecord& r) { r.centralExtra = std::string("\x55\x54\x09\x00\x01", 5); });
    withRecord("encryption", "ZIP_UNSUPPORTED", [](ZipRecord& r) { r.flags |= 1; });
    withRecord("strong encryption", "ZIP_UNSUPPORTED", [](ZipRecord& r) { r.flags |= 0x40; });
    withRecord("data descriptor", "ZIP_UNSUPPORTED", [](ZipRecord& r) { r.flags |= 8; });
    withRecord("reserved flag", "ZIP_UNSUPPORTED", [](ZipRecord& r) { r.flags |= 0x4000; });
    withRecord("bzip2", "ZIP_UNSUPPORTED", [](ZipRecord& r) { r.method = 12; });
    withRecord("bad CRC", "ZIP_FORMAT: checksum", [](ZipRecord& r) { r.crc ^= 1; });
    withRecord("stored sizes differ", "ZIP_FORMAT", [](ZipRecord& r) {
        r.method = 0;
        r.payload = "abc";
        r.compressedSize = 3;
        r.size = 4;
    });
    // The announced size is one byte more than the stream inflates to.
    withRecord("deflate shorter than announced", "ZIP_FORMAT", [](ZipRecord& r) { r.size += 1; });
    withRecord("damaged deflate", "ZIP_FORMAT", [](ZipRecord& r) { r.payload[0] = '\xff'; });
    withRecord("deflate with bytes after its end", "ZIP_FORMAT", [](ZipRecord& r) {
        // compressedSize grows by four so the junk lies inside the entry's area, after the point
        // where the deflate stream ends.
        r.payload += "junk";
        r.compressedSize += 4;
    });
    cases.push_back({"folder with data", writeZip({zipRecord("docs/", "x", false)}), "ZIP_FORMAT"});

    // Local header fields that disagree with the central directory (first entry at 0).
    auto local = [&](const char* what, std::size_t at) {
        std::string zip = good;
        zip[at] ^= 0x01;
        cases.push_back({what, zip, "ZIP_FORMAT"});
    };
    local("local name", 30);
    local("local flags", 6);
    local("local method", 8);
    local("local CRC", 14);
    local("local compressed size", 18);
    local("local size", 22);
    local("local signature", 0);

    // An entry hidden inside another one's data.
    {
        std::string inner = writeZip({zipRecord("b", "hidden", false)});
        std::string innerLocal = inner.substr(0, centralHeader(inner, 0));
        std::string zip = writeZip({zipRecord("a", innerLocal, false), zipRecord("b", "hidden", false)});
        // Offset 42 of a central header holds the local header offset. 30 + 1 is the size of a's
        // local header with its one-byte name, so b's header is made to point into a's data, where
        // the copy of b's local header sits.
        put32(zip, centralHeader(zip, 1) + 42, 30 + 1);
        cases.push_back({"overlapping entries", zip, "ZIP_FORMAT: overlapping"});
    }
    {
        std::string zip = good;
        // Points the second entry's local header at the first central header.
        put32(zip, centralHeader(zip, 1) + 42, static_cast<std::uint32_t>(centralHeader(zip, 0)));
        cases.push_back({"local header inside the directory", zip, "ZIP_FORMAT"});
    }
    {
        std::string zip = good;
        std::size_t end = zip.rfind("PK\x05\x06");
        // Both entry counts (bytes 8 and 10 of the end record) drop from 3 to 2, so they no longer
        // match the directory.
        zip[end + 10] = 2;  // entry count
        zip[end + 8] = 2;
        cases.push_back({"entry count", zip, "ZIP_FORMAT"});
        zip = good;
        zip[end + 4] = 1;
        cases.push_back({"second disk", zip, "ZIP_UNSUPPORTED"});
        zip = good;
        // Inserts a zip64 locator signature and zero bytes just before the end record.
        zip.insert(end, "PK\x06\x07" + std::string(16, '\0'));
        cases.push_back({"zip64 locator", zip, "ZIP_UNSUPPORTED"});
    }
    cases.push_back({"trailing garbage", good + "garbage", "ZIP_FORMAT"});
    // Four leading bytes shift every stored offset, so the reader refuses the archive rather than
    // adjusting for them.
    cases.push_back({"prefix before the entries", "junk" + good, "ZIP_FORMAT"});
    // A second end record in the comment would be the one other readers find.
    cases.push_back({"end record in the comment",
                     writeZip({zipRecord("a", "x")}, "PK\x05\x06" + std::string(18, '\0')), "ZIP_FORMAT"});

    for (const Case& c : cases) {
        Error e = readError(c.zip);
        EXPECT_TRUE(e.has(c.code)) << c.what << " -> '" << e.text() << "'";
    }
    // The unaltered archive must read, so each failure above comes from its own change.
    ASSERT_FALSE(readError(good));
}

TEST(Zip, EveryTruncationIsRefused) {
    const std::string good = writeZip({zipRecord("a.txt", std::string(300, 'a') + "b"), zipRecord("d/", "")});
    // Every prefix from empty to one byte short must fail with ZIP_FORMAT specifically, not
    // succeed or report another code.
    for (std::size_t n = 0; n < good.size(); ++n) {
        Error e = readError(good.substr(0, n));
        EXPECT_TRUE(e.has("ZIP_FORMAT")) << n << " bytes -> " << e.text();
    }
}

TEST(Zip, SizesAreCappedBeforeAndDuringInflation) {
    const std::string zeros(1u << 20, '\0');
    // Announced small, inflates big: refused once the announced size is passed.
    ZipRecord bomb = zipRecord("bomb", zeros);
    // The announced size of 1000 passes listing, but reading inflates 1 MiB and stops once it
    // passes 1000.
    bomb.size = 1000;
    auto listed = listZip(writeZip({bomb}), roomy());
    ASSERT_FALSE(listed.err);
    EXPECT_TRUE(readError(writeZip({bomb})).has("ZIP_TOO_LARGE"));

    const std::string three = writeZip({zipRecord("a", zeros), zipRecord("b", zeros), zipRecord("c", zeros)});
    // 3 MiB of zeros compress below 10000 bytes, so the limits apply to the uncompressed sizes.
    ASSERT_LT(three.size(), 10000u);
    // Limits equal to the sizes pass, so they are inclusive; one byte less on the total or per
    // entry, or one entry too few, gives ZIP_TOO_LARGE.
    EXPECT_FALSE(readError(three, {3, 1u << 20, 3u << 20}));
    EXPECT_TRUE(listZip(three, {3, 1u << 20, (3u << 20) - 1}).err.has("ZIP_TOO_LARGE: total"));
    EXPECT_TRUE(listZip(three, {3, (1u << 20) - 1, 3u << 20}).err.has("ZIP_TOO_LARGE: entry"));
    EXPECT_TRUE(listZip(three, {2, 1u << 20, 3u << 20}).err.has("ZIP_TOO_LARGE"));
}

}  // namespace
}  // namespace kestrive
