#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "maintenance/codex_update.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "support/tempdir.h"

namespace kestrive {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string withBom(std::string_view text) {
    return std::string(kBom) + std::string(text);
}

TEST(CodexUpdate, PrepareWritesTheSetInNameOrderWithOneMarkOnScriptsOnly) {
    // Given out of order: the folder listing and the write order must not depend on it.
    // The set only views its texts, so the marked one must outlive it.
    const std::string marked = withBom("# marked\n");
    const std::vector<EmbeddedFile> files{
        {"windows.ps1", "param()\n"},    {"app-download.ps1", marked}, {"macos.sh", "#!/bin/bash\n"},
        {"Restore-CodexAppCLI.ps1", ""}, {"notes.ps1.txt", "plain\n"},
    };
    struct Case {
        std::string name;
        std::string windows;  // as written for "windows"
        std::string mac;      // as written for "mac"
    } cases[] = {
        {"windows.ps1", withBom("param()\n"), "param()\n"},
        {"app-download.ps1", withBom("# marked\n"), withBom("# marked\n")},
        {"macos.sh", "#!/bin/bash\n", "#!/bin/bash\n"},
        {"Restore-CodexAppCLI.ps1", std::string(kBom), ""},
        {"notes.ps1.txt", "plain\n", "plain\n"},
    };
    for (const char* platform : {"windows", "mac"}) {
        test::TempDir dir;
        Result<std::string> launcher = prepareCodexUpdate(dir.path, platform, "cli", files);
        ASSERT_FALSE(launcher.err) << platform << " " << launcher.err.text();
        for (const Case& c : cases)
            EXPECT_EQ(test::readFile(dir.file(c.name)),
                      std::string(platform) == "windows" ? c.windows : c.mac)
                << platform << " " << c.name;
        EXPECT_EQ(test::listDir(dir.path).size(), files.size() + 1) << platform;
        EXPECT_EQ(baseName(launcher.value),
                  std::string(platform) == "windows" ? "Update.cmd" : "Update.command");
    }
}

TEST(CodexUpdate, WindowsLauncherHasFiveCrLfLinesRunningTheEntryScript) {
    for (const char* action : {"cli", "app", "redirect"}) {
        test::TempDir dir;
        Result<std::string> launcher = prepareCodexUpdate(dir.path, "windows", action, {});
        ASSERT_FALSE(launcher.err) << launcher.err.text();
        EXPECT_EQ(test::readFile(launcher.value),
                  "@echo off\r\n"
                  "setlocal\r\n"
                  "chcp 65001 >nul\r\n"
                  "\"%SystemRoot%\\System32\\WindowsPowerShell\\v1.0\\powershell.exe\" -NoLogo -NoProfile "
                  "-ExecutionPolicy Bypass -File \"%~dp0windows.ps1\" -Action " +
                      std::string(action) +
                      "\r\n"
                      "exit /b %ERRORLEVEL%\r\n");
    }
}

TEST(CodexUpdate, PrepareRefusesUnknownActionsAndPlatformsAndReportsWriteErrors) {
    struct Case {
        const char* platform;
        const char* action;
    } refused[] = {{"windows", "update"}, {"windows", ""}, {"windows", "CLI"}, {"linux", "cli"}, {"", "app"}};
    for (const Case& c : refused) {
        test::TempDir dir;
        Result<std::string> launcher = prepareCodexUpdate(dir.path, c.platform, c.action, {{"a.ps1", "x"}});
        EXPECT_TRUE(launcher.err.is("CODEX_UPDATE_ACTION")) << c.platform << "/" << c.action;
        EXPECT_TRUE(test::listDir(dir.path).empty()) << c.platform << "/" << c.action;
    }
    // A file already there is never overwritten: the write fails and the launcher is not written.
    test::TempDir dir;
    test::writeFile(dir.file("b.ps1"), "old");
    Result<std::string> launcher =
        prepareCodexUpdate(dir.path, "windows", "cli", {{"a.ps1", "x"}, {"b.ps1", "y"}});
    EXPECT_TRUE(launcher.err);
    EXPECT_EQ(test::readFile(dir.file("b.ps1")), "old");
    EXPECT_FALSE(test::exists(dir.file("Update.cmd")));
}

TEST(CodexUpdate, EmbeddedSetIsSortedHoldsTheEntryScriptsAndHasSettingsFilledIn) {
    const std::vector<EmbeddedFile>& files = maintenanceFiles();
    ASSERT_FALSE(files.empty());
    for (std::size_t i = 1; i < files.size(); ++i)
        EXPECT_LT(files[i - 1].name, files[i].name);
    for (const char* name :
         {"windows.ps1", "app-download.ps1", "app-lifecycle.ps1", "environment-notification.ps1", "macos.sh",
          "replace-mac-app.sh", "codex-install-processes.sh", "app-lifecycle.sh", "mac-runtime.js"})
        EXPECT_FALSE(maintenanceFile(name).empty()) << name;
    for (const EmbeddedFile& file : files)
        EXPECT_EQ(file.bytes.find("@KESTRIVE_"), std::string_view::npos) << file.name;
}

// The run with its system parts replaced: where the folder was made, what the
// console saw, and that nothing is left afterwards.
struct RunProbe {
    test::TempDir root;
    std::vector<std::string> launched;
    std::vector<std::string> seen;  // the work folder's listing at launch time
    std::string launcherBytes;
    Error launchError;

    // A folder below the root, joined as the program joins paths.
    std::string path(const std::string& relative) const {
        std::string result = root.path;
        std::size_t start = 0;
        while (start <= relative.size()) {
            std::size_t end = relative.find('/', start);
            if (end == std::string::npos) end = relative.size();
            result = joinPath(result, relative.substr(start, end - start));
            start = end + 1;
        }
        return result;
    }

    CodexUpdateOps ops(std::string localAppData) {
        CodexUpdateOps o;
        o.localAppData = std::move(localAppData);
        o.tempFolder = [this] { return Result<std::string>{root.file("temp"), {}}; };
        o.launch = [this](const std::string& launcher) {
            launched.push_back(launcher);
            seen = test::listDir(parentPath(launcher));
            launcherBytes = test::readFile(launcher);
            return launchError;
        };
        return o;
    }
};

TEST(CodexUpdate, RunUsesTheLocalFolderOrFallsBackToTempAndAlwaysRemovesTheWorkFolder) {
    struct Case {
        const char* what;
        std::string local;  // relative to the probe root; "" = unset; "rel:" = as given
        bool blockParent;   // a file where the parent folder should be
        const char* platform;
        std::string expectParent;  // relative to the probe root
    } cases[] = {
        {"absolute local folder", "local", false, "windows", "local/Quorvel/CodexUpdate"},
        {"unset variable", "", false, "windows", "temp"},
        {"relative variable", "rel:AppData\\Local", false, "windows", "temp"},
        {"parent cannot be made", "local", true, "windows", "temp"},
        {"other platform", "local", false, "mac", "temp"},
#ifndef _WIN32
        // Field condition: the profile moved to another disk, a link above the folder.
        {"local folder below a link", "linked/local", false, "windows", "linked/local/Quorvel/CodexUpdate"},
        {"TMPDIR below a link", "", false, "windows", "linked/Temp"},
#endif
    };
    for (const Case& c : cases) {
        RunProbe probe;
        test::writeFile(probe.root.file("marker"), "");
        std::string local;
        if (c.local.rfind("rel:", 0) == 0)
            local = c.local.substr(4);
        else if (!c.local.empty())
            local = probe.path(c.local);
        if (c.blockParent) test::writeFile(probe.root.file("local"), "a file, not a folder");
        CodexUpdateOps ops = probe.ops(local);
#ifndef _WIN32
        std::filesystem::create_directories(probe.path("other-disk/Temp"));
        std::filesystem::create_directory_symlink(probe.path("other-disk"), probe.path("linked"));
        test::ScopedEnv tmpdir("TMPDIR", probe.path("linked/Temp"));
        if (c.expectParent == "linked/Temp") ops.tempFolder = tempDirectory;
#endif
        std::string text = runCodexUpdate(c.platform, "cli", ops);
        EXPECT_EQ(text, kCodexUpdateDone) << c.what;
        ASSERT_EQ(probe.launched.size(), 1u) << c.what;
        std::string folder = parentPath(probe.launched[0]);
        EXPECT_EQ(parentPath(folder), probe.path(c.expectParent)) << c.what;
        EXPECT_EQ(baseName(folder).rfind("Quorvel-CodexUpdate-", 0), 0u) << c.what;
        EXPECT_GT(probe.seen.size(), maintenanceFiles().size()) << c.what;
        EXPECT_FALSE(test::exists(folder)) << c.what;
        EXPECT_TRUE(test::exists(probe.path(c.expectParent))) << c.what;
    }
}

TEST(CodexUpdate, RunReportsFailuresAndRemovesTheFolderWhateverHappened) {
    {
        RunProbe probe;
        probe.launchError = Error::code("INSTALL_FAILED");
        std::string text = runCodexUpdate("windows", "app", probe.ops(probe.root.file("local")));
        EXPECT_EQ(text, kCodexUpdateFailed);
        ASSERT_EQ(probe.launched.size(), 1u);
        EXPECT_NE(probe.launcherBytes.find("-Action app\r\n"), std::string::npos);
        EXPECT_FALSE(test::exists(parentPath(probe.launched[0])));
    }
    {
        // A failed app installation ends the run with its Windows error in words.
        RunProbe probe;
        probe.launchError = Error::system("INSTALL_FAILED", 0x80073CF3);
        EXPECT_EQ(
            runCodexUpdate("windows", "app", probe.ops(probe.root.file("local"))),
            std::string(kCodexUpdateFailed) + "Windows 错误：0x80073CF3（缺少依赖包，或依赖包的版本不符）");
        probe.launchError = Error::system("INSTALL_FAILED", 1);
        EXPECT_EQ(runCodexUpdate("windows", "app", probe.ops(probe.root.file("local"))), kCodexUpdateFailed);
    }
    {
        // Preparing fails: nothing is launched and the folder still goes.
        RunProbe probe;
        std::string text = runCodexUpdate("windows", "reinstall", probe.ops(probe.root.file("local")));
        EXPECT_EQ(text, kCodexUpdateFailed);
        EXPECT_TRUE(probe.launched.empty());
        EXPECT_TRUE(test::listDir(probe.path("local/Quorvel/CodexUpdate")).empty());
    }
    {
        // No folder at all: nothing runs.
        RunProbe probe;
        CodexUpdateOps ops = probe.ops("");
        ops.tempFolder = [] { return Result<std::string>{{}, Error::code("TEMP_FOLDER")}; };
        EXPECT_EQ(runCodexUpdate("windows", "cli", ops), kCodexUpdateNoFolder);
        EXPECT_TRUE(probe.launched.empty());
    }
}

}  // namespace
}  // namespace kestrive
