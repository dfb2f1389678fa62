#include "codex/guarded.h"

#include <vector>

#include "platform/crypto.h"
#include "platform/paths.h"
#include "platform/system.h"

namespace kestrive {
namespace {

constexpr std::string_view kHandledNames[] = {"codex-models.json", "auth.json", "config.toml",
                                              "settings.json"};

// The caller's bytes by name, not copied: catalogues run to megabytes.
using DesiredView = std::map<std::string, std::optional<std::string_view>, std::less<>>;

struct Change {
    std::string name;
    std::string path;
    std::optional<std::string> before;
    std::optional<std::string_view> after;  // none: moved aside into the backup folder
    std::string temp;                       // or, for none, where it is moved to
    bool touches = true;                    // false: absent wanted and already absent
};

// Temporary and rollback files of one run; whatever is still there when the
// run ends is removed, errors ignored.
struct RunFiles {
    const GuardedFileOps& ops;
    std::vector<std::string> paths;
    explicit RunFiles(const GuardedFileOps& o) : ops(o) {}
    RunFiles(const RunFiles&) = delete;
    RunFiles& operator=(const RunFiles&) = delete;
    ~RunFiles() {
        for (const std::string& p : paths)
            (void)ops.remove(p);
    }
};

Error applyView(const std::string& folder, const DesiredView& files,
                const std::optional<ExpectedFiles>& expected, const GuardedFileOps& ops,
                const ChangeNote& note);

bool sameContent(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
}

}  // namespace

ConfigLock::~ConfigLock() {
    if (!path.empty()) (void)removeFile(path);
}

Error ConfigLock::release(const std::function<Error(const std::string&)>& remove) {
    if (path.empty()) return {};
    Error err = remove(path);
    path.clear();  // one attempt: a lock that stays is reported, not retried behind the report
    return err;
}

Error lockConfigFolder(const std::string& folder, ConfigLock& lock) {
    std::string path = joinPath(folder, kConfigLockFile);
    if (createEmptyExclusive(path)) return Error::code("CONFIG_LOCKED");
    lock.path = std::move(path);
    return {};
}

std::string runStamp(std::string_view infix) {
    return backupStamp(localNow()) + std::string(infix) + hexLower(randomBytes(8));
}

Error applyConfigurationExpected(const std::string& folder, const ConfigFiles& files,
                                 const std::optional<ExpectedFiles>& expected, const ReplaceFile& replace,
                                 const ChangeNote& note) {
    GuardedFileOps ops;
    ops.replace = replace;
    return applyConfigurationWith(folder, files, expected, ops, note);
}

Error writeChangeRecord(const std::string& backupFolder, const ChangeNote& note,
                        std::vector<ChangedFile> files,
                        const std::function<Error(const std::string&, std::string_view)>& create) {
    ChangeRecord record;
    record.note = note;
    record.files = std::move(files);
    record.time = utcText(utcNowMillis());
    return create(joinPath(backupFolder, kChangeRecordFile), encodeChangeRecord(record));
}

namespace {

Error runLocked(const std::string& folder, const DesiredView& files,
                const std::optional<ExpectedFiles>& expected, const GuardedFileOps& ops,
                const std::string& stamp, const ChangeNote& note) {
    const std::string backup = joinPath(joinPath(folder, kBackupFolder), stamp);
    if (Error err = checkedDirectory(backup)) return err;
    RunFiles runFiles(ops);

    std::vector<Change> changes;
    std::vector<PrivateWrite> written;
    for (std::string_view name : kHandledNames) {
        auto entry = files.find(std::string(name));
        if (entry == files.end()) continue;
        Change c;
        c.name = std::string(name);
        c.path = joinPath(folder, name);
        ReadResult current = ops.read(c.path);
        if (current.err) return current.err;
        c.before = std::move(current.bytes);
        if (expected) {
            auto want = expected->find(std::string(name));
            if (want != expected->end() && !sameContent(c.before, want->second))
                return Error::code("CONFIG_CHANGED");
        }
        c.after = entry->second;  // lives in the caller's map for the whole run
        if (!c.after) {
            // The move into the backup folder is the backup.
            c.temp = joinPath(backup, name);
            c.touches = c.before.has_value();
            changes.push_back(std::move(c));
            continue;
        }
        if (c.before) {
            if (Error err = ops.start(joinPath(backup, name), *c.before, written.emplace_back())) return err;
        }
        c.temp = c.path + "." + stamp + ".tmp";
        runFiles.paths.push_back(c.temp);
        if (Error err = ops.start(c.temp, *c.after, written.emplace_back())) return err;
        changes.push_back(std::move(c));
    }
    // Every backup and new file is on disk before any target is looked at again.
    for (PrivateWrite& w : written) {
        if (Error err = ops.finish(w)) return err;
    }

    // Anyone who changed a target since it was read and backed up wins: we stop
    // before touching anything.
    for (const Change& c : changes) {
        MatchResult now =
            ops.matches(c.path, c.before ? std::optional<std::string_view>(*c.before) : std::nullopt);
        if (now.err || !now.same) return Error::code("CONFIG_CHANGED");
    }

    std::size_t applied = 0;
    Error stopped;
    for (const Change& c : changes) {
        if (c.touches) {
            if (Error err = c.after ? ops.replace(c.temp, c.path) : ops.move(c.path, c.temp)) {
                stopped = err;
                break;
            }
        }
        ++applied;
        MatchResult back = ops.matches(c.path, c.after);
        if (back.err || !back.same) {
            stopped = Error::code("CONFIG_VERIFY");
            break;
        }
    }
    if (!stopped) {
        std::vector<ChangedFile> handled;
        for (const Change& c : changes)
            handled.push_back(
                {c.name, c.before.has_value(),
                 c.after ? std::optional<std::string>(hexLower(sha256(*c.after))) : std::nullopt});
        // The change stands without its record; the folder then serves only
        // for the files it holds.
        (void)writeChangeRecord(backup, note, std::move(handled), ops.create);
        return {};
    }

    // Undo the applied records, newest first; one failure does not stop the rest.
    bool rollbackFailed = false;
    for (std::size_t i = applied; i-- > 0;) {
        const Change& c = changes[i];
        if (!c.touches) continue;
        if (!c.after) {
            if (ops.move(c.temp, c.path)) rollbackFailed = true;
        } else if (c.before) {
            std::string rollback = c.path + "." + stamp + ".rollback";
            runFiles.paths.push_back(rollback);
            if (ops.create(rollback, *c.before) || ops.replace(rollback, c.path)) rollbackFailed = true;
        } else if (ops.remove(c.path)) {
            rollbackFailed = true;
        }
    }
    if (rollbackFailed) return Error::code("CONFIG_ROLLBACK_FAILED");
    return Error::wrap("CONFIG_WRITE_FAILED", stopped);
}

}  // namespace

Error applyConfigurationWith(const std::string& folder, const ConfigFiles& files,
                             const std::optional<ExpectedFiles>& expected, const GuardedFileOps& ops,
                             const ChangeNote& note) {
    DesiredView view;
    for (const auto& [name, bytes] : files)
        view.emplace(name, std::string_view(bytes));
    return applyView(folder, view, expected, ops, note);
}

Error applyConfigurationDesired(const std::string& folder, const DesiredFiles& files,
                                const std::optional<ExpectedFiles>& expected, const GuardedFileOps& ops,
                                const ChangeNote& note) {
    DesiredView view;
    for (const auto& [name, bytes] : files)
        view.emplace(name, bytes ? std::optional<std::string_view>(*bytes) : std::nullopt);
    return applyView(folder, view, expected, ops, note);
}

namespace {

Error applyView(const std::string& folder, const DesiredView& files,
                const std::optional<ExpectedFiles>& expected, const GuardedFileOps& ops,
                const ChangeNote& note) {
    if (Error err = checkedDirectory(folder)) return err;
    // The random part of the stamp is drawn before the lock exists, so that its
    // failure cannot leave a lock behind.
    Result<std::string> random = ops.random(8);
    if (random.err) return random.err;
    const std::string stamp = backupStamp(localNow()) + "-" + hexLower(random.value);

    ConfigLock lock;
    if (Error err = lockConfigFolder(folder, lock)) return err;
    Error err = runLocked(folder, files, expected, ops, stamp, note);  // its files are gone when it returns
    // A lock that cannot be removed refuses every later run ("CONFIG_LOCKED"
    // then, with its own text). Reported now only when the run failed anyway:
    // files that were all replaced are a success, and saying otherwise would
    // leave the caller's record behind what is on disk.
    if (Error unlocked = lock.release(ops.remove); unlocked && err && !err.is("CONFIG_ROLLBACK_FAILED"))
        return Error::code("CONFIG_LOCKED");
    return err;
}

}  // namespace

}  // namespace kestrive
