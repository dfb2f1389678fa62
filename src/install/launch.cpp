#include <chrono>
#include <thread>

#include "install/install.h"
#include "lifecycle/lifecycle.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/text.h"

namespace kestrive {

std::string ConsoleCommand::line() const {
    return commandLine(program, args);
}

Result<ConsoleCommand> powershellConsole(std::string_view script, const char* pathCode) {
    Result<ConsoleCommand> out;
    std::string systemRoot = getEnv("SystemRoot");
    if (!isAbsolutePath(systemRoot)) {
        out.err = Error::code(pathCode);
        return out;
    }
    out.value.program = joinPath(
        joinPath(joinPath(joinPath(systemRoot, "System32"), "WindowsPowerShell"), "v1.0"), "powershell.exe");
    out.value.args = {"-NoLogo", "-NoProfile",      "-ExecutionPolicy",
                      "Bypass",  "-EncodedCommand", encodedPowerShell(script)};
    return out;
}

std::string scriptCall(std::string_view path) {
    // PowerShell ends a single-quoted string at ' and at the typographic
    // quotes U+2018 to U+201B as well; each is kept by doubling it.
    std::string text = "& '";
    for (std::size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        if (c == '\'') {
            text += "''";
        } else if (c == '\xE2' && i + 2 < path.size() && path[i + 1] == '\x80' &&
                   static_cast<unsigned char>(path[i + 2]) >= 0x98 &&
                   static_cast<unsigned char>(path[i + 2]) <= 0x9B) {
            text.append(path.substr(i, 3));
            text.append(path.substr(i, 3));
            i += 2;
        } else {
            text.push_back(c);
        }
    }
    text += "'; exit $LASTEXITCODE";
    return text;
}

Error launchInstall(const std::string& path) {
    Result<ConsoleCommand> command = powershellConsole(scriptCall(path), "INSTALL_SYSTEM_PATH");
    if (command.err) return command.err;
    Result<std::uint32_t> code = runConsole(command.value.program, command.value.args);
    if (code.err) return code.err;
    // The exit code stays attached: a maintenance run ends with a Windows error.
    return code.value == 0 ? Error() : Error::system("INSTALL_FAILED", code.value);
}

void removeTicketFolder(const std::string& folder, const std::string& launcher,
                        const std::function<Error(const std::string&)>& remove) {
    constexpr int kTries = 5;
    for (int attempt = 1;; ++attempt) {
        if (!remove(folder)) return;
        if (attempt == kTries) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // A launcher is a few kilobytes; anything larger is not ours to rewrite.
    ReadResult text = regularRead(launcher, 1024 * 1024);
    if (text.err || !text.bytes) return;
    // Same length, line breaks kept: written over the ticket's own bytes.
    std::string blank = *text.bytes;
    for (char& c : blank)
        if (c != '\r' && c != '\n') c = ' ';
    wipe(*text.bytes);
    (void)overwriteFile(launcher, blank);
}

}  // namespace kestrive
