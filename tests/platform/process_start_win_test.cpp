// Detached starts of the Win32 runner, judged by the powershell.exe stand-in
// (tests/lifecycle/standin): it writes its log into its working folder when
// the log name is relative, and hangs when told to.
#include <gtest/gtest.h>

#include "platform/win32.h"

#include <chrono>
#include <sstream>
#include <thread>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/tempdir.h"

namespace kestrive {
namespace {

using test::TempDir;

std::string standIn() {
    auto self = programPath();
    return joinPath(parentPath(self.value), "powershell_standin.exe");
}

std::vector<std::string> waitForLog(const std::string& path, std::size_t count) {
    std::vector<std::string> lines;
    for (int i = 0; i < 400 && lines.size() < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        lines.clear();
        std::istringstream in(test::readFile(path));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
    }
    return lines;
}

TEST(ProcessStartWin, DetachedChildRunsInItsFolderAndOutlivesTheCall) {
    for (ProcessWindow window : {ProcessWindow::hidden, ProcessWindow::newConsole}) {
        TempDir dir;
        std::string folder = dir.file("it's \xE4\xB8\xAD\xE6\x96\x87 dir");
        ASSERT_FALSE(makeFolder(folder));
        test::ScopedEnv log("KESTRIVE_STANDIN_LOG", "standin.log");
        test::ScopedEnv hang("KESTRIVE_STANDIN_EXIT", "hang");
        ProcessRequest request;
        request.program = standIn();
        request.args = {"-File", "a b'\xE6\x96\x87", "x\"y\\"};
        request.window = window;
        request.workingFolder = folder;
        Error started = startDetached(request);
        ASSERT_FALSE(started) << started.text();

        auto lines = waitForLog(joinPath(folder, "standin.log"), 5);
        ASSERT_EQ(lines.size(), 5u);
        ASSERT_EQ(lines[0].rfind("pid=", 0), 0u) << lines[0];
        EXPECT_EQ(lines[2], "-File");
        EXPECT_EQ(lines[3], "a b'\xE6\x96\x87");
        EXPECT_EQ(lines[4], "x\"y\\");
        // Still running: the start returned without waiting for it.
        DWORD pid = static_cast<DWORD>(std::stoul(lines[0].substr(4)));
        HandleCloser child(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
        ASSERT_TRUE(child.valid());
        EXPECT_EQ(::WaitForSingleObject(child.h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        ::TerminateProcess(child.h, 1);
        // Its working folder can go only once it has ended.
        EXPECT_EQ(::WaitForSingleObject(child.h, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    }
}

}  // namespace
}  // namespace kestrive
