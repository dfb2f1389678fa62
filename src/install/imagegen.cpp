/*
 * Builds and runs the image-generation launcher. imagegenSources gathers the compiled-in origins,
 * template and tokyo digest, and personalizeImagegen turns the template into a launcher for one
 * origin and ticket. prepareImagegen checks its inputs, tests the template once with an empty
 * ticket, then asks each origin in order until one issues a ticket. runImagegen writes the result
 * owner-only into a new temporary folder, runs it, removes the folder and turns every outcome into
 * a status text. Ticket and launcher text are wiped once they are used.
 */
#include "install/imagegen.h"

#include <algorithm>

#include "install/install.h"
#include "keystore/state.h"
#include "kestrive/settings.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace kestrive {

// Embedded at build time (cmake/Imagegen.cmake).
std::string_view imagegenWindowsTemplate();
std::string_view imagegenTokyoDigest();

namespace {

constexpr std::string_view kTicketLine = "set \"QUORVEL_IMAGEGEN_TICKET=";
constexpr std::string_view kDigestLine = "set \"BOOTSTRAP_SHA256=";
constexpr char kNotStarted[] = "生图配置尚未开始：授权服务暂时不可达，请检查网络后重试。";

Error templateError() {
    return Error::code("IMAGEGEN_TEMPLATE");
}

bool hexDigest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. An empty `from` would match everywhere, hence the early return.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Splits on LF only. A trailing LF leaves a final empty line: "a\nb\n" gives {"a","b",""}, which
// the CR LF join turns back into "a\r\nb\r\n".
std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', from)) {
        lines.emplace_back(text.substr(from, nl - from));
        from = nl + 1;
    }
    lines.emplace_back(text.substr(from));
    return lines;
}

}  // namespace

ImagegenSources imagegenSources() {
    ImagegenSources sources;
    sources.origins = installerOrigins();
    sources.tokyoOrigin = settings::kTokyoOrigin;
    sources.tokyoDigest = std::string(imagegenTokyoDigest());
    sources.windowsTemplate = std::string(imagegenWindowsTemplate());
    return sources;
}

Result<std::string> personalizeImagegen(const ImagegenSources& sources, std::string_view origin,
                                        std::string_view ticket) {
    Result<std::string> out;
    // A CR LF checkout must not become CR CR LF below.
    std::string text = sources.windowsTemplate;
    replaceAll(text, "\r\n", "\n");
    // Origin rewriting is skipped when there are no origins or when the origin is the vip one that
    // the template already names.
    if (!sources.origins.empty() && origin != sources.origins.front())
        replaceAll(text, sources.origins.front(), origin);

    // The placeholder is the ticket line with an empty value, compared as a whole line.
    const std::string placeholder = std::string(kTicketLine) + "\"";
    std::vector<std::string> lines = splitLines(text);
    std::size_t placeholders = 0, digests = 0;
    for (const std::string& line : lines) {
        placeholders += line == placeholder;
        digests += line.rfind(kDigestLine, 0) == 0;
    }
    // One line of each, or the ticket or the digest could land in the wrong place.
    if (placeholders != 1 || digests != 1 || !hexDigest(sources.tokyoDigest)) {
        out.err = templateError();
        return out;
    }
    for (std::string& line : lines) {
        // For any non-tokyo origin the template's own digest line stays. An empty ticket leaves
        // the placeholder in place, which the probe relies on.
        if (line.rfind(kDigestLine, 0) == 0 && origin == sources.tokyoOrigin)
            line = std::string(kDigestLine) + sources.tokyoDigest + "\"";
        else if (line == placeholder && !ticket.empty())
            line = std::string(kTicketLine) + std::string(ticket) + "\"";
    }
    // CR LF goes only between lines, so the last line gets no line end of its own.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out.value += lines[i];
        if (i + 1 < lines.size()) out.value += "\r\n";
    }
    return out;
}

Result<std::string> prepareImagegen(const ImagegenSources& sources,
                                    std::chrono::steady_clock::time_point deadline, const HttpClient& client,
                                    std::string_view platform, const std::string& key) {
    Result<std::string> out;
    if (platform != "windows" && platform != "mac") {
        out.err = Error::code("IMAGEGEN_PLATFORM");
        return out;
    }
    // An empty key skips the format check and asks for a ticket without configuring an API.
    if (!key.empty() && !keyFormatValid(key)) {
        out.err = Error::code("IMAGEGEN_API");
        return out;
    }
    // A saved key may be longer than the installer service takes; asking
    // would only end in a refusal that reads like an unreachable service.
    if (key.size() > kInstallKeyMaxBytes) {
        out.err = Error::code("IMAGEGEN_API_LENGTH");
        return out;
    }
    if (platform == "mac") {
        // The macOS launcher is not part of this Windows build.
        out.err = Error::wrap("IMAGEGEN_TEMPLATE", Error::code("MAC_LAUNCHER_NOT_BUILT"));
        return out;
    }
    // A broken template is refused before a ticket is issued for it.
    const std::string vip = sources.origins.empty() ? std::string() : sources.origins.front();
    // With the vip origin and an empty ticket nothing is substituted, so only the template checks
    // run.
    if (Result<std::string> probe = personalizeImagegen(sources, vip, ""); probe.err) return probe;

    for (const std::string& origin : sources.origins) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        // Each request gets at most 15 s and never runs past the overall deadline. An origin that
        // fails only moves the loop on to the next one.
        auto limit = std::min(deadline, now + kInstallRequestLimit);
        Result<std::string> ticket =
            installSession(limit, client, origin, std::string(platform), "server", key);
        if (ticket.err) continue;
        out = personalizeImagegen(sources, origin, ticket.value);
        wipe(ticket.value);
        return out;
    }
    out.err = Error::code("IMAGEGEN_AUTH_NETWORK");
    return out;
}

std::string runImagegen(const ImagegenSources& sources, std::string_view platform, const std::string& key) {
    HttpClient client = newInstallClient();
    auto deadline = std::chrono::steady_clock::now() + kInstallPrepareLimit;
    Result<std::string> launcher = prepareImagegen(sources, deadline, client, platform, key);
    // An overlong key has its own explanation; every other preparation error shows the same
    // not-started text.
    if (launcher.err.is("IMAGEGEN_API_LENGTH")) return std::string("生图配置尚未开始：") + kInstallKeyText;
    if (launcher.err) return kNotStarted;

    Result<std::string> temp = tempDirectory();
    Result<std::string> folder;
    if (!temp.err) folder = createPrivateFolder(temp.value, "Quorvel-ImageGen-");
    if (temp.err || folder.err) {
        wipe(launcher.value);
        return "生图配置尚未开始：无法创建临时目录。";
    }
    // Owner-only from its first byte: the file holds the ticket.
    const std::string file = joinPath(folder.value, "imagegen.cmd");
    Error written = createPrivate(file, launcher.value);
    // The launcher text is wiped right after the write, whether or not the write succeeded, so the
    // ticket remains only in the file.
    wipe(launcher.value);
    if (written) {
        removeTree(folder.value);
        return "生图配置尚未开始：无法准备启动文件。";
    }
    Error launched = launchInstall(file);
    // The folder is removed after the run whatever its outcome. removeTicketFolder retries, and if
    // the folder still stands it blanks the file.
    removeTicketFolder(folder.value, file, removeTree);
    if (launched) return "生图配置未完成，请查看打开的配置窗口中的具体提示后重试。";
    return "生图配置流程已结束，请以打开窗口中的结果为准。";
}

std::string runImagegen(std::string_view platform, const std::string& key) {
    return runImagegen(imagegenSources(), platform, key);
}

}  // namespace kestrive
