// The update job of the "检查并更新" button, apart from the window: what it
// checks, in which order, and which status text each outcome gets.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "codex/profile.h"
#include "platform/error.h"
#include "update/check.h"
#include "update/release.h"

namespace kestrive {

inline constexpr char kUpdateBusyText[] = "正在检查程序和配置更新...";
inline constexpr char kUpdateNoFolderText[] = "无法访问本地更新目录。";
inline constexpr char kUpdateFailedText[] = "更新未完成，现有模板仍可使用。请检查网络后重试。";
inline constexpr char kUpdateAllCurrentText[] = "配置模板和程序均已是最新版本。";
// Same templates while a newer program is offered: the program is not current then.
inline constexpr char kUpdateTemplatesCurrentText[] = "配置模板已是最新版本。";
inline constexpr char kUpdateTemplatesNewText[] = "配置模板已更新，下次切换模型时生效。";
inline constexpr char kUpdateNoPackageText[] = " 程序更新包不可用，请重新下载新版程序。";
inline constexpr char kUpdateDownloadFailedText[] = " 程序更新下载失败，请稍后重试。";
inline constexpr char kUpdateStartFailedText[] = " 程序更新启动失败，请重新下载新版程序。";
inline constexpr char kUpdateRestartText[] = "程序更新已下载，当前窗口将关闭并自动重启。";

// What the window adopts: the status text and, after a successful check, the
// new catalogue and record.
struct UpdateOutcome {
    std::string text;
    std::optional<std::vector<Profile>> rows;
    std::optional<Release> release;
    bool exit = false;
};

// The program's own update, after a record that offers a newer build with a
// package: download caches the archive (cacheProgramAsset), launch starts the
// updater for it (launchProgramUpdate).
struct ProgramSteps {
    std::function<Result<std::string>(const std::string& folder, const Release& offered)> download;
    std::function<Error(const std::string& archive, const Asset& asset)> launch;
};

// folder: cacheDirectory's result. check runs the whole update check against
// that folder (origins, client, the job's deadline); it is not called when the
// folder is unknown. applicationRevision: this build's.
UpdateOutcome runUpdateJob(const Release& current, const Result<std::string>& folder,
                           const std::function<UpdateCheck(const std::string& folder)>& check,
                           std::int64_t applicationRevision, const ProgramSteps& program);

}  // namespace kestrive
