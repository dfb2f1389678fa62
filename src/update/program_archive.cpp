// The program archive's own rules, on top of the zip reader's. Kept apart from
// the rest of the self-update so that the release tool can refuse to build an
// archive that the program would refuse.
#include <set>

#include "platform/zip.h"
#include "update/program.h"

namespace kestrive {

namespace {

Error archiveError(std::string cause) {
    return Error::wrap("UPDATE_PROGRAM_ARCHIVE", Error::code(std::move(cause)));
}

// The rules the program applies to every name. The reader refuses most of
// them already, but reads a backslash as a separator and lets folders through.
std::string entryProblem(const ZipEntryInfo& entry) {
    const std::string& name = entry.name;
    if (name.empty()) return "empty name";
    if (entry.folder || name.back() == '/') return "folder entry " + name;
    if (name.find('\\') != std::string::npos) return "backslash in " + name;
    if (name.front() == '/' || name.rfind("../", 0) == 0 || name.find("/../") != std::string::npos)
        return "parent or root step in " + name;
    if (cleanSlashPath(name) != name) return "name not in clean form: " + name;
    return {};
}

}  // namespace

Error validateProgramArchive(std::string_view archive, std::string_view platform) {
    if (archive.empty() || archive.size() > static_cast<std::uint64_t>(kProgramArchiveMaxBytes))
        return archiveError("archive size " + std::to_string(archive.size()));
    ZipLimits limits;
    limits.maxEntries = kProgramArchiveMaxEntries;
    limits.maxEntryBytes = kProgramArchiveMaxUnpacked;
    limits.maxTotalBytes = kProgramArchiveMaxUnpacked;
    Result<std::vector<ZipEntryInfo>> listed = listZip(archive, limits);
    if (listed.err) return Error::wrap("UPDATE_PROGRAM_ARCHIVE", listed.err);
    if (listed.value.empty()) return archiveError("no entries");

    std::set<std::string> names;
    std::uint64_t total = 0;
    for (const ZipEntryInfo& entry : listed.value) {
        if (std::string problem = entryProblem(entry); !problem.empty()) return archiveError(problem);
        if (!names.insert(entry.name).second) return archiveError("duplicate name " + entry.name);
        total += entry.size;
        if (entry.size > kProgramArchiveMaxUnpacked || total > kProgramArchiveMaxUnpacked)
            return archiveError("entries too large");
    }
    if (platform != "windows") return Error::code("UPDATE_PROGRAM_ARCH_OS");
    if (names != std::set<std::string>{kProgramExeEntry, kProgramNoteEntry})
        return archiveError("entries other than Kestrive.exe and the usage note");
    return {};
}

}  // namespace kestrive
