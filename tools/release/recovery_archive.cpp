/*
 * Builds the recovery archive from a folder and checks an existing one. recoveryArchive refuses a
 * folder holding anything but the expected names as regular files, reads each file of
 * kRecoveryFiles within kRecoveryFileMaxBytes and zips them. recoveryExeDigest lists an archive,
 * reduces each entry to its base name, requires every expected name once within the same limit and
 * returns the digest of the kRecoveryExe entry. Both use expected(), so building and checking
 * accept the same names.
 */
#include "recovery_archive.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <vector>

#include "platform/paths.h"
#include "platform/zip.h"
#include "platform/zip_write.h"
#include "release_tool.h"
#include "update/recovery.h"
#include "update/release.h"

namespace kestrive::tool {

namespace {

// Exact, case-sensitive match against kRecoveryFiles.
bool expected(const std::string& name) {
    return std::any_of(std::begin(kRecoveryFiles), std::end(kRecoveryFiles),
                       [&](const char* f) { return name == f; });
}

}  // namespace

Result<std::string> recoveryArchive(const std::string& folder) {
    std::error_code ec;
    std::vector<std::string> others;
    // With an error code the iterator does not throw; a listing failure ends the loop and is
    // reported after it.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        std::string name = entry.path().filename().string();
        // A subfolder counts as extra even when its name is expected; only the first extra name is
        // reported.
        if (!expected(name) || !entry.is_regular_file()) others.push_back(name);
    }
    if (ec) return {{}, Error::code("cannot list " + folder)};
    if (!others.empty())
        return {{}, Error::code(folder + " holds more than the recovery tool: " + others.front())};
    std::vector<ZipRecord> records;
    // A missing expected file fails here through readAll, so the archive always holds every listed
    // file.
    for (const char* name : kRecoveryFiles) {
        auto bytes = readAll(joinPath(folder, name));
        if (bytes.err) return {{}, bytes.err};
        if (bytes.value.size() > kRecoveryFileMaxBytes)
            return {{}, Error::code(std::string(name) + " is larger than the program accepts")};
        records.push_back(zipRecord(name, bytes.value));
    }
    return {writeZip(records), {}};
}

Result<std::string> recoveryExeDigest(std::string_view archive) {
    auto listed = listZip(archive, ZipLimits{});
    if (listed.err) return {{}, Error::wrap("the recovery archive does not read", listed.err)};
    std::set<std::string> seen;
    std::string exeDigest;
    for (const ZipEntryInfo& entry : listed.value) {
        std::string name = entry.name;
        // Backslashes become slashes before taking the base name, so "tool\LICENSE" and
        // "tool/LICENSE" both count as LICENSE, and seen refuses the second.
        std::replace(name.begin(), name.end(), '\\', '/');
        std::string file = baseName(name);
        if (!expected(file))
            return {{}, Error::code("the recovery archive holds an unexpected " + entry.name)};
        if (!seen.insert(file).second) return {{}, Error::code("the recovery archive repeats " + file)};
        // The listed size is checked before any entry is read.
        if (entry.size > kRecoveryFileMaxBytes)
            return {{}, Error::code(entry.name + " is larger than the program accepts")};
        if (file != kRecoveryExe) continue;
        auto bytes = readZipEntry(archive, entry);
        if (bytes.err) return {{}, Error::wrap("the recovery archive does not read", bytes.err)};
        exeDigest = digest(bytes.value);
    }
    // Every seen name is expected and distinct, so a count below kRecoveryFiles' size means one is
    // absent.
    if (seen.size() != std::size(kRecoveryFiles))
        return {{}, Error::code("the recovery archive lacks one of its four files")};
    return {exeDigest, {}};
}

}  // namespace kestrive::tool
