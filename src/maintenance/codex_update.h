// The Codex maintenance runs ("cli", "app", "redirect"): the embedded script
// set and a launcher are written into a fresh private work folder, the
// launcher runs in its own console, and the folder goes afterwards.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "maintenance/embedded.h"
#include "platform/error.h"

namespace kestrive {

inline constexpr char kCodexUpdateBusyText[] = "Codex 更新进行中，请在新窗口完成操作。";
inline constexpr char kCodexUpdateDone[] = "Codex 更新操作已完成。登录和模型配置未由更新工具修改。";
inline constexpr char kCodexUpdateFailed[] = "Codex 更新未完成或已取消，请查看更新窗口中的具体错误。";
inline constexpr char kCodexUpdateNoFolder[] = "无法创建更新临时目录，请检查磁盘空间和权限。";

// The question asked before the action runs; nullopt for an unknown action.
std::optional<std::string_view> codexUpdateQuestion(std::string_view action);

// Writes the script set and the launcher ("Update.cmd" for "windows",
// "Update.command" for "mac") into the folder and returns the launcher's path.
// "CODEX_UPDATE_ACTION" for another action or platform; otherwise the first
// write error. The set is given so that tests can use a small one.
Result<std::string> prepareCodexUpdate(const std::string& folder, std::string_view platform,
                                       std::string_view action,
                                       const std::vector<EmbeddedFile>& files = maintenanceFiles());

// What a run needs from the system; tests replace each part.
struct CodexUpdateOps {
    // The local application-data variable (may be empty or relative).
    std::string localAppData;
    std::function<Result<std::string>()> tempFolder;
    // Runs the launcher in a new console and waits; an error for a non-zero exit.
    std::function<Error(const std::string& launcher)> launch;
};

// The run's parent folder: local application data + "Quorvel\CodexUpdate" for
// "windows" when that variable is absolute and the folder can be made, else
// the system temporary folder.
Result<std::string> codexUpdateParent(std::string_view platform, const CodexUpdateOps& ops);

// The whole run; returns the status text, the failure text followed by the
// Windows error when the launcher ended with one (windowsErrorText).
std::string runCodexUpdate(std::string_view platform, std::string_view action, const CodexUpdateOps& ops);

}  // namespace kestrive
