// The recovery tool's archive checks, its tool folder and the job around it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/zip_write.h"
#include "support/tempdir.h"
#include "update/recovery.h"

namespace kestrive {
namespace {

const std::string kExe = "MZ stand-in recovery program " + std::string(3000, 'x');

std::vector<ZipRecord> toolRecords() {
    return {zipRecord(kRecoveryExe, kExe), zipRecord("LICENSE", "licence\n"), zipRecord("NOTICE", "notice\n"),
            zipRecord("README.md", "# readme\n")};
}

std::string toolZip() {
    return writeZip(toolRecords());
}

// The four records with one changed (renamed, replaced or removed) or one added.
std::string zipWith(const std::function<void(std::vector<ZipRecord>&)>& change) {
    std::vector<ZipRecord> records = toolRecords();
    change(records);
    return writeZip(records);
}

TEST(Recovery, ExtractsTheFourFiles) {
    test::TempDir dir;
    const std::string tool = dir.file("recovery/" + digest(kExe));
    auto exe = extractRecovery(toolZip(), tool, digest(kExe));
    ASSERT_FALSE(exe.err) << exe.err.text();
    EXPECT_EQ(exe.value, joinPath(tool, kRecoveryExe));
    EXPECT_EQ(test::readFile(exe.value), kExe);
    EXPECT_EQ(test::readFile(joinPath(tool, "NOTICE")), "notice\n");
    std::vector<std::string> names = test::listDir(tool);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"LICENSE", "NOTICE", "README.md", kRecoveryExe}));

    // A later run finds the same bytes and keeps them.
    auto again = extractRecovery(toolZip(), tool, digest(kExe));
    EXPECT_FALSE(again.err) << again.err.text();
}

TEST(Recovery, ArchiveTable) {
    auto rename = [](std::size_t i, std::string name) {
        return [i, name](std::vector<ZipRecord>& r) { r[i] = zipRecord(name, r[i].name + " bytes"); };
    };
    auto add = [](std::string name) {
        return [name](std::vector<ZipRecord>& r) {
            r.push_back(zipRecord(name, name.back() == '/' ? "" : "more"));
        };
    };
    struct Case {
        const char* name;
        std::string zip;
        std::string expected;  // "" = accepted
    };
    const std::vector<Case> cases = {
        {"a file in a sub-folder", zipWith(rename(1, "docs/LICENSE")), ""},
        {"backslashes judged as slashes", zipWith(rename(3, "docs\\README.md")), ""},
        {"a fifth file", zipWith(add("extra.txt")), "RECOVERY_ARCHIVE"},
        {"LICENSE again in another folder", zipWith(add("other/LICENSE")), "RECOVERY_ARCHIVE"},
        {"an expected name in another case", zipWith(rename(2, "notice")), "RECOVERY_ARCHIVE"},
        {"leading slash", zipWith(rename(1, "/LICENSE")), "RECOVERY_ARCHIVE"},
        {"leading backslash", zipWith(rename(1, "\\LICENSE")), "RECOVERY_ARCHIVE"},
        {"climbing out", zipWith(rename(1, "../LICENSE")), "RECOVERY_ARCHIVE"},
        {"climbing out with backslashes", zipWith(rename(1, "docs\\..\\..\\LICENSE")), "RECOVERY_ARCHIVE"},
        {"a folder entry", zipWith(add("docs/")), "RECOVERY_ARCHIVE"},
        {"a symbolic link", zipWith([](std::vector<ZipRecord>& r) {
             r[2].madeBy = (3 << 8) | 20;
             r[2].externalAttributes = 0xA1FFu << 16;
         }),
         "RECOVERY_ARCHIVE"},
        {"an entry over 12 MiB", zipWith([](std::vector<ZipRecord>& r) {
             r[3] = zipRecord("README.md", std::string(kRecoveryFileMaxBytes + 1, 'r'));
         }),
         "RECOVERY_ARCHIVE"},
        {"NOTICE missing", zipWith([](std::vector<ZipRecord>& r) { r.erase(r.begin() + 2); }),
         "RECOVERY_HASH"},
        {"another executable",
         zipWith([](std::vector<ZipRecord>& r) { r[0] = zipRecord(kRecoveryExe, "MZ other"); }),
         "RECOVERY_HASH"},
        {"not a zip", "PK\x03\x04 damaged", "ZIP_FORMAT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string tool = dir.file("tool");
        auto exe = extractRecovery(c.zip, tool, digest(kExe));
        if (c.expected.empty()) {
            ASSERT_FALSE(exe.err) << exe.err.text();
            EXPECT_EQ(test::readFile(exe.value), kExe);
            EXPECT_EQ(test::listDir(tool).size(), 4u);
            continue;
        }
        ASSERT_TRUE(exe.err);
        EXPECT_EQ(exe.err.text().substr(0, c.expected.size()), c.expected) << exe.err.text();
        EXPECT_FALSE(test::exists(tool)) << "nothing is written for a refused archive";
    }
}

TEST(Recovery, ToolFolderWithOtherBytesIsRefused) {
    test::TempDir dir;
    const std::string tool = dir.file("tool");
    std::filesystem::create_directories(tool);
    test::writeFile(joinPath(tool, "README.md"), "someone else's readme\n");
    auto exe = extractRecovery(toolZip(), tool, digest(kExe));
    ASSERT_TRUE(exe.err);
    EXPECT_EQ(exe.err.text(), "RECOVERY_CACHE");
    EXPECT_EQ(test::readFile(joinPath(tool, "README.md")), "someone else's readme\n");
    // Files written before the clash stay; no temporary is left beside them.
    std::vector<std::string> names = test::listDir(tool);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"LICENSE", "NOTICE", "README.md", kRecoveryExe}));
}

struct JobRun {
    std::vector<std::string> calls;
    std::string text;
};

JobRun runJob(bool prepared, Error stop, Error tool, Error reopen) {
    JobRun run;
    RecoveryJobOps ops;
    ops.prepare = [&]() -> Result<std::string> {
        run.calls.push_back("prepare");
        if (!prepared) return {{}, Error::code("UPDATE_HASH")};
        return {"C:\\tool\\codex-session-recovery.exe", {}};
    };
    ops.app.stop = [&] {
        run.calls.push_back("stop");
        return stop;
    };
    ops.app.restart = [&] {
        run.calls.push_back("restart");
        return reopen;
    };
    ops.app.notInstalled = [](const Error& e) { return exitCodeOf(e) == 2u; };
    ops.launch = [&](const std::string& exe) {
        run.calls.push_back("launch " + exe);
        return tool;
    };
    run.text = runRecoveryJob(ops);
    return run;
}

TEST(Recovery, JobOutcomes) {
    const std::string launch = "launch C:\\tool\\codex-session-recovery.exe";
    const std::vector<std::string> all = {"prepare", "stop", launch, "restart"};
    struct Case {
        const char* name;
        bool prepared;
        Error stop, tool, reopen;
        std::vector<std::string> calls;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"all well", true, {}, {}, {}, all, kRecoveryDoneText},
        {"download or check failed", false, {}, {}, {}, {"prepare"}, kRecoveryPrepareFailedText},
        {"app would not close",
         true,
         Error::code("PROCESS_TIMEOUT"),
         {},
         {},
         {"prepare", "stop"},
         kRecoveryStopFailedText},
        {"tool ended with an error", true, {}, exitError(1), {}, all, kRecoveryToolFailedText},
        {"tool failed and the app too",
         true,
         {},
         Error::code("PROCESS_START"),
         exitError(1),
         all,
         kRecoveryToolFailedText},
        {"app not installed", true, {}, {}, exitError(2), all, kRecoveryReopenFailedText},
        {"app failed to start again", true, {}, {}, exitError(1), all, kRecoveryReopenFailedText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobRun run = runJob(c.prepared, c.stop, c.tool, c.reopen);
        EXPECT_EQ(run.calls, c.calls);
        EXPECT_EQ(run.text, c.text);
    }
}

}  // namespace
}  // namespace kestrive
