#include "update/program.h"

#include <chrono>
#include <cstdint>
#include <thread>

#include "kestrive/settings.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system.h"

namespace kestrive {

namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

std::string randomName(const std::string& folder, const char* prefix, const char* suffix) {
    return joinPath(folder, prefix + hexLower(randomBytes(8)) + suffix);
}

// Windows PowerShell 5.1 reads a script without a byte-order mark in the
// system's ANSI code page, which would garble the Chinese texts.
std::string withOneMark(std::string_view text) {
    if (text.substr(0, kUtf8Mark.size()) == kUtf8Mark) text.remove_prefix(kUtf8Mark.size());
    std::string out(kUtf8Mark);
    out.append(text);
    return out;
}

// The log's size now, so that only lines written after it count.
std::uint64_t logSize(const std::string& log) {
    bool exists = false;
    std::uint64_t size = 0;
    (void)scanRegular(
        log, UINT64_MAX, exists,
        [&size](std::uint64_t announced) {
            size = announced;
            return false;
        },
        [](std::string_view) { return false; });
    return size;
}

// Whether the log gained an "Updater started." line past `from`.
bool updaterStarted(const std::string& log, std::uint64_t from) {
    // A few lines are expected; more than this is not the updater's doing.
    constexpr std::uint64_t kGainCap = 64 * 1024;
    ReadResult gained = regularReadFrom(log, from, kGainCap);
    if (gained.err || !gained.bytes) return false;
    const std::string& text = *gained.bytes;
    const std::string_view line = kUpdaterStartedLine;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        const std::size_t end = at + line.size();
        // "<time> Updater started." as a whole line, ended by CR LF.
        if ((at == 0 || text[at - 1] == ' ') && text.compare(end, 2, "\r\n") == 0) return true;
    }
    return false;
}

}  // namespace

Error verifyProgramAsset(const std::string& path, const Asset& asset) {
    ReadResult read = regularRead(path, kProgramArchiveMaxBytes);
    if (read.err || !read.bytes || static_cast<std::int64_t>(read.bytes->size()) != asset.Bytes ||
        digest(*read.bytes) != asset.SHA256)
        return Error::code("UPDATE_HASH");
    return validateProgramArchive(*read.bytes, "windows");
}

Result<std::string> cacheProgramAsset(const UpdateContext& context, const HttpClient& client,
                                      const std::vector<std::string>& origins, const std::string& folder,
                                      const Release& release) {
    Result<std::string> out;
    if (release.ApplicationRevision <= settings::kApplicationRevision) return out;
    const Asset& asset = release.WindowsAMD64;
    if (asset.Path.empty()) {
        out.err = Error::code("UPDATE_PROGRAM_MISSING");
        return out;
    }
    if ((out.err = checkedDirectory(folder))) return out;

    Result<std::string> bytes;
    bytes.err = Error::code("UPDATE_UNAVAILABLE");
    for (const std::string& origin : origins) {
        bytes = fetchAsset(client, context, origin, asset.Path, asset.SHA256, asset.Bytes);
        if (!bytes.err) break;
    }
    if (bytes.err) {
        out.err = bytes.err;
        return out;
    }

    // Checked in memory first, then written whole, protected and flushed
    // under a temporary name, so the digest name never holds a short or
    // unchecked file.
    const std::string temporary = randomName(folder, "program-", ".tmp");
    const std::string final = joinPath(folder, asset.SHA256 + ".zip");
    Error err = validateProgramArchive(bytes.value, "windows");
    if (!err) err = createPrivate(temporary, bytes.value);
    if (!err) err = atomicReplace(temporary, final);
    if (!err) err = verifyProgramAsset(final, asset);
    removeFile(temporary);
    if (err) {
        out.err = err;
        return out;
    }
    out.value = final;
    return out;
}

Error preflightProgramTarget(const std::string& executable) {
    return preflightProgramTargetWith(executable, createEmptyExclusive);
}

Error preflightProgramTargetWith(const std::string& executable, const CreateProbe& createProbe) {
    EntryInfo target = inspectEntry(executable);
    if (target.err) return Error::wrap("UPDATE_PROGRAM_TARGET", target.err);
    if (!replaceableFile(target)) return Error::code("UPDATE_PROGRAM_TARGET");
    const std::string folder = parentPath(executable);
    EntryInfo parent = inspectEntry(folder);
    if (parent.err) return Error::wrap("UPDATE_PROGRAM_TARGET", parent.err);
    if (parent.kind != EntryKind::directory) return Error::code("UPDATE_PROGRAM_TARGET");

    const std::string probe = randomName(folder, ".quorvel-update-probe-", "");
    if (Error err = createProbe(probe)) return Error::wrap("UPDATE_PROGRAM_PERMISSION", err);
    if (Error err = removeFile(probe)) return Error::wrap("UPDATE_PROGRAM_PERMISSION", err);
    return {};
}

Error launchProgramUpdate(const std::string& archive, const Asset& asset) {
    UpdaterLaunch how;
    how.script = programUpdateScript();
    return launchProgramUpdateWith(archive, asset, how);
}

Error launchProgramUpdateWith(const std::string& archive, const Asset& asset, const UpdaterLaunch& how) {
    if (Error err = verifyProgramAsset(archive, asset)) return err;
    Result<std::string> own = how.ownPath();
    if (own.err) return Error::wrap("UPDATE_PROGRAM_PATH", own.err);
    if (!isAbsolutePath(own.value)) return Error::code("UPDATE_PROGRAM_PATH");
    const std::string& executable = own.value;
    if (Error err = how.createProbe ? preflightProgramTargetWith(executable, how.createProbe)
                                    : preflightProgramTarget(executable))
        return err;

    const std::string folder = parentPath(archive);
    const std::string script = randomName(folder, "program-update-", ".ps1");
    // createPrivate removes the file itself when any step fails.
    if (Error err = createPrivate(script, withOneMark(how.script))) return err;
    auto fail = [&script](Error err) {
        removeFile(script);
        return err;
    };

    const std::string systemRoot = getEnv("SystemRoot");
    if (!isAbsolutePath(systemRoot)) return fail(Error::code("APP_SYSTEM_PATH"));
    std::string powershell = systemRoot;
    for (const char* part : {"System32", "WindowsPowerShell", "v1.0", "powershell.exe"})
        powershell = joinPath(powershell, part);

    // An outcome left by an earlier run must not be read as this run's.
    if (Error err = removeFile(joinPath(folder, kProgramResultFile))) return fail(err);

    ProcessRequest request;
    request.program = powershell;
    request.args = {"-NoLogo",
                    "-NoProfile",
                    "-NonInteractive",
                    "-WindowStyle",
                    "Hidden",
                    "-ExecutionPolicy",
                    "Bypass",
                    "-File",
                    script,
                    "-Archive",
                    archive,
                    "-Target",
                    executable,
                    "-ParentPid",
                    std::to_string(currentProcessId()),
                    "-WorkDir",
                    folder,
                    "-ScriptPath",
                    script,
                    "-Sha256",
                    asset.SHA256,
                    "-Bytes",
                    std::to_string(asset.Bytes)};
    request.window = ProcessWindow::hidden;
    request.workingFolder = folder;
    const std::string log = joinPath(folder, kProgramLogFile);
    const std::uint64_t before = logSize(log);
    HeldProcess updater;
    if (Error err = startDetachedHeld(request, updater)) return fail(err);
    const auto deadline = std::chrono::steady_clock::now() + how.startWait;
    for (;;) {
        if (updaterStarted(log, before)) return {};
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    (void)endHeld(updater);
    return fail(Error::code("UPDATE_PROGRAM_START"));
}

}  // namespace kestrive
