// Image-generation setup: a one-time ticket for the saved "default" key from
// an installer origin, a personalised copy of the built-in launcher, and its
// run in a console window. The launcher fetches the setup script from the
// origin that issued the ticket and checks its digest before running it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http.h"

namespace kestrive {

inline constexpr char kImagegenBusyText[] = "生图配置进行中，请在新窗口完成操作。";

// Where the launcher comes from and what it is checked against.
struct ImagegenSources {
    // The installer origins in the order they are asked; the first is the vip
    // origin, whose base URL the template names.
    std::vector<std::string> origins;
    std::string tokyoOrigin;
    // The setup script's digest on the tokyo origin (64 hex digits).
    std::string tokyoDigest;
    std::string windowsTemplate;
};
// The compiled-in settings, template and digest.
ImagegenSources imagegenSources();

// The launcher for the origin that issued the ticket: the vip origin's base URL
// replaced by `origin`, the digest line by the tokyo one when `origin` is the
// tokyo origin, the ticket placeholder by the ticket (an empty ticket leaves
// it), CR LF line ends. "IMAGEGEN_TEMPLATE" unless the template holds exactly
// one placeholder line and one digest line, and the tokyo digest is 64 hex digits.
Result<std::string> personalizeImagegen(const ImagegenSources& sources, std::string_view origin,
                                        std::string_view ticket);

// Checks the platform ("IMAGEGEN_PLATFORM"; "mac" launchers are not built:
// "IMAGEGEN_TEMPLATE") and a non-empty key ("IMAGEGEN_API"; longer than the
// installer service takes: "IMAGEGEN_API_LENGTH") before any request, then asks each origin in turn for a
// ticket (15 s each, within the deadline; "IMAGEGEN_AUTH_NETWORK" when none issues one) and personalises the
// launcher for the first that does.
Result<std::string> prepareImagegen(const ImagegenSources& sources,
                                    std::chrono::steady_clock::time_point deadline, const HttpClient& client,
                                    std::string_view platform, const std::string& key);

// The whole run, as the status text to show: prepares the launcher (35 s),
// writes it owner-only into a new private temporary folder, runs it in a
// console, waits, and removes the folder.
std::string runImagegen(const ImagegenSources& sources, std::string_view platform, const std::string& key);
std::string runImagegen(std::string_view platform, const std::string& key);

}  // namespace kestrive
