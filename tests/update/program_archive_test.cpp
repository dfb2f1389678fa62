// The program archive's rules, on archives built with the zip writer: each
// refused case differs from an accepted archive by the one fault it shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/zip_write.h"
#include "update/program.h"

namespace kestrive {
namespace {

const std::string kExe = "MZ new program";
const std::string kNote = "usage note";

std::vector<ZipRecord> pair() {
    return {zipRecord(kProgramExeEntry, kExe), zipRecord(kProgramNoteEntry, kNote)};
}

std::string withRecords(std::vector<ZipRecord> records) {
    return writeZip(records);
}

ZipRecord symlinkRecord(std::string name) {
    ZipRecord r = zipRecord(std::move(name), "Kestrive.exe", false);
    r.madeBy = (3 << 8) | 20;  // Unix
    r.externalAttributes = 0xA1FFu << 16;
    return r;
}

// A stored archive of exactly `total` bytes whose program entry fills it.
std::string archiveOfSize(std::size_t total) {
    std::string small =
        writeZip({zipRecord(kProgramExeEntry, "", false), zipRecord(kProgramNoteEntry, kNote)});
    std::string exe(total - small.size(), 'x');
    return writeZip({zipRecord(kProgramExeEntry, exe, false), zipRecord(kProgramNoteEntry, kNote)});
}

bool archiveRefused(const Error& err) {
    return err.text().rfind("UPDATE_PROGRAM_ARCHIVE", 0) == 0;
}

TEST(ProgramArchive, EntryRulesAndTheWindowsPair) {
    auto plus = [](ZipRecord extra) {
        std::vector<ZipRecord> r = pair();
        r.push_back(std::move(extra));
        return withRecords(r);
    };
    auto noteAs = [](const std::string& name) {
        return withRecords({zipRecord(kProgramExeEntry, kExe), zipRecord(name, kNote)});
    };
    std::vector<ZipRecord> many = pair();
    for (int i = 0; i < 255; ++i)
        many.push_back(zipRecord("extra-" + std::to_string(i) + ".txt", "x"));
    ASSERT_EQ(many.size(), 257u);

    // why: part of the refusal's cause, so that each case shows its own rule
    // and not only the pair check that every odd archive also fails.
    struct Case {
        const char* name;
        std::string archive;
        const char* why;  // "" = accepted
    } cases[] = {
        {"the pair", withRecords(pair()), ""},
        {"the pair in the other order", withRecords({pair()[1], pair()[0]}), ""},
        // Passes here; only the updater's own 32 MiB limit stops it.
        {"40 000 000-byte program",
         withRecords(
             {zipRecord(kProgramExeEntry, std::string(40000000, '\0')), zipRecord(kProgramNoteEntry, kNote)}),
         ""},
        {"third entry", plus(zipRecord("readme.txt", "x")), "entries other than"},
        {"folder entry", plus(zipRecord("docs/", "")), "folder entry"},
        {"backslash", noteAs("docs\\使用说明.txt"), "backslash"},
        {"parent step", noteAs("../使用说明.txt"), "dot segment"},
        {"leading slash", noteAs("/使用说明.txt"), "absolute path"},
        {"duplicate name", plus(zipRecord(kProgramExeEntry, kExe)), "duplicate name"},
        {"duplicate differing in case", plus(zipRecord("kestrive.EXE", kExe)), "duplicate name"},
        {"symbolic link", withRecords({symlinkRecord(kProgramExeEntry), zipRecord(kProgramNoteEntry, kNote)}),
         "ZIP_LINK"},
        {"note under another name", noteAs("readme.txt"), "entries other than"},
        {"note only", withRecords({zipRecord(kProgramNoteEntry, kNote)}), "entries other than"},
        {"no entries", withRecords({}), "no entries"},
        {"257 entries", withRecords(many), "too many entries"},
        {"0 bytes", "", "archive size"},
        {"not a zip", std::string(100, 'z'), "ZIP_FORMAT"},
        {"67 108 864 bytes", archiveOfSize(67108864), ""},
        {"67 108 865 bytes", archiveOfSize(67108865), "archive size"},
    };
    for (const Case& c : cases) {
        Error err = validateProgramArchive(c.archive, "windows");
        if (c.why[0] == '\0') {
            EXPECT_FALSE(err) << c.name << ": " << err.text();
        } else {
            EXPECT_TRUE(archiveRefused(err)) << c.name << ": " << err.text();
            EXPECT_TRUE(err.has(c.why)) << c.name << ": " << err.text();
        }
    }
}

TEST(ProgramArchive, PlatformsOtherThanWindowsAreRefused) {
    const std::string good = withRecords(pair());
    for (const char* platform : {"darwin", "linux", ""})
        EXPECT_TRUE(validateProgramArchive(good, platform).is("UPDATE_PROGRAM_ARCH_OS")) << platform;
    // The archive's own faults come first, whatever the platform.
    EXPECT_TRUE(archiveRefused(validateProgramArchive("", "linux")));
}

}  // namespace
}  // namespace kestrive
