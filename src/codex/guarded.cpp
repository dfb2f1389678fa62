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

// Replaces a file of a backup folder whole with a private file of `bytes`;
// `deferred`: the new name need not be durable before the call returns.
Error rewriteWhole(const std::string& path, std::string_view bytes, const GuardedFileOps& ops,
                   bool deferred = false) {
    const std::string temp = path + "." + hexLower(randomBytes(4)) + ".tmp";
    if (Error err = ops.create(temp, bytes)) return err;
    // Not ops.replace: that one stands for the targets' replacement.
    Error err = deferred ? replaceDeferred(temp, path) : atomicReplace(temp, path);
    if (err) (void)ops.remove(temp);
    return err;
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

std::string runStamp(std::string_view infix, const LocalTime& now) {
    return backupStamp(now) + std::string(infix) + hexLower(randomBytes(8));
}

Error applyConfigurationExpected(const std::string& folder, const ConfigFiles& files,
                                 const std::optional<ExpectedFiles>& expected, const ReplaceFile& replace,
                                 const ChangeNote& note) {
    GuardedFileOps ops;
    ops.replace = replace;
    return applyConfigurationWith(folder, files, expected, ops, note);
}

ChangeRecordWriter::ChangeRecordWriter(std::string backupFolder, const ChangeNote& note,
                                       std::vector<ChangedFile> files, const GuardedFileOps& ops)
    : folder_(std::move(backupFolder)), ops_(ops) {
    record_.note = note;
    record_.outcome = ChangeOutcome::pending;
    record_.files = std::move(files);
    record_.time = utcText(ops.utcNow());
}

Error ChangeRecordWriter::begin() {
    if (Error err = recordable(record_.files.size())) return err;
    return ops_.create(joinPath(folder_, kChangeRecordFile), encodeChangeRecord(record_));
}

Error ChangeRecordWriter::start(PrivateWrite& out) {
    if (Error err = recordable(record_.files.size())) return err;
    return ops_.start(joinPath(folder_, kChangeRecordFile), encodeChangeRecord(record_), out, {});
}

Error ChangeRecordWriter::mark(ChangeOutcome outcome) {
    record_.outcome = outcome;
    // Replaced whole: a record is never half old, half new. The new record's
    // bytes are durable before its name; the name of "applied" need not be:
    // lost, it leaves the pending record, which the files then show applied.
    return rewrite(outcome == ChangeOutcome::applied);
}

Error ChangeRecordWriter::rewrite(bool deferred) {
    return rewriteWhole(joinPath(folder_, kChangeRecordFile), encodeChangeRecord(record_), ops_, deferred);
}

Error ChangeRecordWriter::standing(const std::set<std::string>& names) {
    std::vector<ChangedFile> kept;
    for (ChangedFile& f : record_.files)
        if (names.count(f.name)) kept.push_back(std::move(f));
    record_.files = std::move(kept);
    record_.outcome = ChangeOutcome::applied;
    // Durable at once: a lost name would leave the record naming files that were put back.
    return rewrite(false);
}

ChangeNote actionOrOwn(const ChangeNote& note, std::string_view operation, std::int64_t nowMillis) {
    if (!note.actionId.empty()) return note;
    return beginAction(note.operation.empty() ? std::string(operation) : note.operation, note.detail,
                       nowMillis);
}

Error recordable(std::size_t files) {
    return files > kChangeRecordMaxFiles ? Error::code("CHANGE_RECORD") : Error();
}

namespace {

Error runLocked(const std::string& folder, const DesiredView& files,
                const std::optional<ExpectedFiles>& expected, const GuardedFileOps& ops,
                const std::string& stamp, const ChangeNote& note) {
    const std::string backup = joinPath(joinPath(folder, kBackupFolder), stamp);
    if (Error err = checkedDirectory(backup)) return err;
    RunFiles runFiles(ops);

    std::vector<Change> changes;
    for (std::string_view name : kHandledNames) {
        auto entry = files.find(std::string(name));
        if (entry == files.end()) continue;
        Change c;
        c.name = std::string(name);
        c.path = joinPath(folder, name);
        ReadResult current = ops.read(c.path, kConfigFileMaxBytes);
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
        } else {
            c.temp = c.path + "." + stamp + ".tmp";
        }
        changes.push_back(std::move(c));
    }

    // The record names every handled file; a written file's digest is taken
    // as its bytes go to the disk.
    std::vector<ChangedFile> handled;
    for (const Change& c : changes)
        handled.push_back({c.name, c.before.has_value(), std::nullopt});
    ChangeRecordWriter record(backup, note, std::move(handled), ops);
    std::vector<std::size_t> linked;  // changes whose backup is the old file under a second name
    std::size_t applied = 0;          // changes whose target this run replaced or moved
    std::vector<PrivateWrite> written;
    // A stopped run's backups of targets left in place become copies, so that
    // later edits of those targets do not reach them. Errors ignored: the
    // backup still holds what the target holds.
    auto detach = [&] {
        for (std::size_t i : linked)
            if (i >= applied) (void)rewriteWhole(joinPath(backup, changes[i].name), *changes[i].before, ops);
    };
    auto unchanged = [&](Error err) {
        // Closed first: Windows replaces no name whose file is still open.
        written.clear();
        detach();
        // Every folder with backups has a record: one stopped before its write
        // still gets it, digests and all.
        for (std::size_t i = 0; i < changes.size(); ++i)
            if (changes[i].after && !record.files()[i].digest)
                record.files()[i].digest = changeDigest(kChangeRecordSchema, *changes[i].after);
        (void)record.mark(ChangeOutcome::rolledBack);
        return err;
    };

    // The new files first, their digests taken as they are written; then the
    // record, before any backup: a folder of this writer with backups and
    // without its record would be taken as damaged, and if a failure here is
    // followed by a failed mark, the pending record still tells what happened.
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const Change& c = changes[i];
        if (!c.after) continue;
        runFiles.paths.push_back(c.temp);
        ChangeDigestStream digest;
        if (Error err = ops.start(c.temp, *c.after, written.emplace_back(),
                                  [&](std::string_view p) { digest.add(p); }))
            return unchanged(err);
        record.files()[i].digest = digest.digest();
    }
    if (Error err = record.start(written.emplace_back())) return unchanged(err);
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const Change& c = changes[i];
        if (!c.after || !c.before) continue;
        const std::string copy = joinPath(backup, c.name);
        PrivateWrite& w = written.emplace_back();
        if (!ops.link(c.path, copy, w))
            linked.push_back(i);
        else if (Error err = ops.start(copy, *c.before, w, {}))
            return unchanged(err);
    }
    // The record, the backups and the new files are all on disk before any
    // target is looked at again.
    for (PrivateWrite& w : written) {
        if (Error err = ops.finish(w)) return unchanged(err);
    }
    if (Error err = ops.syncFolder(backup)) return unchanged(err);

    // Anyone who changed a target since it was read and backed up wins: we stop
    // before touching anything. After the links: a linked backup is whatever
    // its target holds, so this is what proves it holds what was read.
    for (const Change& c : changes) {
        MatchResult now =
            ops.matches(c.path, c.before ? std::optional<std::string_view>(*c.before) : std::nullopt);
        if (now.err || !now.same) return unchanged(Error::code("CONFIG_CHANGED"));
    }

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
    // The targets' new names are made durable together, before the record says
    // they stand.
    if (!stopped) stopped = ops.syncFolder(folder);
    if (!stopped) {
        // A record left pending still counts: the files show what it names.
        (void)record.mark(ChangeOutcome::applied);
        return {};
    }

    // Undo the applied records, newest first; one failure does not stop the rest.
    std::set<std::string> standing;  // files left as written
    for (std::size_t i = applied; i-- > 0;) {
        const Change& c = changes[i];
        if (!c.touches) continue;
        bool failed = false;
        if (!c.after) {
            failed = static_cast<bool>(ops.move(c.temp, c.path));
        } else if (c.before) {
            std::string rollback = c.path + "." + stamp + ".rollback";
            runFiles.paths.push_back(rollback);
            failed = ops.create(rollback, *c.before) || ops.replace(rollback, c.path);
        } else {
            failed = static_cast<bool>(ops.remove(c.path));
        }
        if (failed) standing.insert(c.name);
    }
    // Best effort, as the write-through replace's own folder flush always was.
    (void)ops.syncFolder(folder);
    if (!standing.empty()) {
        detach();
        // Left pending if this fails too: then the files say which part stands.
        (void)record.standing(standing);
        return Error::code("CONFIG_ROLLBACK_FAILED");
    }
    return unchanged(Error::wrap("CONFIG_WRITE_FAILED", stopped));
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
    const std::string stamp = backupStamp(ops.localNow()) + "-" + hexLower(random.value);
    if (Error err = recordable(files.size())) return err;

    ConfigLock lock;
    if (Error err = lockConfigFolder(folder, lock)) return err;
    Error err =
        runLocked(folder, files, expected, ops, stamp,
                  actionOrOwn(note, "configure", ops.utcNow()));  // its files are gone when it returns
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
