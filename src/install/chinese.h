// Chinese initialization: a constant PowerShell script, passed whole on the
// command line and never written to a file, that downloads a verified
// initialization package and runs its start script in a console window.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "install/install.h"
#include "platform/error.h"

namespace kestrive {

// Windows refuses a command line of 32,768 UTF-16 units or more, terminator included.
inline constexpr std::size_t kChineseCommandLimit = 32759;

// The script, its package table (URLs on the tokyo installer origin, sizes and
// digests) filled in at build time from the published packages.
std::string_view chineseInitScript();

// PowerShell with the script encoded, checked against the limit in UTF-16
// units. Errors: "APP_SYSTEM_PATH" (SystemRoot not absolute),
// "INIT_COMMAND_LENGTH".
Result<ConsoleCommand> chineseCommand(std::string_view script);

// Runs the script in a new console and waits as long as it takes. No error
// only for exit code 0; "INIT_FAILED" for any other; the command errors above
// (nothing starts) or the process error when PowerShell cannot be run.
Error startChinese();

}  // namespace kestrive
