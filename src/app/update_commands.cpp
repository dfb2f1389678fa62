// "检查并更新" (503): the update check runs as a job on a copy of the current
// release record; the window adopts the catalogue and record it hands back.
#include "app/jobs.h"
#include "assets/builtin.h"
#include "kestrive/settings.h"
#include "platform/files.h"
#include "update/cache.h"
#include "update/client.h"
#include "update/job.h"

namespace kestrive::app {

namespace {

void updateTemplates() {
    job(kUpdateBusyText, [current = currentRelease()] {
        UpdateOutcome outcome = runUpdateJob(
            current, cacheDirectory(),
            [&current](const std::string& folder) {
                // One deadline for the whole job, shared by every origin tried.
                UpdateContext context = updateContext(kUpdateJobLimit);
                HttpClient client = newUpdateClient();
                return checkUpdate(context, client, updateOrigins(), folder, atomicReplace, current,
                                   releasePublicKey());
            },
            settings::kApplicationRevision);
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
