// The powershell.exe stand-in (tests/lifecycle/standin) put over Wine's own
// for one test, so that every PowerShell run the program starts is logged
// and ends with a chosen exit code. Windows only.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "acceptance/driver.h"
#include "platform/base64.h"
#include "platform/text.h"

namespace kestrive::acceptance {

// The stand-in lands in the tests folder, one above the driver's.
inline std::wstring standInProgram() {
    return aboveDriver(2) + L"\\powershell_standin.exe";
}

// Puts the stand-in over Wine's powershell.exe (which does nothing and exits
// 0) for one test; programs started meanwhile get its exit code (a list such
// as L"0,2" gives one per run) and log.
struct StandIn {
    std::wstring target, saved, log;
    bool ready = false;
    StandIn(const wchar_t* exitCode, const Profile& profile) {
        auto ntdll = ::GetModuleHandleW(L"ntdll.dll");
        if (!ntdll || !::GetProcAddress(ntdll, "wine_get_version")) return;  // never on a real system
        wchar_t root[MAX_PATH];
        DWORD length = ::GetEnvironmentVariableW(L"SystemRoot", root, MAX_PATH);
        if (length == 0 || length >= MAX_PATH) return;
        target = std::wstring(root, length) + L"\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
        saved = profile.root + L"\\powershell.exe.saved";
        log = profile.root + L"\\standin.log";
        if (!::CopyFileW(target.c_str(), saved.c_str(), FALSE)) return;
        ready = ::CopyFileW(standInProgram().c_str(), target.c_str(), FALSE) != 0;
        ::SetEnvironmentVariableW(L"KESTRIVE_STANDIN_EXIT", exitCode);
        ::SetEnvironmentVariableW(L"KESTRIVE_STANDIN_LOG", log.c_str());
    }
    ~StandIn() {
        ::SetEnvironmentVariableW(L"KESTRIVE_STANDIN_EXIT", nullptr);
        ::SetEnvironmentVariableW(L"KESTRIVE_STANDIN_LOG", nullptr);
        if (!saved.empty()) ::CopyFileW(saved.c_str(), target.c_str(), FALSE);
    }
    // The log's lines: per run "pid=...", "handles=..." and the arguments.
    std::vector<std::string> lines() const {
        std::ifstream f(log.c_str());
        std::vector<std::string> all;
        for (std::string line; std::getline(f, line);)
            all.push_back(line);
        return all;
    }
    // Each run so far: its process id and its arguments.
    struct Run {
        DWORD pid = 0;
        std::vector<std::string> args;
    };
    std::vector<Run> seen() const {
        std::vector<Run> out;
        for (std::string line : lines()) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.rfind("pid=", 0) == 0) {
                out.push_back({static_cast<DWORD>(std::stoul(line.substr(4))), {}});
            } else if (!out.empty() && line.rfind("handles=", 0) != 0) {
                out.back().args.push_back(line);
            }
        }
        return out;
    }
    // How many PowerShell runs there were so far.
    int runs() const {
        std::ifstream f(log.c_str());
        std::string line;
        int n = 0;
        while (std::getline(f, line))
            n += line.rfind("pid=", 0) == 0;
        return n;
    }
};

// The PowerShell text of an -EncodedCommand argument (UTF-16LE in Base64);
// empty when it is not one.
inline std::string encodedCommandText(const std::string& argument) {
    auto bytes = base64Decode(argument);
    if (!bytes || bytes->size() % 2 != 0) return {};
    std::u16string units;
    for (std::size_t i = 0; i < bytes->size(); i += 2)
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>((*bytes)[i]) |
                                              (static_cast<unsigned char>((*bytes)[i + 1]) << 8)));
    return fromUtf16(units);
}

// The PowerShell text of a run's -EncodedCommand (its sixth argument); empty
// when there is none.
inline std::string decodedCommand(const StandIn::Run& run) {
    if (run.args.size() != 6 || run.args[4] != "-EncodedCommand") return {};
    return encodedCommandText(run.args[5]);
}

// The script path in a run of launchInstall: "& '<path>'; exit $LASTEXITCODE".
inline std::string launcherPath(const StandIn::Run& run) {
    std::string command = decodedCommand(run);
    const std::string head = "& '", tail = "'; exit $LASTEXITCODE";
    if (command.rfind(head, 0) != 0 || command.size() < head.size() + tail.size() ||
        command.compare(command.size() - tail.size(), tail.size(), tail) != 0)
        return {};
    std::string path = command.substr(head.size(), command.size() - head.size() - tail.size());
    for (auto at = path.find("''"); at != std::string::npos; at = path.find("''", at + 1))
        path.erase(at, 1);
    return path;
}

// Waits up to 30 s until the stand-in has seen `count` runs.
inline bool waitForRuns(const StandIn& standIn, int count) {
    for (int i = 0; i < 300 && standIn.runs() < count; ++i)
        ::Sleep(100);
    return standIn.runs() >= count;
}

}  // namespace kestrive::acceptance
