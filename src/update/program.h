// The program's self-update: the program archive that a newer release record
// names, downloaded, checked and cached; the check that the running executable
// can be replaced; and the start of the detached PowerShell updater that swaps
// it once this process has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http.h"
#include "platform/process.h"
#include "update/client.h"
#include "update/release.h"

namespace kestrive {

inline constexpr char kProgramExeEntry[] = "Kestrive.exe";
inline constexpr char kProgramNoteEntry[] = "使用说明.txt";
inline constexpr std::int64_t kProgramArchiveMaxBytes = 67108864;
inline constexpr std::size_t kProgramArchiveMaxEntries = 256;
inline constexpr std::uint64_t kProgramArchiveMaxUnpacked = 134217728;
inline constexpr char kProgramResultFile[] = "program-update-result.txt";
inline constexpr char kProgramLogFile[] = "program-update.log";
// The updater's first log line, which tells the program that it runs.
inline constexpr char kUpdaterStartedLine[] = "Updater started.";

// Checks an archive for a platform: size, zip structure, the entry rules (no
// backslash, clean relative names, no folders, duplicates or links, bounded
// sizes) and, for "windows", exactly "Kestrive.exe" and "使用说明.txt".
// Errors: "UPDATE_PROGRAM_ARCHIVE" (with the reader's cause where it has
// one), "UPDATE_PROGRAM_ARCH_OS" for every other platform: the darwin bundle
// rules are not part of this build.
Error validateProgramArchive(std::string_view archive, std::string_view platform);

// Reads the cached archive back and checks it whole against the asset:
// "UPDATE_HASH" when unreadable, missing, or of another size or digest,
// otherwise validateProgramArchive's answer for "windows".
Error verifyProgramAsset(const std::string& path, const Asset& asset);

// Downloads the "windowsAmd64" archive of a record that offers a newer
// program, from each origin in turn, checks it and places it as digest +
// ".zip" in the cache folder. An empty path and no error when the record
// offers nothing newer than this build. Errors: "UPDATE_PROGRAM_MISSING",
// checkedDirectory's, the last origin's download error, file-system errors,
// validateProgramArchive's, verifyProgramAsset's.
Result<std::string> cacheProgramAsset(const UpdateContext& context, const HttpClient& client,
                                      const std::vector<std::string>& origins, const std::string& folder,
                                      const Release& release);

// Creates and closes one new empty file (the write probe).
using CreateProbe = std::function<Error(const std::string& path)>;

// Whether the executable can be replaced: it must be a plain file in a plain
// folder ("UPDATE_PROGRAM_TARGET") that takes a new file
// ("UPDATE_PROGRAM_PERMISSION").
Error preflightProgramTarget(const std::string& executable);
// The same with the probe's creation given: tests make it fail.
Error preflightProgramTargetWith(const std::string& executable, const CreateProbe& createProbe);

// Starts the updater for a cached archive and waits until its log gains an
// "Updater started." line (up to 15 s): a script that PowerShell refuses
// (execution policy forced by group policy, antivirus) never writes it. No
// error means the program must now close. Without the line the started
// process is ended if it still runs (it is then still waiting for this one
// to exit, so nothing has been swapped), the script deleted, and the error is
// "UPDATE_PROGRAM_START". Other errors: verifyProgramAsset's,
// "UPDATE_PROGRAM_PATH", preflightProgramTarget's, file-system errors,
// "APP_SYSTEM_PATH", startDetached's.
Error launchProgramUpdate(const std::string& archive, const Asset& asset);

// What launchProgramUpdate takes from its surroundings, replaceable in tests.
struct UpdaterLaunch {
    std::string_view script;  // the updater's text
    std::function<Result<std::string>()> ownPath = programPath;
    CreateProbe createProbe;                     // empty: a real file
    std::chrono::milliseconds startWait{15000};  // for the updater's first log line
};
Error launchProgramUpdateWith(const std::string& archive, const Asset& asset, const UpdaterLaunch& how);

// The updater's text as compiled in.
std::string_view programUpdateScript();

}  // namespace kestrive
