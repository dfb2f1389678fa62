// One-click installers: a short-lived install ticket from the shop's installer
// service, the embedded launcher personalized with it, and the console run
// that every installer and maintenance script goes through.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http.h"

namespace kestrive {

inline constexpr std::chrono::seconds kInstallRequestLimit{15};
inline constexpr std::chrono::seconds kInstallPrepareLimit{35};
inline constexpr std::size_t kInstallSessionBodyLimit = 8192;
// The installer service takes keys of at most this many bytes.
inline constexpr std::size_t kInstallKeyMaxBytes = 4096;
// What the user reads about a key the installer service would refuse.
inline constexpr char kInstallKeyText[] = "请填写完整 API，不能包含空格或换行，最长 4096 字节。";

// The installer service's origins in the order they are asked: vip, then tokyo.
std::vector<std::string> installerOrigins();
// The launcher folder of an origin: "vip" for the vip origin, "tokyo" for any other.
std::string launcherFolder(std::string_view origin);
std::string launcherFolder(std::string_view origin, std::string_view vipOrigin);

// 15 s per request, redirects returned unchanged (a redirect is a bad answer).
HttpClient newInstallClient();

// "^[A-Za-z0-9_-]{20,256}$".
bool validTicket(std::string_view ticket);

// Asks origin + "/installer-api/session" for a ticket for the key (empty: install
// without configuring an API). The ticket, or "" when no key was sent and the
// service allows that. Errors: "INSTALL_AUTH_NETWORK" (no answer),
// "INSTALL_AUTH_RESPONSE" (not 200, a body over 8192 bytes or not the session
// answer), "INSTALL_AUTH_TICKET" (a bad ticket, or no key and no skipAuth).
// No error text carries the key or the ticket.
Result<std::string> installSession(std::chrono::steady_clock::time_point deadline, const HttpClient& client,
                                   const std::string& origin, const std::string& platform,
                                   const std::string& route, const std::string& key);
// The decision on one answer of the service, apart from the network.
Result<std::string> sessionTicket(const HttpResponse& response, bool withKey);

// A console command line for Windows PowerShell with a script passed encoded:
// SystemRoot\System32\WindowsPowerShell\v1.0\powershell.exe -NoLogo -NoProfile
// -ExecutionPolicy Bypass -EncodedCommand <script>. `pathCode` is the error
// when SystemRoot is not an absolute path.
struct ConsoleCommand {
    std::string program;
    std::vector<std::string> args;
    // The command line exactly as it is started (quoted by the Windows rules).
    std::string line() const;
};
Result<ConsoleCommand> powershellConsole(std::string_view script, const char* pathCode);

// The PowerShell text that runs a script file and passes on its exit code:
// "& '<path, each ' doubled>'; exit $LASTEXITCODE" (the typographic single
// quotes, which PowerShell reads as ' too, doubled as well).
std::string scriptCall(std::string_view path);

// Runs a script file through Windows PowerShell in a new console window and
// waits as long as it takes. No error for exit code 0; "INSTALL_FAILED" for any
// other, the exit code as its systemCode(); "INSTALL_SYSTEM_PATH" when SystemRoot is not absolute (nothing
// starts); the process error ("PROCESS_START: ...", "PROCESS_WAIT: ...")
// when PowerShell cannot be started or waited for.
Error launchInstall(const std::string& path);

// Removes the private folder of a launcher that held a ticket once its run is
// over. Something that holds the file for a moment (a scanner, an indexer)
// gets a few short retries; when the folder still stands after them, the
// launcher's text is overwritten with blanks so that no ticket stays on disk,
// and the folder is left. `remove` is removeTree but in tests.
void removeTicketFolder(const std::string& folder, const std::string& launcher,
                        const std::function<Error(const std::string&)>& remove);

}  // namespace kestrive
