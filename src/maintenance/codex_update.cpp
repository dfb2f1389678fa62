#include "maintenance/codex_update.h"

#include <algorithm>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "maintenance/windows_error.h"

namespace kestrive {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool validAction(std::string_view action) {
    return action == "cli" || action == "app" || action == "redirect";
}

bool endsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::string windowsLauncher(std::string_view action) {
    std::string text;
    text += "@echo off\r\n";
    text += "setlocal\r\n";
    text += "chcp 65001 >nul\r\n";
    text +=
        "\"%SystemRoot%\\System32\\WindowsPowerShell\\v1.0\\powershell.exe\" -NoLogo -NoProfile "
        "-ExecutionPolicy Bypass -File \"%~dp0windows.ps1\" -Action ";
    text += action;
    text += "\r\n";
    text += "exit /b %ERRORLEVEL%\r\n";
    return text;
}

std::string macLauncher(std::string_view action) {
    std::string text = "#!/bin/bash\n";
    text += "bash \"$(dirname \"$0\")/macos.sh\" ";
    text += action;
    text += "\nexit $?\n";
    return text;
}

}  // namespace

std::optional<std::string_view> codexUpdateQuestion(std::string_view action) {
    if (action == "app")
        return "将重新下载 Codex App，并以管理员权限安装。安装前会关闭正在运行的 App，请保存工作。"
               "不会写入登录或模型配置。是否继续？";
    if (action == "cli") return "此操作只安装或更新 Codex CLI，不改登录和模型配置。是否继续？";
    if (action == "redirect")
        return "如果更新 Codex App 后仍没有最新模型，请先安装或更新 CLI，再重定向 App 到 CLI。"
               "将备份旧指向并重新打开 App，请先保存工作。是否继续？";
    return std::nullopt;
}

Result<std::string> prepareCodexUpdate(const std::string& folder, std::string_view platform,
                                       std::string_view action, const std::vector<EmbeddedFile>& files) {
    if (!validAction(action) || (platform != "windows" && platform != "mac"))
        return {{}, Error::code("CODEX_UPDATE_ACTION")};
    const bool windows = platform == "windows";
    std::vector<const EmbeddedFile*> ordered;
    for (const EmbeddedFile& file : files)
        ordered.push_back(&file);
    std::sort(ordered.begin(), ordered.end(),
              [](const EmbeddedFile* a, const EmbeddedFile* b) { return a->name < b->name; });
    for (const EmbeddedFile* file : ordered) {
        std::string bytes;
        // Windows PowerShell 5.1 reads a script without the mark in the ANSI code page.
        if (windows && endsWith(file->name, ".ps1") &&
            file->bytes.substr(0, kByteOrderMark.size()) != kByteOrderMark)
            bytes = kByteOrderMark;
        bytes += file->bytes;
        if (Error err = createPrivate(joinPath(folder, file->name), bytes)) return {{}, err};
    }
    std::string launcher = joinPath(folder, windows ? "Update.cmd" : "Update.command");
    Error err = createPrivate(launcher, windows ? windowsLauncher(action) : macLauncher(action));
    return {launcher, err};
}

Result<std::string> codexUpdateParent(std::string_view platform, const CodexUpdateOps& ops) {
    if (platform == "windows" && isAbsolutePath(ops.localAppData)) {
        std::string parent = joinPath(joinPath(ops.localAppData, "Quorvel"), "CodexUpdate");
        if (!makeWorkParent(parent)) return {parent, {}};
    }
    return ops.tempFolder();
}

std::string runCodexUpdate(std::string_view platform, std::string_view action, const CodexUpdateOps& ops) {
    Result<std::string> parent = codexUpdateParent(platform, ops);
    if (parent.err) return kCodexUpdateNoFolder;
    Result<std::string> folder = createPrivateFolder(parent.value, "Quorvel-CodexUpdate-");
    if (folder.err) return kCodexUpdateNoFolder;
    Result<std::string> launcher = prepareCodexUpdate(folder.value, platform, action);
    Error failed = launcher.err;
    if (!failed) failed = ops.launch(launcher.value);
    // Whatever happened: the folder holds nothing worth keeping.
    removeTree(folder.value);
    if (!failed) return kCodexUpdateDone;
    // A failed app installation ends the run with its Windows error.
    std::string text = kCodexUpdateFailed;
    if (failed.is("INSTALL_FAILED")) text += windowsErrorText(failed.systemCode());
    return text;
}

}  // namespace kestrive
