// The program's own path and failed detached starts, in both builds.
#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/tempdir.h"

namespace kestrive {
namespace {

TEST(ProcessStart, ProgramPathNamesThisTestExecutable) {
    auto self = programPath();
    ASSERT_FALSE(self.err) << self.err.text();
    EXPECT_TRUE(isAbsolutePath(self.value)) << self.value;
#ifdef _WIN32
    EXPECT_EQ(baseName(self.value), "kestrive_tests_win.exe");
#else
    EXPECT_EQ(baseName(self.value), "kestrive_tests");
#endif
    // inspectEntry confirms the path names an existing regular file, not just a well-formed
    // absolute path.
    EXPECT_EQ(inspectEntry(self.value).kind, EntryKind::file) << self.value;
}

TEST(ProcessStart, FailedDetachedStartsAreErrors) {
    test::TempDir dir;
    // This serves as a program that exists, so in those cases only the folder or the NUL decides
    // the failure.
    std::string self = programPath().value;
    test::writeFile(dir.file("data"), "not a program");
    struct Case {
        const char* what;
        std::string program;
        std::string folder;
        std::vector<std::string> args;
    };
    // Each case fails differently: a missing program or folder, a file that cannot run, or an
    // embedded NUL that no C-string argument or path can carry.
    const Case cases[] = {
        {"missing program", dir.file("absent"), "", {}},
        {"missing folder", self, dir.file("absent"), {}},
        {"not a program", dir.file("data"), "", {}},
        {"NUL in an argument", self, "", {std::string("a\0b", 3)}},
        {"NUL in the folder", self, dir.path + std::string("\0x", 2), {}},
    };
    for (const auto& c : cases) {
        ProcessRequest request;
        request.program = c.program;
        request.args = c.args;
        request.workingFolder = c.folder;
        Error err = startDetached(request);
        EXPECT_TRUE(err.has("PROCESS_START")) << c.what << ": " << err.text();
        // Every failure must carry a nonzero system code as well as the PROCESS_START code.
        EXPECT_NE(err.systemCode(), 0) << c.what;
    }
}

}  // namespace
}  // namespace kestrive
