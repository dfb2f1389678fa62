#include "keystore/statefile.h"

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/protect.h"
#include "platform/system.h"
#include "platform/text.h"

namespace kestrive {
namespace {
constexpr std::string_view kDescription = "Quorvel ChatGPT API";
constexpr int kTempNameAttempts = 16;
}  // namespace

Result<std::string> statePath() {
    Result<std::string> out;
    std::string base = getEnv("LOCALAPPDATA");
    if (base.empty() || !isAbsolutePath(base)) {
        out.err = Error::code("KEY_PATH");
        return out;
    }
    out.value = joinPath(joinPath(joinPath(base, "Quorvel"), "Kestrive"), "state.dpapi");
    return out;
}

Result<std::string> seal(std::string_view bytes, bool open) {
    Result<std::string> out;
    if (bytes.empty()) {
        out.err = Error::code("KEY_EMPTY");
        return out;
    }
    auto r = userProtect(bytes, open, kDescription);
    if (r.err) {
        out.err = Error::code("KEY_PROTECTION");  // the system's reason is not passed on
        return out;
    }
    out.value = std::move(r.value);
    return out;
}

Result<State> loadState() {
    Result<State> out;
    auto path = statePath();
    if (path.err) {
        out.err = path.err;
        return out;
    }
    ReadResult file = regularRead(path.value, kStateFileMaxBytes);
    if (file.err) {
        out.err = file.err;
        return out;
    }
    if (!file.bytes) return normalizeState(State{});
    auto opened = seal(*file.bytes, true);
    if (opened.err) {
        out.err = opened.err;
        return out;
    }
    auto decoded = decodeState(opened.value);
    wipe(opened.value);
    if (decoded.err) {
        out.err = decoded.err;
        return out;
    }
    return normalizeState(decoded.value);
}

Error saveState(const State& state) {
    return saveStateWith(state, StateFileOps{});
}

Error saveStateWith(const State& state, const StateFileOps& ops) {
    auto normalized = normalizeState(state);
    if (normalized.err) return normalized.err;
    auto path = statePath();
    if (path.err) return path.err;
    std::string folder = parentPath(path.value);
    if (Error err = checkedDirectory(folder)) return err;
    // Contents unused: refuses a state file that is a link or cannot be read.
    // One too large to be ours is damaged; replacing it is the way out.
    if (ReadResult existing = regularRead(path.value, kStateFileMaxBytes);
        existing.err && !existing.err.is("CONFIG_TOO_LARGE"))
        return existing.err;

    std::string json = encodeState(normalized.value);
    auto sealed = seal(json, false);
    wipe(json);
    if (sealed.err) return sealed.err;

    auto createTemp = ops.createTemp ? ops.createTemp : createEmptyExclusive;
    std::string temp;
    Error err;
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        temp = joinPath(folder, "state-" + std::to_string(randomU64()) + ".tmp");
        err = createTemp(temp);
        if (!err || !isExistsError(err)) break;
    }
    if (err) return err;

    auto protect = ops.protect ? ops.protect : protectFile;
    auto write = ops.write ? ops.write : overwriteFile;
    auto replace = ops.replace ? ops.replace : atomicReplace;
    // Protected before the first byte; flushed before the rename, because a
    // write-through rename does not flush the file's own data.
    err = protect(temp);
    if (!err) err = write(temp, sealed.value);
    if (!err) err = replace(temp, path.value);
    removeFile(temp);  // gone after a successful rename; a failure here is ignored
    return err;
}

}  // namespace kestrive
