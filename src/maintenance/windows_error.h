// Windows errors that a maintenance run passes back as its exit code: a
// failed app package installation ends with the installer's HRESULT, so every
// exit code with the top bit set is one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrive {

// The meanings of common Windows errors, one line "0x<8 hex digits> <text>"
// each (src/assets/windows-errors.txt, shared with the scripts).
std::string_view windowsErrorTable();

// True for an exit code that carries a Windows error.
bool isWindowsError(std::int64_t exitCode);

// "Windows 错误：0x80073CF3（meaning）", the meaning only where the table knows
// the code; "" for an exit code that is no Windows error.
std::string windowsErrorText(std::int64_t exitCode);

}  // namespace kestrive
