#include "support/standin.h"

#include <sstream>

#include "platform/base64.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/text.h"

#ifdef _WIN32
#include "platform/win32.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kestrive::test {

std::string besideTests(const std::string& name) {
#ifdef _WIN32
    wchar_t buffer[MAX_PATH];
    DWORD n = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return joinPath(parentPath(narrow(std::wstring_view(buffer, n))), name + ".exe");
#else
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    // When readlink fails it returns -1, so the clamp gives an empty path instead of a negative
    // length; readlink adds no terminator, hence the explicit length.
    return joinPath(parentPath(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0)), name);
#endif
}

std::vector<StandInRun> readStandInLog(const std::string& path) {
    std::vector<StandInRun> runs;
    if (!exists(path)) return runs;
    std::istringstream in(readFile(path));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A "pid=" line opens a new run; lines before the first one belong to no run and are
        // dropped below.
        if (line.rfind("pid=", 0) == 0) {
            runs.emplace_back();
            runs.back().pid = std::stoul(line.substr(4));
        } else if (runs.empty()) {
            continue;
        } else if (line.rfind("handles=", 0) == 0 && runs.back().args.empty()) {
            runs.back().nullHandles = line == "handles=null";
        } else {
            runs.back().args.push_back(line);
        }
    }
    return runs;
}

std::string decodeScript(const std::string& encoded) {
    auto bytes = base64Decode(encoded);
    // An odd byte count cannot be UTF-16, so it yields the marker text instead of a script.
    if (!bytes || bytes->size() % 2 != 0) return "<not UTF-16LE Base64>";
    std::u16string units;
    for (std::size_t i = 0; i < bytes->size(); i += 2) {
        // Units are little-endian: the bytes 0x41, 0x00 give the unit 0x0041.
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>((*bytes)[i]) |
                                              (static_cast<unsigned char>((*bytes)[i + 1]) << 8)));
    }
    return fromUtf16(units);
}

std::string PowerShellStandIn::standIn_;
#ifdef _WIN32
std::string PowerShellStandIn::target_;
TempDir* PowerShellStandIn::backup_ = nullptr;
#endif

void PowerShellStandIn::SetUpTestSuite() {
    standIn_ = besideTests("powershell_standin");
#ifdef _WIN32
    // Replacing a system file is only done inside a Wine prefix.
    auto ntdll = ::GetModuleHandleW(L"ntdll.dll");
    // Outside Wine, target_ stays empty, and SetUp then skips every test of the suite.
    if (!ntdll || !::GetProcAddress(ntdll, "wine_get_version")) return;
    target_ = joinPath(getEnv("SystemRoot"), "System32\\WindowsPowerShell\\v1.0\\powershell.exe");
    backup_ = new TempDir;
    if (!::CopyFileW(widePtr(wide(target_)), widePtr(wide(backup_->file("powershell.exe"))), FALSE) ||
        !::CopyFileW(widePtr(wide(standIn_)), widePtr(wide(target_)), FALSE)) {
        // If either copy fails, target_ is cleared, so SetUp skips and TearDownTestSuite copies
        // nothing back.
        target_.clear();
    }
#endif
}

void PowerShellStandIn::TearDownTestSuite() {
#ifdef _WIN32
    if (!target_.empty())
        ::CopyFileW(widePtr(wide(backup_->file("powershell.exe"))), widePtr(wide(target_)), FALSE);
    delete backup_;
    backup_ = nullptr;
    target_.clear();
#endif
}

void PowerShellStandIn::SetUp() {
#ifdef _WIN32
    if (target_.empty()) GTEST_SKIP() << "the stand-in replaces powershell.exe only inside a Wine prefix";
#else
    std::string folder = temp_.path;
    for (const char* part : {"root", "System32", "WindowsPowerShell", "v1.0"}) {
        folder = joinPath(folder, part);
        // Each level is created in turn and must be new, which holds because temp_ is a fresh
        // folder per test.
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    }
    std::string program = joinPath(folder, "powershell.exe");
    writeFile(program, readFile(standIn_));
    ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
    // root_ puts SystemRoot back when the fixture is destroyed.
    root_.emplace("SystemRoot", joinPath(temp_.path, "root"));
#endif
}

Error PowerShellStandIn::run(const std::string& behaviour, const std::function<Error()>& operation) {
    // The variable is restored when exit leaves scope, after operation has returned.
    ScopedEnv exit("KESTRIVE_STANDIN_EXIT", behaviour);
    return operation();
}

}  // namespace kestrive::test
