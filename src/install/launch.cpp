#include "install/install.h"
#include "lifecycle/lifecycle.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system.h"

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
    return code.value == 0 ? Error() : Error::code("INSTALL_FAILED");
}

}  // namespace kestrive
