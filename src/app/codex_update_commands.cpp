// The Codex maintenance runs (513 "cli", 514 "app", 515 "redirect"): a
// question, then a job that waits for the console window of the run.
#include "app/jobs.h"
#include "install/install.h"
#include "maintenance/codex_update.h"
#include "platform/folders.h"
#include "platform/system.h"

namespace kestrive::app {

namespace {

void updateCodex(const char* action) {
    auto question = codexUpdateQuestion(action);
    if (!question || notice(*question, MB_YESNO | MB_ICONQUESTION) != IDYES) return;
    job(kCodexUpdateBusyText, [action] {
        CodexUpdateOps ops;
        ops.localAppData = getEnv("LOCALAPPDATA");
        ops.tempFolder = tempDirectory;
        ops.launch = launchInstall;
        jobResult r;
        r.text = runCodexUpdate("windows", action, ops);
        return r;
    });
}

const CommandRegistration codexUpdateCommands[] = {
    {513, [] { updateCodex("cli"); }},
    {514, [] { updateCodex("app"); }},
    {515, [] { updateCodex("redirect"); }},
};

}  // namespace

}  // namespace kestrive::app
