#include <gtest/gtest.h>

#include "lifecycle/lifecycle.h"
#include "lifecycle/expected_texts.h"
#include "lifecycle/scripts.h"
#include "platform/process.h"

namespace kestrive {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

TEST(LifecycleScripts, MaintenanceFileIsTheBareLibrary) {
    std::string_view file = appLifecycleFile();
    ASSERT_EQ(file.substr(0, kBom.size()), kBom);
    for (const char* name :
         {"function Find-QuorvelApp", "function Test-QuorvelProcessPath", "function Get-QuorvelAppProcesses",
          "function Stop-QuorvelApp", "function Start-QuorvelApp"}) {
        EXPECT_NE(file.find(name), std::string_view::npos) << name;
    }
    EXPECT_EQ(file.find("$ErrorActionPreference"), std::string_view::npos);
    for (const char* exit : {"exit 0", "exit 1", "exit 2"})
        EXPECT_EQ(file.find(exit), std::string_view::npos) << exit;
    // The derived texts replace these in the main line; the library must not hold them.
    EXPECT_EQ(file.find("Find-QuorvelApp '"), std::string_view::npos);
    EXPECT_EQ(file.find("; Start-QuorvelApp $app; exit 0"), std::string_view::npos);
}

TEST(LifecycleScripts, EachOperationRunsTheLibraryStopLineAndItsMainLine) {
    for (const auto& expected : test::kExpectedLifecycleTexts) {
        auto text = lifecycleText(expected.operation);
        ASSERT_FALSE(text.err) << expected.name << " " << text.err.text();
        EXPECT_TRUE(test::sameText(text.value, test::expectedLifecycleText(expected.mainLine)))
            << expected.name;
    }
}

TEST(LifecycleScripts, StopTextNeedsExactlyOneStartStep) {
    const std::string start = "; Start-QuorvelApp $app; exit 0";
    for (const std::string& text : {std::string("no start step"), "a" + start + " b" + start}) {
        EXPECT_TRUE(deriveStopScript(text).err.is("APP_STOP_SCRIPT")) << text;
    }
}

// CreateProcessW refuses command lines of 32767 characters or more.
TEST(LifecycleScripts, EncodedTextsFitOnACommandLine) {
    std::string program = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
    for (const auto& expected : test::kExpectedLifecycleTexts) {
        std::string line =
            commandLine(program, {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand",
                                  encodedPowerShell(lifecycleText(expected.operation).value)});
        EXPECT_LT(line.size(), 32767u) << expected.name;
    }
}

}  // namespace
}  // namespace kestrive
