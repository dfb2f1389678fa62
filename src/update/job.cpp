#include "update/job.h"

namespace kestrive {

UpdateOutcome runUpdateJob(const Release& current, const Result<std::string>& folder,
                           const std::function<UpdateCheck(const std::string& folder)>& check,
                           std::int64_t applicationRevision) {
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
    if (!hasPackage) out.text += kUpdateNoPackageText;
    // Downloading and starting the program update is not part of this build:
    // with a package on offer the job ends at the template text.
    return out;
}

}  // namespace kestrive
