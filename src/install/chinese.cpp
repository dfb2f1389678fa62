/*
 * Builds the PowerShell command for the initialization script and refuses it when its UTF-16
 * command line is over the limit. startChinese then runs it in a console and maps any nonzero exit
 * code to INIT_FAILED.
 */
#include "install/chinese.h"

#include <optional>

#include "platform/process.h"
#include "platform/text.h"

namespace kestrive {

Result<ConsoleCommand> chineseCommand(std::string_view script) {
    Result<ConsoleCommand> command = powershellConsole(script, "APP_SYSTEM_PATH");
    if (command.err) return command;
    std::optional<std::u16string> units = toUtf16(command.value.line());
    // A line that cannot be converted to UTF-16 is refused the same way as one that is too long.
    if (!units || units->size() > kChineseCommandLimit) command.err = Error::code("INIT_COMMAND_LENGTH");
    return command;
}

Error startChinese() {
    Result<ConsoleCommand> command = chineseCommand(chineseInitScript());
    if (command.err) return command.err;
    Result<std::uint32_t> code = runConsole(command.value.program, command.value.args);
    if (code.err) return code.err;
    return code.value == 0 ? Error() : Error::code("INIT_FAILED");
}

}  // namespace kestrive
