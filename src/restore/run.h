// Running a restore plan as one job: each tool's files through its guarded
// writer (lock, backup of what is there now, re-check, verify, rollback), the
// CODEX_CLI_PATH record after the Codex files, the apps closed and reopened
// as the switch and the Claude configuration do, and one text naming what was
// restored and from when.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "codex/guarded.h"
#include "codex/profile.h"
#include "codex/switch.h"
#include "keystore/state.h"
#include "maintenance/embedded.h"
#include "restore/plan.h"

namespace kestrive {

inline constexpr char kRestoreBusyText[] = "正在还原配置...";
inline constexpr char kRestoreReadingText[] = "正在读取配置备份...";
inline constexpr char kRestoreNothing[] = "没有可还原的配置备份。";

struct RestoreOps {
    CodexAppControl codex;  // restart after the Codex files or the variable
    std::function<Error()> stopVSCode, restartVSCode, restartDesktop;
    std::function<bool(const Error&)> notInstalled;
    GuardedFileOps files;  // also the Desktop writer's; tests swap single steps
    // Sets CODEX_CLI_PATH back from a record (Restore-CodexAppCLI.ps1 -RestoreBackup);
    // the record it leaves carries the restore's action.
    std::function<Error(const RuntimeRestore&, const ChangeNote&)> runtime;
    std::function<Error(const State&)> save;
    // The restore's action, shared by every record it leaves.
    std::function<ChangeNote(const std::string& operation)> begin = [](const std::string& operation) {
        return beginAction(operation);
    };
};

// The status text and, when the Codex files were restored, the state copy
// with the family and model that the restored files name (none when they
// match no catalogue family), already saved.
JobOutcome runRestore(const RestorePlan& plan, State copy, const std::vector<Profile>& catalogue,
                      const RestoreOps& ops);

// The family whose catalogue entry names the model of a "config.toml" text;
// empty when none does (or the text names no model).
std::string familyOfConfig(const std::optional<std::string>& configText,
                           const std::vector<Profile>& catalogue);

// Runs Restore-CodexAppCLI.ps1 -RestoreBackup hidden, on a private copy of
// the record in a private temporary folder that goes afterwards.
// `files` gives the embedded scripts (tests take one away: "RESTORE_SCRIPT").
Error runRuntimeRestore(const RuntimeRestore& record, const ChangeNote& note,
                        const std::function<std::string_view(std::string_view)>& files = maintenanceFile);

}  // namespace kestrive
