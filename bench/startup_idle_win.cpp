// Start-up to an idle window, Kestrive.exe against the floor program of the
// same window (startup_floor_win.cpp), started in alternation so that both
// see the same machine. For each: milliseconds from CreateProcess until the
// main window is visible, has painted and its thread is idle, and the working
// set one second later; medians over the runs, then the two ratios.
// Usage: kestrive_startup_idle.exe <Kestrive.exe> <floor.exe> [runs, default 5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32.h"

#include <psapi.h>

namespace {

struct Program {
    const wchar_t* label;
    std::wstring exe;
    const wchar_t* windowClass;
    std::vector<double> ms, mb, cpu;
};

// A fresh profile per start, so that no state file or update cache of an
// earlier run is read; removed afterwards.
struct Profile {
    std::wstring root;
    Profile() {
        wchar_t temp[MAX_PATH + 1] = {};
        ::GetTempPathW(MAX_PATH, temp);
        root = std::wstring(temp) + L"kestrive-startup-bench-" + std::to_wstring(::GetCurrentProcessId()) +
               L"-" + std::to_wstring(::GetTickCount64());
        std::filesystem::create_directories(root + L"\\local");
        std::filesystem::create_directories(root + L"\\home");
        std::filesystem::create_directories(root + L"\\roaming");
    }
    ~Profile() {
        std::error_code ec;
        if (root.find(L"kestrive-startup-bench-") != std::wstring::npos)
            std::filesystem::remove_all(root, ec);
    }
};

std::wstring environmentFor(const Profile& profile) {
    std::map<std::wstring, std::wstring> env;
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* p = block; p && *p; p += wcslen(p) + 1) {
        std::wstring entry(p);
        auto eq = entry.find(L'=', 1);
        if (eq != std::wstring::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    if (block) ::FreeEnvironmentStringsW(block);
    env[L"LOCALAPPDATA"] = profile.root + L"\\local";
    env[L"USERPROFILE"] = profile.root + L"\\home";
    env[L"APPDATA"] = profile.root + L"\\roaming";
    std::wstring out;
    for (const auto& [name, value] : env)
        out += name + L"=" + value + L'\0';
    return out + L'\0';
}

HWND visibleWindow(DWORD pid, const wchar_t* cls) {
    struct Search {
        DWORD pid;
        const wchar_t* cls;
        HWND found;
    } search{pid, cls, nullptr};
    ::EnumWindows(
        [](HWND hwnd, LPARAM param) -> BOOL {
            auto* s = reinterpret_cast<Search*>(param);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(hwnd, &owner);
            wchar_t name[64] = {};
            ::GetClassNameW(hwnd, name, 64);
            if (owner != s->pid || wcscmp(name, s->cls) != 0 || !::IsWindowVisible(hwnd)) return TRUE;
            s->found = hwnd;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

bool measure(Program& program) {
    Profile profile;
    std::wstring environment = environmentFor(profile);
    std::wstring commandLine = L"\"" + program.exe + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    LARGE_INTEGER frequency{}, begin{}, end{};
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&begin);
    if (!::CreateProcessW(program.exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                          CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &startup, &process)) {
        std::fwprintf(stderr, L"cannot start %ls (error %lu)\n", program.exe.c_str(), ::GetLastError());
        return false;
    }
    HWND main = nullptr;
    bool ok = true;
    // Fine-grained polling: the figures are a few hundred milliseconds.
    while (!(main = visibleWindow(process.dwProcessId, program.windowClass))) {
        if (::WaitForSingleObject(process.hProcess, 2) == WAIT_OBJECT_0) {
            std::fwprintf(stderr, L"%ls ended before its window showed\n", program.label);
            ok = false;
            break;
        }
    }
    if (ok) {
        ::WaitForInputIdle(process.hProcess, 10000);
        // Answered only once the window thread has painted and emptied its queue.
        DWORD_PTR ignored = 0;
        ::SendMessageTimeoutW(main, WM_NULL, 0, 0, SMTO_NORMAL, 10000, &ignored);
        ::QueryPerformanceCounter(&end);
        program.ms.push_back(1000.0 * static_cast<double>(end.QuadPart - begin.QuadPart) /
                             static_cast<double>(frequency.QuadPart));
        // The processor time the program itself spent to get there: steadier
        // than the wall time on a busy machine.
        FILETIME created{}, exited{}, kernel{}, user{};
        if (::GetProcessTimes(process.hProcess, &created, &exited, &kernel, &user)) {
            auto ticks = [](const FILETIME& t) {
                return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                                           t.dwLowDateTime);
            };
            program.cpu.push_back((ticks(kernel) + ticks(user)) / 10000.0);
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        PROCESS_MEMORY_COUNTERS counters{};
        counters.cb = sizeof counters;
        ::GetProcessMemoryInfo(process.hProcess, &counters, sizeof counters);
        program.mb.push_back(static_cast<double>(counters.WorkingSetSize) / (1024.0 * 1024.0));
    }
    ::TerminateProcess(process.hProcess, 0);
    ::WaitForSingleObject(process.hProcess, 5000);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
    return ok;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: kestrive_startup_idle <Kestrive.exe> <floor.exe> [runs]\n");
        return 2;
    }
    const int runs = argc > 3 ? std::max(1, _wtoi(argv[3])) : 5;
    Program kestrive{L"Kestrive", argv[1], L"QuorvelKestriveV2", {}, {}};
    Program floor{L"floor", argv[2], L"KestriveStartupFloor", {}, {}};
    // One unmeasured start of each, so that neither pays for a cold file cache.
    {
        Program warm = kestrive, warmFloor = floor;
        if (!measure(warm) || !measure(warmFloor)) return 1;
    }
    for (int i = 0; i < runs; ++i) {
        // Alternate which goes first, so that neither always follows the other.
        Program& first = i % 2 ? floor : kestrive;
        Program& second = i % 2 ? kestrive : floor;
        if (!measure(first) || !measure(second)) return 1;
        std::printf("run %d: Kestrive %.1f ms %.1f MB, floor %.1f ms %.1f MB\n", i + 1, kestrive.ms.back(),
                    kestrive.mb.back(), floor.ms.back(), floor.mb.back());
        std::fflush(stdout);
    }
    const double kMs = median(kestrive.ms), fMs = median(floor.ms);
    const double kMb = median(kestrive.mb), fMb = median(floor.mb);
    std::printf("median of %d runs\n", runs);
    std::printf("  time to idle: Kestrive %.1f ms, floor %.1f ms, ratio %.2f (Kestrive - floor = %+.1f ms)\n",
                kMs, fMs, kMs / fMs, kMs - fMs);
    std::printf("  working set:  Kestrive %.1f MB, floor %.1f MB, ratio %.2f (Kestrive - floor = %+.1f MB)\n",
                kMb, fMb, kMb / fMb, kMb - fMb);
    const double kCpu = median(kestrive.cpu), fCpu = median(floor.cpu);
    std::printf("  CPU to idle:  Kestrive %.1f ms, floor %.1f ms (Kestrive - floor = %+.1f ms)\n", kCpu, fCpu,
                kCpu - fCpu);
    std::printf("  goals (floor + 15 ms, floor + 2 MB): time %s, working set %s\n",
                kMs <= fMs + 15 ? "met" : "missed", kMb <= fMb + 2 ? "met" : "missed");
    return 0;
}
