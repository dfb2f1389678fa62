#include "update/recovery.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <optional>

#include "keystore/statefile.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/zip.h"
#include "update/client.h"

namespace kestrive {

namespace {

constexpr std::size_t kFileCount = std::size(kRecoveryFiles);

std::string temporaryIn(const std::string& folder, std::string_view prefix) {
    return joinPath(folder, std::string(prefix) + hexLower(randomBytes(8)) + ".tmp");
}

// The reader refuses unsafe names and links itself; to the caller these are
// the archive's fault like any other bad name, so they carry this Part's code.
Error archiveError(Error err) {
    if (err.has("ZIP_UNSAFE_NAME") || err.has("ZIP_LINK")) return Error::wrap("RECOVERY_ARCHIVE", err);
    return err;
}

// Index of an expected file name, or kFileCount.
std::size_t expectedIndex(std::string_view name) {
    for (std::size_t i = 0; i < kFileCount; ++i)
        if (name == kRecoveryFiles[i]) return i;
    return kFileCount;
}

bool cleanName(const std::string& name) {
    return !name.empty() && name.front() != '/' && name.find("../") == std::string::npos &&
           cleanSlashPath(name) == name;
}

// One file of the tool folder: written whole under a temporary name and only
// then given its own, so a failed write never leaves part of it there. A file
// already present must hold the same bytes.
Error placeToolFile(const std::string& folder, const std::string& name, std::string_view bytes) {
    const std::string path = joinPath(folder, name);
    MatchResult present = regularMatches(path, bytes);
    if (present.err) return present.err;
    if (present.same) return {};
    MatchResult missing = regularMatches(path, std::nullopt);
    if (missing.err) return missing.err;
    if (!missing.same) return Error::code("RECOVERY_CACHE");
    const std::string temporary = temporaryIn(folder, name + "-");
    Error err = createPrivate(temporary, bytes);
    if (err) return err;
    err = moveNew(temporary, path);
    removeFile(temporary);
    if (err && isExistsError(err)) {
        // Placed meanwhile by another run: judge what is there now.
        present = regularMatches(path, bytes);
        if (present.err) return present.err;
        return present.same ? Error() : Error::code("RECOVERY_CACHE");
    }
    return err;
}

// The downloaded archive reaches its digest name only complete and flushed.
Error storeArchive(const std::string& folder, const std::string& path, std::string_view bytes) {
    if (Error err = checkedDirectory(folder)) return err;
    const std::string temporary = temporaryIn(folder, "recovery-");
    Error err = createPrivate(temporary, bytes);
    if (!err) err = atomicReplace(temporary, path);
    removeFile(temporary);
    return err;
}

}  // namespace

Result<std::string> extractRecovery(std::string_view archive, const std::string& toolFolder,
                                    const std::string& expectedExeDigest) {
    // Sizes are judged per entry below; what is read is bounded by the four
    // files of at most 12 MiB each.
    ZipLimits limits;
    limits.maxEntryBytes = std::numeric_limits<std::uint32_t>::max();
    limits.maxTotalBytes = std::numeric_limits<std::uint64_t>::max();
    Result<std::vector<ZipEntryInfo>> listed = listZip(archive, limits);
    if (listed.err) return {{}, archiveError(listed.err)};

    std::array<std::optional<std::string>, kFileCount> files;
    for (const ZipEntryInfo& entry : listed.value) {
        std::string name = entry.name;
        std::replace(name.begin(), name.end(), '\\', '/');
        if (!cleanName(name)) return {{}, Error::code("RECOVERY_ARCHIVE")};
        const std::size_t index = expectedIndex(baseName(name));
        if (index == kFileCount || files[index] || entry.size > kRecoveryFileMaxBytes)
            return {{}, Error::code("RECOVERY_ARCHIVE")};
        Result<std::string> bytes = readZipEntry(archive, entry);
        if (bytes.err || bytes.value.size() > kRecoveryFileMaxBytes)
            return {{}, Error::wrap("RECOVERY_ARCHIVE", bytes.err)};
        files[index] = std::move(bytes.value);
    }
    if (std::any_of(files.begin(), files.end(), [](const auto& f) { return !f; }) ||
        digest(*files[0]) != expectedExeDigest)
        return {{}, Error::code("RECOVERY_HASH")};

    if (Error err = checkedDirectory(toolFolder)) return {{}, err};
    for (std::size_t i = 0; i < kFileCount; ++i)
        if (Error err = placeToolFile(toolFolder, kRecoveryFiles[i], *files[i])) return {{}, err};
    return {joinPath(toolFolder, kRecoveryExe), {}};
}

Result<std::string> prepareRecoveryIn(const Release& release, const std::string& base,
                                      const RecoverySource& source) {
    const Asset& asset = release.Recovery;
    const std::string folder = joinPath(base, kRecoveryFolder);
    const std::string archivePath = joinPath(folder, asset.SHA256 + ".zip");
    const std::string toolFolder = joinPath(folder, release.RecoveryEXE);

    ReadResult cached = regularRead(archivePath, kAssetMaxBytes);
    // An archive beyond any asset's size is damaged: fetched again and replaced.
    if (cached.err.is("CONFIG_TOO_LARGE")) cached = {};
    if (cached.err) return {{}, cached.err};
    std::string bytes;
    if (cached.bytes && static_cast<std::int64_t>(cached.bytes->size()) == asset.Bytes &&
        digest(*cached.bytes) == asset.SHA256) {
        bytes = std::move(*cached.bytes);
    } else {
        UpdateContext context = updateContext(kUpdateJobLimit);
        Result<std::string> fetched{{}, Error::code("UPDATE_UNAVAILABLE")};
        for (const std::string& origin : source.origins) {
            fetched = fetchAsset(source.client, context, origin, asset.Path, asset.SHA256, asset.Bytes);
            if (!fetched.err) break;
        }
        if (fetched.err) return {{}, fetched.err};
        if (Error err = storeArchive(folder, archivePath, fetched.value)) return {{}, err};
        bytes = std::move(fetched.value);
    }
    return extractRecovery(bytes, toolFolder, release.RecoveryEXE);
}

Result<std::string> prepareRecovery(const Release& release) {
    Result<std::string> state = statePath();
    if (state.err) return {{}, state.err};
    return prepareRecoveryIn(release, parentPath(state.value), {updateOrigins(), newUpdateClient()});
}

Error launchRecovery(const std::string& exe) {
    ProcessRequest request;
    request.program = exe;
    // A window of its own, shown as usual: the user works in the tool.
    request.window = ProcessWindow::newConsole;
    request.workingFolder = parentPath(exe);
    return runProcess(request);
}

std::string runRecoveryJob(const RecoveryJobOps& ops) {
    Result<std::string> exe = ops.prepare();
    if (exe.err) return kRecoveryPrepareFailedText;
    if (ops.app.stop()) return kRecoveryStopFailedText;
    const Error ran = ops.launch(exe.value);
    // The app comes back whatever the tool did; "not installed" is a failure here too.
    const Error reopened = ops.app.restart();
    if (ran) return kRecoveryToolFailedText;
    if (reopened) return kRecoveryReopenFailedText;
    return kRecoveryDoneText;
}

}  // namespace kestrive
