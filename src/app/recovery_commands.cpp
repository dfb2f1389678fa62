// "打开" of the history recovery row (502): asked first on the window thread,
// then the whole run, tool included, is one job on a copy of the current record.
#include "app/jobs.h"
#include "lifecycle/lifecycle.h"
#include "update/recovery.h"

namespace kestrive::app {

namespace {

void recovery() {
    if (notice(kRecoveryQuestion, MB_YESNO | MB_ICONQUESTION) != IDYES) return;
    job(kRecoveryBusyText, [release = currentRelease()] {
        RecoveryJobOps ops;
        ops.prepare = [&release] { return prepareRecovery(release); };
        // The same lifecycle operations as the model switch.
        ops.app = CodexAppControl{stopCodex, restartApp, lifecycleNotFound};
        ops.launch = launchRecovery;
        jobResult r;
        r.text = runRecoveryJob(ops);
        return r;
    });
}

const CommandRegistration recoveryCommand{502, recovery};

}  // namespace

}  // namespace kestrive::app
