// "检查并更新" (503): the update check runs as a job on a copy of the current
// release record; the window adopts the catalogue and record it hands back.
// A newer program is downloaded and its updater started; the job then asks
// the window to close.
#include "app/jobs.h"
#include "assets/builtin.h"
#include "kestrive/settings.h"
#include "platform/files.h"
#include "update/cache.h"
#include "update/client.h"
#include "update/job.h"
#include "update/program.h"

namespace kestrive::app {

namespace {

void updateTemplates() {
    job(kUpdateBusyText, [current = currentRelease()] {
        // One deadline for the whole job, shared by every origin tried and by
        // the program download.
        const UpdateContext context = updateContext(kUpdateJobLimit);
        ProgramSteps program;
        program.download = [&context](const std::string& folder, const Release& offered) {
            HttpClient client = newUpdateClient();
            return cacheProgramAsset(context, client, updateOrigins(), folder, offered);
        };
        program.launch = launchProgramUpdate;
        UpdateOutcome outcome = runUpdateJob(
            current, cacheDirectory(),
            [&current, &context](const std::string& folder) {
                HttpClient client = newUpdateClient();
                return checkUpdate(context, client, updateOrigins(), folder, atomicReplace, current,
                                   releasePublicKey());
            },
            settings::kApplicationRevision, program);
        jobResult r;
        r.text = std::move(outcome.text);
        r.rows = std::move(outcome.rows);
        r.release = std::move(outcome.release);
        r.exit = outcome.exit;
        return r;
    });
}

const CommandRegistration updateCommand{503, updateTemplates};

}  // namespace

}  // namespace kestrive::app
