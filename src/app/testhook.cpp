// Test build only (Kestrive-test.exe): commands that start a job or an
// installer run which waits until the acceptance driver releases it, so that
// the busy state and the close guard can be observed from outside, and one
// that reports the window thread's COM apartment in the status line.
#ifdef KESTRIVE_TEST_HOOK
#include <objbase.h>

#include <string>

#include "app/jobs.h"

namespace kestrive::app {

namespace {

// One event per hook command, so the driver releases exactly the run it means.
bool waitForRelease(int id) {
    auto name = wide("Local\\Quorvel.Kestrive.TestRelease." + std::to_string(id));
    HANDLE release = ::CreateEventW(nullptr, FALSE, FALSE, widePtr(name));
    if (!release) return false;
    DWORD got = ::WaitForSingleObject(release, 60000);
    ::CloseHandle(release);
    return got == WAIT_OBJECT_0;
}

jobResult waitingJob(int id, bool exit) {
    jobResult r;
    r.text = waitForRelease(id) ? "测试任务已结束。" : "测试任务超时。";
    r.exit = exit;
    return r;
}

// CoInitializeEx answers S_FALSE on a thread that is already a
// single-threaded apartment, S_OK on one without COM.
std::string apartment() {
    HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (SUCCEEDED(hr)) ::CoUninitialize();
    if (hr == S_FALSE) return "COM: STA";
    if (hr == S_OK) return "COM: none";
    return "COM: other";
}

const CommandRegistration testCommands[] = {
    {9001, [] { job("测试任务进行中...", [] { return waitingJob(9001, false); }); }},
    {9002, [] { job("测试任务进行中...", [] { return waitingJob(9002, true); }); }},
    {9003,
     [] {
         startInstall("codex", "测试安装进行中...", [] {
             return installResult{"codex", waitForRelease(9003) ? "测试安装已结束。" : "测试安装超时。"};
         });
     }},
    {9004,
     [] {
         startInstall("vscode", "测试安装进行中...", [] {
             return installResult{"vscode", waitForRelease(9004) ? "测试安装已结束。" : "测试安装超时。"};
         });
     }},
    {9005, [] { status(apartment()); }},
};

}  // namespace

}  // namespace kestrive::app
#endif
