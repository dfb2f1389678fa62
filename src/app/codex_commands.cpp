// Model switching (101-104) and the account-login reset (517): the window
// side copies what the work needs, the work itself runs as a job.
#include "app/jobs.h"
#include "app/session.h"
#include "codex/switch.h"
#include "lifecycle/lifecycle.h"
#include "platform/files.h"

namespace kestrive::app {

namespace {

CodexAppControl codexApp() {
    return CodexAppControl{stopCodex, restartApp, lifecycleNotFound};
}

void switchProfile(std::size_t row) {
    SwitchOps ops;
    ops.app = codexApp();
    SwitchStart start = prepareSwitch(currentCatalogue(), currentState(), row, ops);
    if (start.needsKey) {
        showPage(1);
        return;
    }
    job(start.busyText, [work = std::move(start.work)] {
        JobOutcome outcome = work();
        jobResult r;
        r.text = std::move(outcome.text);
        r.state = std::move(outcome.state);
        return r;
    });
}

void accountLogin() {
    if (notice(kAccountLoginQuestion, MB_YESNO | MB_ICONQUESTION) != IDYES) return;
    job(kAccountLoginBusyText, [catalogue = currentCatalogue()] {
        jobResult r;
        r.text = runAccountLogin(codexApp(), removeFile, atomicReplace, catalogue);
        return r;
    });
}

const CommandRegistration codexCommands[] = {
    {101, [] { switchProfile(0); }}, {102, [] { switchProfile(1); }}, {103, [] { switchProfile(2); }},
    {104, [] { switchProfile(3); }}, {517, [] { accountLogin(); }},
};

}  // namespace

}  // namespace kestrive::app
