// The one-click installer runs of the install page: the button rules, the
// embedded launchers, the ticket put into them, and the run itself.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "install/install.h"
#include "platform/folders.h"

namespace kestrive {

// The embedded launcher "installer-launchers/<folder>/<name>.cmd", name being
// "codex-lanzou" for codex over lanzou and the product otherwise. The macOS
// ".command" launchers are not part of this build: "INSTALL_MAC_LAUNCHER".
// Anything else unknown: "INSTALL_LAUNCHER".
Result<std::string_view> installerLauncher(std::string_view folder, std::string_view product,
                                           std::string_view route, std::string_view platform);

// The button rules; the error text is the message shown to the user.
Error validateInstall(std::string_view product, std::string_view route, std::string_view key);

// Puts the ticket into the launcher in place of its marker (the first of
// them). "INSTALL_TICKET" for a ticket that is neither empty nor valid,
// "INSTALL_TEMPLATE" when the marker does not occur as often as it must. An
// empty ticket leaves the launcher as it is.
Result<std::string> personalizeInstall(std::string_view launcher, std::string_view product,
                                       std::string_view platform, std::string_view ticket);

// A ticket from the first origin that gives one (15 s each, all before the
// deadline), and its origin's launcher personalized with it. Errors: the
// validateInstall message, "INSTALL_PLATFORM", a launcher error, those of
// personalizeInstall, or "安装授权服务暂时不可达，请检查网络后重试。" when no origin gave a ticket.
// The first origin of the list is the vip origin.
Result<std::string> prepareInstall(std::chrono::steady_clock::time_point deadline, const HttpClient& client,
                                   const std::vector<std::string>& origins, const std::string& product,
                                   const std::string& platform, const std::string& route,
                                   const std::string& key);

// Everything runInstall depends on, replaceable in tests.
struct InstallRun {
    std::vector<std::string> origins = installerOrigins();
    HttpClient client = newInstallClient();
    std::chrono::steady_clock::duration prepareLimit = kInstallPrepareLimit;
    std::function<Error(const std::string& path)> launch = launchInstall;
    std::function<Error(const std::string& folder)> removeFolder = removeTree;
};

// The whole install on a background task: ticket, private launcher file,
// console run, clean-up. The status text for the user.
std::string runInstall(const std::string& product, const std::string& platform, const std::string& route,
                       const std::string& key, const InstallRun& run = {});

}  // namespace kestrive
