// The history recovery tool: fetched once per archive digest into the
// "recovery" folder beside the state file, unpacked into a folder named by the
// executable's digest, and run with the ChatGPT app closed around it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "codex/switch.h"
#include "platform/error.h"
#include "platform/http.h"
#include "update/release.h"

namespace kestrive {

inline constexpr char kRecoveryFolder[] = "recovery";
inline constexpr char kRecoveryExe[] = "codex-session-recovery.exe";
// The four files of the archive, in the order they are written out.
inline constexpr const char* kRecoveryFiles[] = {kRecoveryExe, "LICENSE", "NOTICE", "README.md"};
inline constexpr std::uint64_t kRecoveryFileMaxBytes = 12582912;

inline constexpr char kRecoveryQuestion[] =
    "将关闭 ChatGPT，并打开你提供的历史恢复工具。\n\n"
    "请先保存任务，再在恢复工具中选择会话并确认恢复。关闭恢复工具后会重新打开 ChatGPT。";
inline constexpr char kRecoveryBusyText[] = "正在准备历史恢复工具，首次使用需要下载约 3.35 MB...";
inline constexpr char kRecoveryPrepareFailedText[] = "恢复工具下载或校验失败，历史记录未修改。";
inline constexpr char kRecoveryStopFailedText[] = "无法关闭 ChatGPT，恢复工具未启动。";
inline constexpr char kRecoveryToolFailedText[] = "恢复工具未能正常运行，请检查 Windows 安全提示。";
inline constexpr char kRecoveryReopenFailedText[] = "恢复工具已关闭，请手动打开 ChatGPT 检查历史记录。";
inline constexpr char kRecoveryDoneText[] = "恢复工具已关闭，ChatGPT 已重新打开。";

// Checks the archive and writes its four files into the tool folder (each new
// file complete under a temporary name first; an existing one must hold the
// same bytes). Returns the executable's path. Errors: the zip reader's for a
// damaged archive; "RECOVERY_ARCHIVE" for a name that is not clean, absolute
// or climbs out, a link entry, an unexpected or repeated file or one over 12
// MiB; "RECOVERY_HASH" for a missing file or another executable digest;
// "RECOVERY_CACHE" for a file of the folder with other bytes; file errors.
Result<std::string> extractRecovery(std::string_view archive, const std::string& toolFolder,
                                    const std::string& expectedExeDigest);

// Where the downloads come from, for prepareRecoveryIn.
struct RecoverySource {
    std::vector<std::string> origins;
    HttpClient client;
};

// The archive in base\recovery (downloaded when missing or not the record's),
// unpacked into base\recovery\<executable digest>. Returns the executable.
Result<std::string> prepareRecoveryIn(const Release& release, const std::string& base,
                                      const RecoverySource& source);
// The same below the state file's folder, from the update origins.
Result<std::string> prepareRecovery(const Release& release);

// Runs the executable without arguments in its own folder and waits as long as
// it runs. An error: it could not be started or ended with a non-zero code.
Error launchRecovery(const std::string& exe);

// The recovery job: prepare, close the app, run the tool, reopen the app
// whatever the tool did. Returns the status text.
struct RecoveryJobOps {
    std::function<Result<std::string>()> prepare;
    CodexAppControl app;
    std::function<Error(const std::string&)> launch;
};
std::string runRecoveryJob(const RecoveryJobOps& ops);

}  // namespace kestrive
