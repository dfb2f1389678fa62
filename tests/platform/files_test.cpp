// File-safety functions: behaviour shared by both backends.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"
#include "support/tempdir.h"

namespace kestrive {
namespace {

using test::TempDir;

constexpr std::uint64_t kCap = 1024 * 1024;

TEST(RegularRead, MissingEmptyPlainAndFolder) {
    TempDir dir;
    auto missing = regularRead(dir.file("nope.toml"), kCap);
    EXPECT_FALSE(missing.err);
    EXPECT_FALSE(missing.bytes.has_value());

    auto inMissingFolder = regularRead(joinPath(dir.file("no-folder"), "x.toml"), kCap);
    EXPECT_FALSE(inMissingFolder.err) << inMissingFolder.err.text();
    EXPECT_FALSE(inMissingFolder.bytes.has_value());

    test::writeFile(dir.file("empty"), "");
    auto empty = regularRead(dir.file("empty"), kCap);
    ASSERT_FALSE(empty.err);
    ASSERT_TRUE(empty.bytes.has_value());
    EXPECT_EQ(*empty.bytes, "");

    std::string big(200000, 'x');
    big[123456] = '\0';
    test::writeFile(dir.file("big"), big);
    auto plain = regularRead(dir.file("big"), kCap);
    ASSERT_FALSE(plain.err);
    EXPECT_EQ(*plain.bytes, big);

    ASSERT_FALSE(makeFolder(dir.file("sub")));
    auto folder = regularRead(dir.file("sub"), kCap);
    EXPECT_TRUE(folder.err.is("CONFIG_NOT_REGULAR")) << folder.err.text();
    EXPECT_FALSE(folder.bytes.has_value());
}

// The read behind regularRead and regularMatches, with buffers sized from the
// announced size: a file that grew or shrank while read still arrives whole,
// whatever the length of the pieces the system hands over.
TEST(ReadOpened, WholeContentWhateverTheAnnouncedSize) {
    const std::string content(600000, 'k');
    struct Case {
        std::uint64_t announced;
        std::size_t piece;
    };
    for (bool into : {true, false}) {
        for (const Case& c : {Case{content.size(), 65536}, Case{0, 7}, Case{10, 65536},
                              Case{content.size() * 3 / 2, 1000}, Case{kCap, 300000}}) {
            SCOPED_TRACE(std::to_string(into) + ": " + std::to_string(c.announced) + " / " +
                         std::to_string(c.piece));
            std::size_t offset = 0;
            std::string out;
            ASSERT_FALSE(readOpened(
                [&](char* to, std::size_t room, std::size_t& got) {
                    got = std::min({room, c.piece, content.size() - offset});
                    std::copy_n(content.data() + offset, got, to);
                    offset += got;
                    return Error{};
                },
                c.announced, kCap,
                [&](std::string_view piece) {
                    out.append(piece);
                    return true;
                },
                into ? &out : nullptr));
            EXPECT_EQ(out, content);
        }
    }
    std::string out = "stale";
    EXPECT_EQ(readOpened([](char*, std::size_t, std::size_t&) { return Error::code("READ_INJECTED"); }, 5,
                         kCap, [](std::string_view) { return true; }, &out)
                  .text(),
              "READ_INJECTED");
    EXPECT_TRUE(out.empty());
}

// The announced size is no promise: nothing beyond the cap is allocated or
// asked for, and a file that keeps growing is read up to cap + 1 bytes only.
TEST(ReadOpened, NeverPastTheCap) {
    constexpr std::uint64_t cap = 300000;
    struct Case {
        const char* name;
        std::uint64_t announced;
        std::uint64_t available;  // what the "file" really yields
        bool fits;
    };
    const Case cases[] = {
        {"exactly the cap", cap, cap, true},
        {"grew to the cap", 10, cap, true},
        {"grew past the cap", 10, cap + 5, false},
        {"endless", 0, UINT64_MAX, false},
        {"announced past the cap", cap + 1, cap + 1, false},
        {"announced 900 GB", 900ull << 30, 0, false},
    };
    for (bool into : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (into ? " (into)" : " (pieces)"));
            std::uint64_t handed = 0;
            std::size_t largestRoom = 0;
            std::string out;
            Error err = readOpened(
                [&](char* to, std::size_t room, std::size_t& got) {
                    largestRoom = std::max(largestRoom, room);
                    got = static_cast<std::size_t>(
                        std::min<std::uint64_t>({room, 70000, c.available - handed}));
                    std::fill_n(to, got, 'g');
                    handed += got;
                    return Error{};
                },
                c.announced, cap,
                [&](std::string_view piece) {
                    out.append(piece);
                    return true;
                },
                into ? &out : nullptr);
            EXPECT_LE(largestRoom, cap + 1);
            if (c.fits) {
                EXPECT_FALSE(err) << err.text();
                EXPECT_EQ(out.size(), c.available);
            } else {
                EXPECT_EQ(err.text(), "CONFIG_TOO_LARGE");
                EXPECT_LE(handed, cap + 1);
                if (into) {
                    EXPECT_TRUE(out.empty());
                }
                if (c.announced > cap) {
                    EXPECT_EQ(handed, 0u) << "read although the announced size is too large";
                }
            }
        }
    }
}

// Field condition: a sparse file claiming 900 GB is refused before anything
// is allocated; files at and past the cap are told apart exactly.
TEST(RegularRead, CapFittedToTheFile) {
    TempDir dir;
    test::makeSparse(dir.file("huge"), 900ull << 30);
    test::writeFile(dir.file("at-cap"), std::string(kCap, 'a'));
    test::writeFile(dir.file("past-cap"), std::string(kCap + 1, 'a'));
    struct Case {
        const char* file;
        bool fits;
    };
    for (const Case& c : {Case{"huge", false}, Case{"at-cap", true}, Case{"past-cap", false}}) {
        SCOPED_TRACE(c.file);
        ReadResult r = regularRead(dir.file(c.file), kCap);
        if (c.fits) {
            EXPECT_FALSE(r.err) << r.err.text();
            ASSERT_TRUE(r.bytes);
            EXPECT_EQ(r.bytes->size(), kCap);
        } else {
            EXPECT_EQ(r.err.text(), "CONFIG_TOO_LARGE");
            EXPECT_FALSE(r.bytes);
        }
        // Compared, a file larger than the wanted bytes simply differs.
        MatchResult m = regularMatches(dir.file(c.file), std::string(kCap, 'a'));
        EXPECT_FALSE(m.err) << m.err.text();
        EXPECT_EQ(m.same, c.fits);
    }
    MatchResult absent = regularMatches(dir.file("huge"), std::nullopt);
    EXPECT_FALSE(absent.err) << absent.err.text();
    EXPECT_FALSE(absent.same);
}

TEST(RegularMatches, ComparesWholeContentAndPresence) {
    TempDir dir;
    std::string big(200000, 'x');  // spans several read pieces
    big[150000] = '\0';
    std::string bigLastByte = big;
    bigLastByte.back() = 'y';
    test::writeFile(dir.file("big"), big);
    test::writeFile(dir.file("empty"), "");
    struct Case {
        const char* name;
        const char* file;
        std::optional<std::string> want;
        bool same;
    };
    const Case cases[] = {
        {"same bytes", "big", big, true},
        {"last byte differs", "big", bigLastByte, false},
        {"want is shorter", "big", big.substr(0, big.size() - 1), false},
        {"want is longer", "big", big + "x", false},
        {"present, want absent", "big", std::nullopt, false},
        {"empty equals empty", "empty", std::string(), true},
        {"empty is not absent", "empty", std::nullopt, false},
        {"absent equals absent", "nope", std::nullopt, true},
        {"absent is not empty", "nope", std::string(), false},
    };
    for (const Case& c : cases) {
        auto want = c.want ? std::optional<std::string_view>(*c.want) : std::nullopt;
        MatchResult r = regularMatches(dir.file(c.file), want);
        EXPECT_FALSE(r.err) << c.name << ": " << r.err.text();
        EXPECT_EQ(r.same, c.same) << c.name;
    }
    ASSERT_FALSE(makeFolder(dir.file("folder")));
    EXPECT_EQ(regularMatches(dir.file("folder"), std::nullopt).err.text(), "CONFIG_NOT_REGULAR");
}

TEST(CreatePrivate, ExclusiveAndComplete) {
    TempDir dir;
    std::string path = dir.file("new.json");
    ASSERT_FALSE(createPrivate(path, "{\"a\":1}"));
    EXPECT_EQ(test::readFile(path), "{\"a\":1}");

    // Something already there: fails, and the existing file is untouched.
    Error again = createPrivate(path, "other");
    EXPECT_TRUE(again);
    EXPECT_TRUE(isExistsError(again)) << again.text();
    EXPECT_EQ(test::readFile(path), "{\"a\":1}");

    // An empty file is a file.
    ASSERT_FALSE(createPrivate(dir.file("empty"), ""));
    EXPECT_TRUE(test::exists(dir.file("empty")));

    // A missing folder: the create fails and nothing appears.
    EXPECT_TRUE(createPrivate(joinPath(dir.file("missing"), "f"), "x"));
    EXPECT_FALSE(test::exists(dir.file("missing")));
}

TEST(CreatePrivate, FailedProtectRemovesTheFileBeforeAByteIsWritten) {
    TempDir dir;
    std::string path = dir.file("k.json");
    std::vector<std::string> seen;
    Error err = createPrivateWith(path, "secret", [&](const std::string& p) {
        // The file exists, empty, while it is being protected (looked at without
        // opening it: the new file is not shared).
        std::error_code ec;
        auto size = std::filesystem::file_size(std::u8string(p.begin(), p.end()), ec);
        bool file = inspectEntry(p).kind == EntryKind::file;
        seen.push_back(file && !ec ? "file of " + std::to_string(size) + " bytes"
                                   : "no file: " + ec.message());
        return Error::code("PROTECT_INJECTED");
    });
    EXPECT_EQ(err.text(), "PROTECT_INJECTED");
    EXPECT_EQ(seen, std::vector<std::string>{"file of 0 bytes"});
    EXPECT_TRUE(test::listDir(dir.path).empty());

    // Nothing there to protect when the create itself fails: an existing file is left alone.
    test::writeFile(path, "theirs");
    seen.clear();
    EXPECT_TRUE(isExistsError(createPrivateWith(path, "secret", [&](const std::string&) {
        seen.push_back("protect");
        return Error{};
    })));
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(test::readFile(path), "theirs");
}

// The two halves of createPrivate: exclusive at the start, complete once
// finished; a holder dropped unfinished closes the file, leaving it as written.
TEST(StartPrivate, FinishedOrDroppedFilesAreCompleteAndClosed) {
    TempDir dir;
    PrivateWrite first, second;
    ASSERT_FALSE(startPrivate(dir.file("a.json"), "{\"a\":1}", first));
    EXPECT_TRUE(isExistsError(startPrivate(dir.file("a.json"), "other", second)));
    EXPECT_EQ(second.handle, -1);
    ASSERT_FALSE(finishPrivate(first));
    EXPECT_EQ(first.handle, -1);
    EXPECT_TRUE(finishPrivate(first)) << "nothing left to flush";
    EXPECT_EQ(test::readFile(dir.file("a.json")), "{\"a\":1}");

    {
        PrivateWrite dropped;
        ASSERT_FALSE(startPrivate(dir.file("b.json"), "half", dropped));
    }
    // Removable (on Windows only once no handle is open) and complete.
    EXPECT_EQ(test::readFile(dir.file("b.json")), "half");
    EXPECT_FALSE(removeFile(dir.file("b.json")));
    EXPECT_FALSE(test::exists(dir.file("b.json")));
}

// A sink sees every byte once, in order, as it goes to the file; a large
// file comes in several pieces, each handed over while still cached.
TEST(StartPrivate, SinkGetsThePiecesAsWritten) {
    TempDir dir;
    std::string large(600 * 1024, '\0');
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 131 % 251);
    for (const std::string& bytes : {std::string(), std::string("x"), large}) {
        const std::string path = dir.file("f" + std::to_string(bytes.size()));
        std::vector<std::string> pieces;
        PrivateWrite w;
        ASSERT_FALSE(startPrivate(path, bytes, w, [&](std::string_view p) { pieces.emplace_back(p); }));
        ASSERT_FALSE(finishPrivate(w));
        std::string joined;
        for (const std::string& p : pieces)
            joined += p;
        EXPECT_EQ(joined, bytes);
        EXPECT_EQ(test::readFile(path), bytes);
        if (bytes.size() == large.size()) {
            EXPECT_GT(pieces.size(), 1u);
        }
    }
}

// A second name of the same file, flushed like a written one: the later
// replace of the first name leaves the old bytes under the second. Refused,
// with nothing made, wherever a copy has to do instead.
TEST(StartLink, SecondNameOfAPrivateUnsharedFileOnly) {
    TempDir dir;
    ASSERT_FALSE(createPrivate(dir.file("own"), "old"));
    PrivateWrite w;
    ASSERT_FALSE(startLink(dir.file("own"), dir.file("backup"), w));
    ASSERT_FALSE(finishPrivate(w));
    EXPECT_EQ(test::fileId(dir.file("backup")), test::fileId(dir.file("own")));
    ASSERT_FALSE(createPrivate(dir.file("new"), "new"));
    ASSERT_FALSE(atomicReplace(dir.file("new"), dir.file("own")));
    EXPECT_EQ(test::readFile(dir.file("backup")), "old");
    EXPECT_EQ(test::readFile(dir.file("own")), "new");

    ASSERT_FALSE(createPrivate(dir.file("shared"), "x"));
    std::filesystem::create_hard_link(std::filesystem::u8path(dir.file("shared")),
                                      std::filesystem::u8path(dir.file("shared-too")));
    test::writeFile(dir.file("plain"), "x");  // the system's default access, not private
    ASSERT_FALSE(makeFolder(dir.file("folder")));
    ASSERT_FALSE(createPrivate(dir.file("own2"), "x"));
    test::writeFile(dir.file("taken"), "theirs");
    struct Case {
        const char* name;
        const char* existing;
        const char* link;
        const char* error;  // empty: the system's error
    };
    const Case cases[] = {
        {"not private", "plain", "l1", "CONFIG_LINK_REFUSED"},
        {"has a second name already", "shared", "l2", "CONFIG_LINK_REFUSED"},
        {"a folder", "folder", "l3", ""},
        {"missing", "gone", "l4", ""},
        {"name taken", "own2", "taken", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateWrite refused;
        Error err = startLink(dir.file(c.existing), dir.file(c.link), refused);
        ASSERT_TRUE(err);
        if (*c.error) {
            EXPECT_EQ(err.text(), c.error);
        }
        EXPECT_EQ(refused.handle, -1);
        if (std::string(c.link) == "taken") {
            EXPECT_TRUE(isExistsError(err)) << err.text();
            EXPECT_EQ(test::readFile(dir.file("taken")), "theirs");
        } else {
            EXPECT_FALSE(test::exists(dir.file(c.link)));
        }
    }
}

TEST(CheckedDirectory, CreatesChainAndRefusesFiles) {
    TempDir dir;
    std::string deep = joinPath(joinPath(joinPath(dir.path, "a"), "b c"), "密钥");
    ASSERT_FALSE(checkedDirectory(deep));
    EXPECT_EQ(inspectEntry(deep).kind, EntryKind::directory);
    EXPECT_FALSE(checkedDirectory(deep)) << "an existing folder is not an error";

    test::writeFile(dir.file("plain"), "x");
    EXPECT_TRUE(checkedDirectory(dir.file("plain")).is("CONFIG_DIRECTORY_LINK"));
    Error below = checkedDirectory(joinPath(joinPath(dir.file("plain"), "x"), "y"));
    EXPECT_TRUE(below.is("CONFIG_DIRECTORY_LINK")) << below.text();
    EXPECT_FALSE(test::exists(joinPath(dir.file("plain"), "x")));
}

TEST(AtomicReplace, ReplacesAndCreates) {
    TempDir dir;
    test::writeFile(dir.file("src"), "new");
    test::writeFile(dir.file("dst"), "old");
    ASSERT_FALSE(atomicReplace(dir.file("src"), dir.file("dst")));
    EXPECT_EQ(test::readFile(dir.file("dst")), "new");
    EXPECT_FALSE(test::exists(dir.file("src")));

    test::writeFile(dir.file("src2"), "first");
    ASSERT_FALSE(atomicReplace(dir.file("src2"), dir.file("fresh")));
    EXPECT_EQ(test::readFile(dir.file("fresh")), "first");

    Error missing = atomicReplace(dir.file("gone"), dir.file("dst"));
    EXPECT_TRUE(missing);
    EXPECT_EQ(test::readFile(dir.file("dst")), "new");
}

TEST(FileSafety, EmbeddedNulInPathFails) {
    TempDir dir;
    std::string bad = dir.file(std::string("a\0b", 3));
    EXPECT_TRUE(createPrivate(bad, "x"));
    EXPECT_TRUE(regularRead(bad, kCap).err);
    EXPECT_TRUE(checkedDirectory(bad));
    EXPECT_TRUE(atomicReplace(bad, dir.file("t")));
    EXPECT_TRUE(test::listDir(dir.path).empty());
}

}  // namespace
}  // namespace kestrive
