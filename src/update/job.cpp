#include "update/job.h"

namespace kestrive {

UpdateOutcome runUpdateJob(const Release& current, const Result<std::string>& folder,
                           const std::function<UpdateCheck(const std::string& folder)>& check,
                           std::int64_t applicationRevision, const ProgramSteps& program) {
    UpdateOutcome out;
    if (folder.err) {
        out.text = kUpdateNoFolderText;
        return out;
    }
    UpdateCheck checked = check(folder.value);
    if (checked.err) {
        out.text = kUpdateFailedText;
        return out;
    }
    const bool sameTemplates = checked.release.Revision == current.Revision;
    const bool newerProgram = checked.release.ApplicationRevision > applicationRevision;
    const bool hasPackage = !checked.release.WindowsAMD64.Path.empty();
    out.rows = std::move(checked.rows);
    out.release = checked.release;
    if (!newerProgram) {
        out.text = sameTemplates ? kUpdateAllCurrentText : kUpdateTemplatesNewText;
        return out;
    }
    out.text = sameTemplates ? kUpdateTemplatesCurrentText : kUpdateTemplatesNewText;
    if (!hasPackage) {
        out.text += kUpdateNoPackageText;
        return out;
    }
    Result<std::string> archive = program.download(folder.value, *out.release);
    if (archive.err || archive.value.empty()) {
        out.text += kUpdateDownloadFailedText;
        return out;
    }
    if (program.launch(archive.value, out.release->WindowsAMD64)) {
        out.text += kUpdateStartFailedText;
        return out;
    }
    // The updater waits for this process to end: the window must close now.
    out.text = kUpdateRestartText;
    out.exit = true;
    return out;
}

}  // namespace kestrive
