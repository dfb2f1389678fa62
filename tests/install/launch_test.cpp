// launchInstall against the powershell.exe stand-in. Natively only: under
// Wine a new console needs a display, which the window's acceptance run has.
#include <gtest/gtest.h>

#include "install/install.h"
#include "platform/process.h"
#include "support/standin.h"

namespace kestrive {
namespace {

#ifndef _WIN32
class LaunchInstall : public test::PowerShellStandIn {};

TEST_F(LaunchInstall, RunsTheScriptThroughEncodedPowerShell) {
    // A space, quotes (plain and typographic) and Chinese in the temporary path.
    std::string path = temp_.path +
                       "/Quorvel Install 'a'\xE2\x80\x99"
                       "\xE4\xB8\xAD\xE6\x96\x87/install.cmd";
    ASSERT_FALSE(run("0", [&] { return launchInstall(path); }));
    auto runs = seen();
    ASSERT_EQ(runs.size(), 1u);
    // The console run keeps its own handles; nothing is hidden.
    EXPECT_FALSE(runs[0].nullHandles);
    ASSERT_EQ(runs[0].args.size(), 6u);
    // The first five arguments are the fixed switches. The sixth holds the encoded script.
    EXPECT_EQ(
        std::vector<std::string>(runs[0].args.begin(), runs[0].args.begin() + 5),
        (std::vector<std::string>{"-NoLogo", "-NoProfile", "-ExecutionPolicy", "Bypass", "-EncodedCommand"}));
    // Inside the single-quoted path, both the plain quote and the typographic right quote are
    // doubled. The Chinese bytes pass through unchanged.
    EXPECT_EQ(test::decodeScript(runs[0].args[5]),
              "& '" + temp_.path +
                  "/Quorvel Install ''a''\xE2\x80\x99\xE2\x80\x99\xE4\xB8\xAD\xE6\x96\x87/install.cmd'; exit "
                  "$LASTEXITCODE");
}

// Every nonzero code, including 255, is INSTALL_FAILED. Three recorded runs show that each one did
// start.
TEST_F(LaunchInstall, OnlyExitCodeZeroSucceeds) {
    for (const char* code : {"1", "2", "255"}) {
        Error err = run(code, [] { return launchInstall("/x/install.cmd"); });
        EXPECT_TRUE(err.is("INSTALL_FAILED")) << code << " " << err.text();
    }
    EXPECT_EQ(seen().size(), 3u);
}

// An empty or relative SystemRoot fails with INSTALL_SYSTEM_PATH before anything starts.
TEST_F(LaunchInstall, NothingStartsWithoutAnAbsoluteSystemRoot) {
    for (const char* value : {"", "Windows"}) {
        test::ScopedEnv root("SystemRoot", value);
        Error err = run("0", [] { return launchInstall("/x/install.cmd"); });
        EXPECT_TRUE(err.is("INSTALL_SYSTEM_PATH")) << value << " " << err.text();
    }
    // A root without PowerShell: the start error itself, not a failed install.
    test::ScopedEnv root("SystemRoot", temp_.path);
    // The temporary folder holds no PowerShell, so starting it fails. The error wraps
    // PROCESS_START rather than reporting a failed install, and no run is recorded.
    Error err = run("0", [] { return launchInstall("/x/install.cmd"); });
    EXPECT_TRUE(err.has("PROCESS_START")) << err.text();
    EXPECT_TRUE(seen().empty());
}

TEST_F(LaunchInstall, ConsoleCommandLineIsTheQuotedProgramAndItsSwitches) {
    auto command = powershellConsole("exit 0", "APP_SYSTEM_PATH");
    ASSERT_FALSE(command.err);
    // The program path is quoted with quoteArgument, followed by the fixed switches and the
    // encoded form of "exit 0".
    EXPECT_EQ(command.value.line(), quoteArgument(command.value.program) +
                                        " -NoLogo -NoProfile -ExecutionPolicy Bypass -EncodedCommand "
                                        "ZQB4AGkAdAAgADAA");
    test::ScopedEnv root("SystemRoot", "relative");
    // The caller's error code is the one returned for a relative root.
    EXPECT_TRUE(powershellConsole("exit 0", "APP_SYSTEM_PATH").err.is("APP_SYSTEM_PATH"));
}

TEST(RunConsole, ReturnsTheExitCode) {
    std::string standIn = test::besideTests("powershell_standin");
    for (const char* code : {"0", "7"}) {
        test::ScopedEnv exit("KESTRIVE_STANDIN_EXIT", code);
        // The exit code comes back as the value, not as an error.
        auto result = runConsole(standIn, {"a"});
        ASSERT_FALSE(result.err) << result.err.text();
        EXPECT_EQ(result.value, static_cast<std::uint32_t>(std::stoul(code)));
    }
    // A missing program is a start error, not an exit code.
    EXPECT_TRUE(runConsole("/nonexistent/program", {}).err.has("PROCESS_START"));
}
#endif

}  // namespace
}  // namespace kestrive
