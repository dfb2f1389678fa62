// Detached starts and working folders of the POSIX runner, judged by a shell
// that writes what it sees into a marker file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/tempdir.h"

namespace kestrive {
namespace {

using test::TempDir;

std::string realPath(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

bool waitFor(const std::string& path) {
    for (int i = 0; i < 400; ++i) {
        if (test::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

TEST(ProcessStartPosix, DetachedChildRunsInItsFolderAfterTheCallReturned) {
    TempDir dir;
    std::string folder = dir.file("it's \xE4\xB8\xAD\xE6\x96\x87 dir");
    ASSERT_FALSE(makeFolder(folder));
    // Not close-on-exec: a plain fork and exec would hand it to the child.
    int open = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(open, 3);
    // The child waits for "go", which is written only after startDetached
    // returned: a start that waited would find no "go" and no marker.
    std::string script =
        "i=0; while [ ! -e go ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; "
        "out=$(readlink /proc/$$/fd/1); "
        "if [ -e /proc/$$/fd/" +
        std::to_string(open) +
        " ]; then fd=inherited; else fd=closed; fi; "
        "{ pwd -P; echo $PPID; echo \"$out\"; echo $fd; echo \"$1\"; } > marker.tmp && mv marker.tmp marker";
    ProcessRequest request;
    request.program = "/bin/sh";
    request.args = {"-c", script, "sh", "a \"b\" 'c'"};
    request.workingFolder = folder;
    Error started = startDetached(request);
    ::close(open);
    ASSERT_FALSE(started) << started.text();
    EXPECT_FALSE(test::exists(joinPath(folder, "marker")));
    test::writeFile(joinPath(folder, "go"), "");
    ASSERT_TRUE(waitFor(joinPath(folder, "marker")));

    auto seen = lines(test::readFile(joinPath(folder, "marker")));
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0], realPath(folder));
    // Reparented away from us: nothing is left for this process to reap.
    EXPECT_NE(seen[1], std::to_string(::getpid()));
    EXPECT_EQ(seen[2], "/dev/null");
    EXPECT_EQ(seen[3], "closed");
    EXPECT_EQ(seen[4], "a \"b\" 'c'");
}

TEST(ProcessStartPosix, WaitedRunUsesTheWorkingFolder) {
    TempDir dir;
    std::string folder = dir.file("with space");
    ASSERT_FALSE(makeFolder(folder));
    ProcessRequest request;
    request.program = "/bin/sh";
    request.args = {"-c", "pwd -P > here"};
    request.workingFolder = folder;
    ASSERT_FALSE(runProcess(request));
    EXPECT_EQ(test::readFile(joinPath(folder, "here")), realPath(folder) + "\n");

    request.workingFolder = dir.file("absent");
    EXPECT_TRUE(runProcess(request).has("PROCESS_START"));
}

}  // namespace
}  // namespace kestrive
