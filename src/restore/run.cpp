/*
 * Carries out a RestorePlan: each tool's desired files are written through the configuration
 * writers, VS Code is closed around a Claude Code write and Claude Desktop is restarted after its
 * own, then CODEX_CLI_PATH is restored and Codex restarted once. The RestoreOps hooks supply one
 * change note for the whole run, file access, process control and saving of State. The result text
 * lists what was restored, then problems, restart notes and skipped backups. After a Codex write,
 * the saved family and model are taken again from the config now on disk. runRuntimeRestore writes
 * the embedded scripts and the record into a private temporary folder and runs the restore script
 * there.
 */
#include "restore/run.h"

#include "claude/desktop.h"
#include "codex/render.h"
#include "lifecycle/lifecycle.h"
#include "maintenance/embedded.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/paths.h"

namespace kestrive {
namespace {

// Codes are checked in this order, so a failed rollback, where backups must be kept, wins over a
// lock or a change; any other error gets the text saying the configuration was not modified.
std::string failureText(const ToolRestore& t, const Error& err) {
    const std::string name = restoreToolName(t.tool);
    if (err.has("CONFIG_ROLLBACK_FAILED"))
        return name + " 配置还原未完成，请保留 " + joinPath(t.root, kBackupFolder) + " 中的备份。";
    if (err.has("CONFIG_LOCKED")) return name + " 配置被占用，未还原。";
    if (err.has("CONFIG_CHANGED")) return name + " 配置在还原期间发生变化，未还原。";
    return name + " 配置未能还原，原配置未修改。";
}

// A single-quoted PowerShell literal.
std::string psQuote(const std::string& text) {
    // PowerShell escapes a quote inside a single-quoted literal by doubling it: it's becomes
    // 'it''s'.
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

// Gives `done` on success, nothing when the program is not installed, else `manual`; every caller
// passes an empty `done`, so a restart that works adds no note.
std::string restartNote(const Error& err, const std::function<bool(const Error&)>& notInstalled,
                        const std::string& done, const std::string& manual) {
    if (!err) return done;
    if (notInstalled(err)) return {};
    return manual;
}

}  // namespace

// Takes the model from the TOML text and returns the first profile, in catalogue order, whose
// default or any model slug equals it; no text, no model or no match give an empty family.
std::string familyOfConfig(const std::optional<std::string>& configText,
                           const std::vector<Profile>& catalogue) {
    if (!configText) return {};
    const std::string model = tomlModel(*configText);
    if (model.empty()) return {};
    for (const Profile& p : catalogue) {
        if (p.Default == model) return p.ID;
        for (const Model& m : p.Models)
            if (m.Slug == model) return p.ID;
    }
    return {};
}

JobOutcome runRestore(const RestorePlan& plan, State copy, const std::vector<Profile>& catalogue,
                      const RestoreOps& ops) {
    // One note for the whole run: every tool's write and the variable step carry the same action
    // id and sequence, which is how a later timeline groups them into one action.
    const ChangeNote note = ops.begin(plan.operation);
    std::vector<std::string> restored, problems, notes;
    bool codexWritten = false, codexTouched = false;

    for (const ToolRestore& t : plan.tools) {
        Error err;
        // The Desktop writer takes absolute paths, so `expected` is keyed by path; a name missing
        // from `live` is expected to be absent.
        if (t.tool == RestoreTool::claudeDesktop) {
            DesktopContents contents;
            std::map<std::string, std::optional<std::string>> expected;
            for (const auto& [name, bytes] : t.desired) {
                const std::string path = restorePath(t.root, name);
                // The library folder may have gone since; it is made again, links refused.
                if (bytes && !err) err = checkedDirectory(parentPath(path));
                contents.emplace_back(path, bytes);
                auto live = t.live.find(name);
                expected[path] = live == t.live.end() ? std::nullopt : live->second;
            }
            if (!err) err = writeDesktopChangesWith(t.root, contents, expected, ops.files, note);
        } else {
            if (t.tool == RestoreTool::claudeCode) {
                // When an installed VS Code cannot be closed, the Claude Code write is skipped and
                // no restart is tried.
                if (Error stopped = ops.stopVSCode(); stopped && !ops.notInstalled(stopped)) {
                    problems.push_back("无法关闭 VS Code，Claude Code 配置未还原。");
                    continue;
                }
            }
            ExpectedFiles expected(t.live.begin(), t.live.end());
            err = applyConfigurationDesired(t.root, t.desired, expected, ops.files, note);
        }
        // Set before the error check, so a failed Codex write still counts as touched and holds
        // back the variable below.
        if (t.tool == RestoreTool::codex) codexTouched = true;
        if (err) {
            problems.push_back(failureText(t, err));
            // VS Code was closed for the write: it comes back either way.
            if (t.tool == RestoreTool::claudeCode) {
                std::string n =
                    restartNote(ops.restartVSCode(), ops.notInstalled, "", "请手动启动 VS Code。");
                if (!n.empty()) notes.push_back(n);
            }
            continue;
        }
        std::string what = restoreToolName(t.tool);
        if (plan.operation == "restore-original") what += "（" + shownTime(t.from) + " 之前）";
        restored.push_back(what);
        if (t.tool == RestoreTool::codex) codexWritten = true;
        if (t.tool == RestoreTool::claudeCode) {
            std::string n = restartNote(ops.restartVSCode(), ops.notInstalled, "", "请手动启动 VS Code。");
            if (!n.empty()) notes.push_back(n);
        } else if (t.tool == RestoreTool::claudeDesktop) {
            std::string n =
                restartNote(ops.restartDesktop(), ops.notInstalled, "", "请手动重启 Claude Desktop。");
            if (!n.empty()) notes.push_back(n);
        }
    }

    // Files first, then the variable: a variable that points at a CLI is
    // only useful once the files say what to run.
    bool runtimeDone = false;
    if (plan.runtime) {
        // If the plan held Codex files and their write failed, the variable is not set; with no
        // Codex files in the plan it is set on its own.
        if (codexTouched && !codexWritten) {
            problems.push_back("CODEX_CLI_PATH 未还原。");
        } else if (Error err = ops.runtime(*plan.runtime, note)) {
            problems.push_back(codexWritten ? "Codex 文件已还原，但 CODEX_CLI_PATH 未能还原。"
                                            : "CODEX_CLI_PATH 未能还原。");
        } else {
            runtimeDone = true;
            restored.push_back(plan.operation == "restore-original"
                                   ? "CODEX_CLI_PATH（" + shownTime(plan.runtimeFrom) + " 之前）"
                                   : std::string("CODEX_CLI_PATH"));
        }
    }
    // One Codex restart covers both the files and the variable.
    if (codexWritten || runtimeDone) {
        Error restarted = ops.codex.restart();
        if (restarted && !ops.codex.notInstalled(restarted)) notes.push_back("请手动重新打开 ChatGPT。");
    }

    JobOutcome out;
    if (restored.empty()) {
        out.text = "还原未完成。";
    } else if (plan.operation == "restore-undo") {
        out.text = "已撤销：" + plan.change + "。" + plan.partial;
    } else {
        out.text = "已恢复首次使用前的配置：";
        for (std::size_t i = 0; i < restored.size(); ++i)
            out.text += (i ? "、" : "") + restored[i];
        out.text += "。";
    }
    for (const std::string& p : problems)
        out.text += p;
    for (const std::string& n : notes)
        out.text += n;
    if (!plan.skipped.empty()) {
        out.text += "已跳过损坏的备份：";
        for (std::size_t i = 0; i < plan.skipped.size(); ++i)
            out.text += (i ? "；" : "") + plan.skipped[i];
        out.text += "。";
    }

    if (codexWritten) {
        // The state tells what the files say now, not what the last switch wrote.
        std::string config;
        // codexWritten is only set by a Codex entry of plan.tools, so this pointer is found.
        const ToolRestore* codex = nullptr;
        for (const ToolRestore& t : plan.tools)
            if (t.tool == RestoreTool::codex) codex = &t;
        ReadResult now = regularRead(joinPath(codex->root, kCodexConfigFile), kConfigFileMaxBytes);
        // An unreadable config gives no text, so family and model are both cleared; the model is
        // kept only when a family matched.
        copy.Family = familyOfConfig(now.err ? std::nullopt : now.bytes, catalogue);
        copy.Model = copy.Family.empty() ? std::string() : tomlModel(*now.bytes);
        if (ops.save(copy)) out.text += " 上次选择记录未保存。";
        out.state = std::move(copy);
    }
    return out;
}

Error runRuntimeRestore(const RuntimeRestore& record, const ChangeNote& note,
                        const std::function<std::string_view(std::string_view)>& files) {
    Result<std::string> temp = tempDirectory();
    if (temp.err) return temp.err;
    Result<std::string> folder = createPrivateFolder(temp.value, "kestrive-restore-");
    if (folder.err) return folder.err;
    // The destructor removes the folder on every return, early errors included, and after the
    // script has run.
    struct Cleanup {
        std::string path;
        ~Cleanup() { (void)removeTree(path); }
    } cleanup{folder.value};

    // Windows PowerShell 5.1 reads a script without the mark in the ANSI code page.
    constexpr std::string_view kMark = "\xEF\xBB\xBF";
    for (const char* name : {"Restore-CodexAppCLI.ps1", "environment-notification.ps1"}) {
        std::string_view bytes = files(name);
        // An empty embedded script is treated as missing.
        if (bytes.empty()) return Error::code("RESTORE_SCRIPT");
        // The three bytes are the UTF-8 byte order mark; a script that already starts with them is
        // copied as is, any other gets them in front.
        std::string text = bytes.substr(0, kMark.size()) == kMark ? std::string() : std::string(kMark);
        text += bytes;
        if (Error err = createPrivate(joinPath(folder.value, name), text)) return err;
    }
    const std::string copy = joinPath(folder.value, "runtime-backup.json");
    if (Error err = createPrivate(copy, record.bytes)) return err;
    // Paths and the action id go in quoted; the sequence is a plain integer; exit $LASTEXITCODE
    // hands the script's exit code on to runLifecycle.
    const std::string script = "& " + psQuote(joinPath(folder.value, "Restore-CodexAppCLI.ps1")) +
                               " -RestoreBackup " + psQuote(copy) + " -ActionId " + psQuote(note.actionId) +
                               " -Sequence " + std::to_string(note.sequence) + "; exit $LASTEXITCODE";
    return runLifecycle(script);
}

}  // namespace kestrive
