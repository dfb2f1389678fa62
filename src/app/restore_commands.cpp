// The tools page's "还原" (518): what can be restored is read from the
// backups when the button is pressed, the user picks in a task dialog, and
// the restore runs as a job like the switch and the Claude configuration.
#include "platform/win32.h"
// after windows.h
#include <commctrl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/jobs.h"
#include "app/session.h"
#include "claude/paths.h"
#include "codex/render.h"
#include "keystore/statefile.h"
#include "lifecycle/lifecycle.h"
#include "platform/system.h"
#include "restore/plan.h"
#include "restore/run.h"

namespace kestrive::app {

namespace {

constexpr int kUndoButton = 1001;
constexpr int kOriginalButton = 1002;

// The user's CODEX_CLI_PATH as the registry holds it; none when it cannot be read.
std::optional<std::optional<std::string>> userCliPath() {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, L"Environment", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return std::nullopt;
    DWORD type = 0, size = 0;
    LSTATUS status = ::RegQueryValueExW(key, L"CODEX_CLI_PATH", nullptr, &type, nullptr, &size);
    std::optional<std::optional<std::string>> out;
    if (status == ERROR_FILE_NOT_FOUND) {
        out = std::optional<std::string>();
    } else if (status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) && size <= 64 * 1024) {
        std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
        DWORD got = size;
        if (::RegQueryValueExW(key, L"CODEX_CLI_PATH", nullptr, nullptr,
                               reinterpret_cast<BYTE*>(value.data()), &got) == ERROR_SUCCESS) {
            value.resize(got / sizeof(wchar_t));
            while (!value.empty() && value.back() == L'\0')
                value.pop_back();
            out = std::optional<std::string>(narrow(value));
        }
    }
    ::RegCloseKey(key);
    return out;
}

RestoreFolders restoreFolders() {
    RestoreFolders f;
    if (Result<std::string> r = configDir(); !r.err) f.codex = r.value;
    if (Result<std::string> r = claudeDir(); !r.err) f.claudeCode = r.value;
    if (Result<std::string> r = claudeDesktopRoot(); !r.err) f.claudeDesktop = r.value;
    if (Result<std::string> r = userProfileFolder(); !r.err) f.profile = r.value;
    f.offsetMinutes = localNow().offsetMinutes;
    f.cliPath = userCliPath();
    return f;
}

std::string conflictList(const RestorePlan& plan) {
    std::string out;
    for (const ToolRestore& t : plan.tools)
        for (const std::string& name : t.conflicts)
            out += (out.empty() ? "" : "、") + restoreToolName(t.tool) + " " + name;
    return out;
}

struct DialogState {
    bool undo, original;
};

HRESULT CALLBACK dialogEvents(HWND dialog, UINT event, WPARAM, LPARAM, LONG_PTR data) {
    if (event == TDN_CREATED) {
        const auto* s = reinterpret_cast<const DialogState*>(data);
        ::SendMessageW(dialog, TDM_ENABLE_BUTTON, kUndoButton, s->undo);
        ::SendMessageW(dialog, TDM_ENABLE_BUTTON, kOriginalButton, s->original);
    }
    return S_OK;
}

using TaskDialogIndirectProc = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);

// The button chosen: kUndoButton, kOriginalButton or IDCANCEL. The task
// dialog of common controls 6 (the manifest selects it) is looked up by name,
// so that its absence costs this dialog, not the program's start.
int askWhatToRestore(const RestorePlan& undo, const RestorePlan& original) {
    HMODULE comctl = ::GetModuleHandleW(L"comctl32.dll");
    if (!comctl) comctl = ::LoadLibraryW(L"comctl32.dll");
    auto taskDialog = comctl ? reinterpret_cast<TaskDialogIndirectProc>(
                                   reinterpret_cast<void*>(::GetProcAddress(comctl, "TaskDialogIndirect")))
                             : nullptr;
    if (!taskDialog) return IDCANCEL;

    std::string undoText = "撤销上一次修改\n";
    if (!undo.blocked.empty()) {
        undoText += undo.blocked;
    } else if (undo.empty()) {
        undoText += "没有可撤销的修改";
    } else {
        undoText += undo.change;
        if (!undo.partial.empty()) undoText += "\n" + undo.partial;
        if (undo.conflicted()) undoText += "\n此后又被改动过：" + conflictList(undo);
    }
    std::string originalText = "恢复到首次使用前\n";
    originalText += original.empty() ? "当前文件已与首次使用前一致"
                                     : "Codex、Claude Code、Claude Desktop 中由本工具改过的文件恢复原样";
    std::vector<std::string> skipped = undo.skipped;
    for (const std::string& s : original.skipped)
        if (std::find(skipped.begin(), skipped.end(), s) == skipped.end()) skipped.push_back(s);
    std::string footer;
    for (const std::string& s : skipped)
        footer += (footer.empty() ? "已跳过损坏的备份：" : "；") + s;

    auto wUndo = wide(undoText), wOriginal = wide(originalText), wCancel = wide("取消");
    auto wTitle = wide("Kestrive"), wMain = wide("还原配置"),
         wContent = wide("还原前会先备份当前文件，还原本身也可以再撤销。"), wFooter = wide(footer);
    TASKDIALOG_BUTTON buttons[] = {
        {kUndoButton, widePtr(wUndo)}, {kOriginalButton, widePtr(wOriginal)}, {IDCANCEL, widePtr(wCancel)}};
    DialogState state{!undo.empty(), !original.empty()};
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof config;
    config.hwndParent = mainWindow();
    config.dwFlags = TDF_USE_COMMAND_LINKS | TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
    config.pszWindowTitle = widePtr(wTitle);
    config.pszMainInstruction = widePtr(wMain);
    config.pszContent = widePtr(wContent);
    config.cButtons = 3;
    config.pButtons = buttons;
    config.nDefaultButton = IDCANCEL;
    if (!footer.empty()) config.pszFooter = widePtr(wFooter);
    config.pfCallback = dialogEvents;
    config.lpCallbackData = reinterpret_cast<LONG_PTR>(&state);
    int chosen = IDCANCEL;
    if (FAILED(taskDialog(&config, &chosen, nullptr, nullptr))) return IDCANCEL;
    return chosen;
}

RestoreOps restoreOps() {
    RestoreOps ops;
    ops.codex = CodexAppControl{stopCodex, restartApp, lifecycleNotFound};
    ops.stopVSCode = stopVSCode;
    ops.restartVSCode = restartVSCode;
    ops.restartDesktop = restartClaudeDesktop;
    ops.notInstalled = lifecycleNotFound;
    ops.runtime = [](const RuntimeRestore& record, const ChangeNote& note) {
        return runRuntimeRestore(record, note);
    };
    ops.save = saveState;
    return ops;
}

// On the window thread, with the plans the reading job made.
void chooseRestore(RestorePlan undo, RestorePlan original) {
    const int chosen = askWhatToRestore(undo, original);
    if (chosen != kUndoButton && chosen != kOriginalButton) return;
    RestorePlan plan = chosen == kUndoButton ? std::move(undo) : std::move(original);
    if (plan.conflicted()) {
        const std::string question = "以下文件在这次修改之后又被改动过：" + conflictList(plan) +
                                     "。继续还原会覆盖这些改动（当前文件会先备份）。是否继续？";
        if (notice(question, MB_YESNO | MB_ICONWARNING) != IDYES) return;
    }
    job(kRestoreBusyText, [plan = std::move(plan), state = currentState(), rows = currentCatalogue()] {
        JobOutcome outcome = runRestore(plan, state, rows, restoreOps());
        jobResult r;
        r.text = std::move(outcome.text);
        r.state = std::move(outcome.state);
        return r;
    });
}

// The backups are read in a job: they can be many, and large.
void restoreConfiguration() {
    // Cancel leaves the status line as it was before the backups were read.
    std::string shown = editValue(session().statusLine);
    job(kRestoreReadingText, [rows = currentCatalogue(), shown = std::move(shown)] {
        RestoreHistory history = readRestoreHistory(restoreFolders());
        RestorePlan undo = planUndo(history, rows);
        RestorePlan original = planOriginal(history);
        jobResult r;
        if (undo.empty() && undo.blocked.empty() && original.empty()) {
            r.text = kRestoreNothing;
            return r;
        }
        r.text = shown;
        r.then = [undo = std::move(undo), original = std::move(original)]() mutable {
            chooseRestore(std::move(undo), std::move(original));
        };
        return r;
    });
}

const CommandRegistration restoreCommand{518, restoreConfiguration};

}  // namespace

}  // namespace kestrive::app
