/*
 * Turns an install choice into a running launcher. validateInstall checks the product, route and
 * key. prepareInstall asks each origin in turn for a ticket, and personalizeInstall writes that
 * ticket into the embedded launcher text in place of a fixed marker. runInstall runs that chain
 * under one deadline, writes the result to an owner-only file in a fresh temporary folder, hands
 * the path to the launch callback and removes the folder afterwards. Launcher and ticket copies
 * are wiped as soon as each is used, and every failure comes back as a status line for the user.
 */
#include "install/run.h"

#include <algorithm>
#include <optional>

#include "keystore/state.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace kestrive {

namespace {

// Returned as the error text by prepareInstall when every origin failed to give a ticket.
constexpr char kUnreachable[] = "安装授权服务暂时不可达，请检查网络后重试。";

// `text` must occur exactly `count` times in the launcher or personalizeInstall refuses it; only
// the first occurrence is replaced by before + ticket + after.
struct Marker {
    std::string_view text;
    std::size_t count;
    std::string_view before;  // the replacement: before + ticket + after
    std::string_view after;
};

// The text in each launcher that the ticket replaces. The Windows Claude and
// VS Code launchers set the variable empty at the top and clear it again at
// the end: only the first is filled.
std::optional<Marker> markerFor(std::string_view product, std::string_view platform) {
    bool windows = platform == "windows";
    // Only windows and mac have markers; any other platform gets none, which personalizeInstall
    // reports as INSTALL_TEMPLATE.
    if (!windows && platform != "mac") return std::nullopt;
    if (product == "codex") {
        if (windows) return Marker{" -SkipAuth", 1, " -InstallTicket \"", "\""};
        // The ticket variable takes the skip flag's place in front of the same bash call:
        // QUORVEL_SKIP_AUTH=1 /bin/bash becomes QUORVEL_INSTALL_TICKET='<ticket>' /bin/bash.
        return Marker{"QUORVEL_SKIP_AUTH=1 /bin/bash", 1, "QUORVEL_INSTALL_TICKET='", "' /bin/bash"};
    }
    if (product == "vscode" || product == "claude") {
        // `before` leaves the closing quote to `after`, so the first line becomes set
        // "QUORVEL_CLAUDE_TICKET=<ticket>".
        if (windows) return Marker{"set \"QUORVEL_CLAUDE_TICKET=\"", 2, "set \"QUORVEL_CLAUDE_TICKET=", "\""};
        return Marker{"export QUORVEL_CLAUDE_TICKET=''", 1, "export QUORVEL_CLAUDE_TICKET='", "'"};
    }
    return std::nullopt;
}

// Counts non-overlapping matches, because the search resumes after the end of each one: "aaa"
// holds "aa" once.
std::size_t occurrences(std::string_view text, std::string_view marker) {
    std::size_t n = 0;
    for (std::size_t at = text.find(marker); at != std::string_view::npos;
         at = text.find(marker, at + marker.size()))
        ++n;
    return n;
}

}  // namespace

// Checks run in this order: product, route, the lanzou route only for codex, then the key. An
// empty key passes, so a session can be asked for without one.
Error validateInstall(std::string_view product, std::string_view route, std::string_view key) {
    if (product != "codex" && product != "vscode" && product != "claude")
        return Error::code("请选择 ChatGPT、VS Code 或 Claude Desktop。");
    if (route != "server" && route != "lanzou") return Error::code("请选择有效的下载地址。");
    if (product != "codex" && route == "lanzou") return Error::code("该安装项当前只有服务器下载地址。");
    if (!key.empty() && (key.size() > kInstallKeyMaxBytes || !keyFormatValid(key)))
        return Error::code(kInstallKeyText);
    return {};
}

Result<std::string> personalizeInstall(std::string_view launcher, std::string_view product,
                                       std::string_view platform, std::string_view ticket) {
    Result<std::string> out;
    // An empty ticket is not validated, because installSession returns one when no key was given.
    if (!ticket.empty() && !validTicket(ticket)) {
        out.err = Error::code("INSTALL_TICKET");
        return out;
    }
    auto marker = markerFor(product, platform);
    // The count check also runs for an empty ticket, so a launcher whose marker is missing or
    // repeated is refused before anything is written.
    if (!marker || occurrences(launcher, marker->text) != marker->count) {
        out.err = Error::code("INSTALL_TEMPLATE");
        return out;
    }
    out.value.assign(launcher);
    if (ticket.empty()) return out;
    std::string replacement;
    replacement.append(marker->before).append(ticket).append(marker->after);
    // find gives the first occurrence, which the count check guarantees exists. For Windows codex,
    // " -SkipAuth" becomes " -InstallTicket "<ticket>"".
    out.value.replace(out.value.find(marker->text), marker->text.size(), replacement);
    // The replacement holds the ticket, so it is wiped once it has been copied into the output.
    wipe(replacement);
    return out;
}

Result<std::string> prepareInstall(std::chrono::steady_clock::time_point deadline, const HttpClient& client,
                                   const std::vector<std::string>& origins, const std::string& product,
                                   const std::string& platform, const std::string& route,
                                   const std::string& key) {
    Result<std::string> out;
    if (Error e = validateInstall(product, route, key)) {
        out.err = e;
        return out;
    }
    // validateInstall does not look at the platform, so it is checked here before any request goes
    // out.
    if (platform != "windows" && platform != "mac") {
        out.err = Error::code("INSTALL_PLATFORM");
        return out;
    }
    for (const std::string& origin : origins) {
        Result<std::string_view> launcher =
            installerLauncher(launcherFolder(origin, origins.front()), product, route, platform);
        if (launcher.err) {
            out.err = launcher.err;
            return out;
        }
        // Each attempt gets at most kInstallRequestLimit and never runs past the overall deadline.
        // For example, with 20 s left and a 15 s limit, the first attempt may take 15 s and the
        // second gets the remaining 5.
        auto limit = std::min(deadline, std::chrono::steady_clock::now() + kInstallRequestLimit);
        Result<std::string> ticket = installSession(limit, client, origin, platform, route, key);
        // Any session failure (network, bad answer, refused ticket) moves on to the next origin.
        // kUnreachable comes back only when all of them fail.
        if (ticket.err) continue;
        // A personalizeInstall error is returned as it is; the next origin is not tried.
        out = personalizeInstall(launcher.value, product, platform, ticket.value);
        wipe(ticket.value);
        return out;
    }
    out.err = Error::code(kUnreachable);
    return out;
}

std::string runInstall(const std::string& product, const std::string& platform, const std::string& route,
                       const std::string& key, const InstallRun& run) {
    // One deadline covers every origin tried in prepareInstall.
    auto deadline = std::chrono::steady_clock::now() + run.prepareLimit;
    Result<std::string> launcher =
        prepareInstall(deadline, run.client, run.origins, product, platform, route, key);
    if (launcher.err) return "安装尚未开始：" + launcher.err.text();

    Result<std::string> temp = tempDirectory();
    Result<std::string> folder;
    // The private folder is created only when the temporary directory was found.
    if (!temp.err) folder = createPrivateFolder(temp.value, "Quorvel-Install-");
    if (temp.err || folder.err) {
        wipe(launcher.value);
        return "无法创建安装临时目录，请检查磁盘空间和权限。";
    }
    // Owner-only from its first byte: the file holds the ticket.
    std::string path = joinPath(folder.value, platform == "mac" ? "install.command" : "install.cmd");
    // The launcher text is wiped right after the write, whether or not the write succeeded.
    Error written = createPrivate(path, launcher.value);
    wipe(launcher.value);
    if (written) {
        // On a failed write the whole folder goes, with whatever was partly written.
        removeTree(folder.value);
        return "无法保护安装授权文件，安装未开始。";
    }
    Error launched = run.launch(path);
    // The folder is removed whatever launch reported; its error only chooses which status text is
    // returned.
    removeTicketFolder(folder.value, path, run.removeFolder);
    return launched ? "安装未完成或已取消，请查看安装窗口中的具体提示后重试。"
                    : "安装流程已结束，请以安装窗口中的结果为准。";
}

}  // namespace kestrive
