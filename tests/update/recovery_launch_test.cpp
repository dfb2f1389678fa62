// launchRecovery with the stand-in tool (built beside the tests folder): no
// arguments, its own folder as working folder, its exit code reported.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/paths.h"
#include "platform/process.h"
#include "support/tempdir.h"
#include "update/recovery.h"

namespace kestrive {
namespace {

std::string standIn() {
    auto self = programPath();
    if (self.err) return {};
#ifdef _WIN32
    const char* name = "recovery_standin.exe";
#else
    const char* name = "recovery_standin";
#endif
    return joinPath(parentPath(parentPath(self.value)), name);
}

TEST(Recovery, LaunchRunsTheToolInItsFolder) {
    const std::string program = standIn();
    if (!test::exists(program)) GTEST_SKIP() << "no stand-in tool at " << program;
    test::TempDir dir;
    // A space and non-ASCII text in the tool folder; u8path keeps the UTF-8 name intact on
    // Windows.
    const std::string tool = dir.file("工具 folder");
    std::filesystem::create_directories(std::filesystem::u8path(tool));
    const std::string exe = joinPath(tool, kRecoveryExe);
    std::filesystem::copy_file(std::filesystem::u8path(program), std::filesystem::u8path(exe));
    const std::string marker = dir.file("marker");
    test::ScopedEnv markerEnv("KESTRIVE_RECOVERY_MARKER", marker);
    {
        test::ScopedEnv exitEnv("KESTRIVE_RECOVERY_EXIT", "0");
        Error err = launchRecovery(exe);
        EXPECT_FALSE(err) << err.text();
        EXPECT_EQ(test::readFile(marker), "cwd=" + tool + "\nargs=0\n");
    }
    {
        test::ScopedEnv exitEnv("KESTRIVE_RECOVERY_EXIT", "3");
        Error err = launchRecovery(exe);
        // A non-zero exit is returned as an error that carries the code, here 3.
        EXPECT_EQ(exitCodeOf(err), std::optional<std::uint32_t>(3)) << err.text();
    }
    Error missing = launchRecovery(joinPath(dir.file("none"), kRecoveryExe));
    EXPECT_TRUE(missing.has("PROCESS_START")) << missing.text();
}

}  // namespace
}  // namespace kestrive
