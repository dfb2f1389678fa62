// The update job's program steps: after a record that offers a newer program
// with a package, the archive is cached, the updater started and the window
// asked to close; each failure keeps it open with its own text.
#include <gtest/gtest.h>

#include "update/job.h"
#include "update/update_fixture.h"

namespace kestrive {
namespace {

TEST(UpdateJobProgram, DownloadThenLaunchThenClose) {
    const std::int64_t build = 2026100901;
    const Release current = test::recordFor(test::catalogueA(), 2026100905);
    Release offered = current;
    offered.Revision += 1;
    offered.ApplicationRevision = build + 1;
    offered.ApplicationVersion = "20261009-2";
    offered.WindowsAMD64 = {"program/p.zip", std::string(64, 'd'), 10};
    Release sameTemplates = offered;
    sameTemplates.Revision = current.Revision;

    const std::string newTemplates = "配置模板已更新，下次切换模型时生效。";
    struct Case {
        const char* name;
        Release offered;
        Error download, launch;
        std::string text;
        bool launched, exit;
    } cases[] = {
        {"started", offered, {}, {}, "程序更新已下载，当前窗口将关闭并自动重启。", true, true},
        {"download failed",
         offered,
         Error::code("UPDATE_HASH"),
         {},
         newTemplates + " 程序更新下载失败，请稍后重试。",
         false,
         false},
        {"start failed",
         offered,
         {},
         Error::code("UPDATE_PROGRAM_PERMISSION"),
         newTemplates + " 程序更新启动失败，请重新下载新版程序。",
         true,
         false},
        {"start failed, same templates",
         sameTemplates,
         {},
         Error::code("APP_SYSTEM_PATH"),
         "配置模板已是最新版本。 程序更新启动失败，请重新下载新版程序。",
         true,
         false},
    };
    for (const Case& c : cases) {
        bool launched = false;
        ProgramSteps steps;
        steps.download = [&](const std::string& folder, const Release& r) {
            EXPECT_EQ(folder, "cache") << c.name;
            EXPECT_EQ(r.WindowsAMD64.Path, "program/p.zip") << c.name;
            return Result<std::string>{"cache/dd.zip", c.download};
        };
        steps.launch = [&](const std::string& archive, const Asset& asset) {
            launched = true;
            EXPECT_EQ(archive, "cache/dd.zip") << c.name;
            EXPECT_EQ(asset.SHA256, std::string(64, 'd')) << c.name;
            return c.launch;
        };
        Result<std::string> folder{"cache", {}};
        UpdateOutcome got = runUpdateJob(
            current, folder,
            [&](const std::string&) {
                UpdateCheck r;
                r.rows.resize(4);
                r.release = c.offered;
                return r;
            },
            build, steps);
        EXPECT_EQ(got.text, c.text) << c.name;
        EXPECT_EQ(launched, c.launched) << c.name;
        EXPECT_EQ(got.exit, c.exit) << c.name;
        // The new catalogue and record are adopted whatever became of the program.
        EXPECT_TRUE(got.rows && got.release) << c.name;
    }
}

}  // namespace
}  // namespace kestrive
