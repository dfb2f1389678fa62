#include "claude/desktop.h"

#include <set>

#include "claude/desktop_json.h"
#include "claude/paths.h"
#include "keystore/state.h"
#include "kestrive/settings.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system.h"

namespace kestrive {
namespace {

// The target's path inside the data folder; empty when it is not inside.
std::string relativeTo(const std::string& root, const std::string& target) {
    std::string r = cleanPath(root), t = cleanPath(target);
    if (t.size() <= r.size() || t.compare(0, r.size(), r) != 0) return {};
    std::size_t start = r.size();
    if (!isSeparator(r.back())) {
        if (!isSeparator(t[start])) return {};
        ++start;
    }
    std::string rel = t.substr(start);
    if (rel.empty() || rel == "." || rel.rfind("..", 0) == 0) return {};
    return rel;
}

struct Pending {
    std::string path;
    std::string rel;
    std::optional<std::string> before;
    std::optional<std::string> after;  // none: moved aside to `aside`
    std::string temp;
    std::string aside;
};

void removeTemps(const std::vector<Pending>& pending, const GuardedFileOps& ops) {
    for (const Pending& p : pending)
        if (!p.temp.empty()) (void)ops.remove(p.temp);
}

// `stamp` names the rollback file: fresh for every run, so a file left by a
// crashed run never stands in the way of a restore.
Error restoreWith(const std::string& path, const std::optional<std::string>& old, const std::string& stamp,
                  const GuardedFileOps& ops) {
    if (!old) return ops.remove(path);
    std::string temp = path + "." + stamp + ".rollback.tmp";
    if (Error err = ops.create(temp, *old)) return err;
    Error err = ops.replace(temp, path);
    (void)ops.remove(temp);
    return err;
}

// "/" between the parts, whatever the system writes.
std::string recordName(std::string rel) {
    for (char& c : rel)
        if (c == '\\') c = '/';
    return rel;
}

// The targets that could not be put back, by their record names; empty when all were.
std::set<std::string> restoreLatestFirst(const std::vector<Pending>& pending, std::size_t applied,
                                         const std::string& stamp, const GuardedFileOps& ops) {
    std::set<std::string> standing;
    for (std::size_t i = applied; i-- > 0;) {
        const Pending& p = pending[i];
        if (!p.after) {
            // Moved aside: moved back, never rewritten from memory.
            if (p.before && ops.move(p.aside, p.path)) standing.insert(recordName(p.rel));
            continue;
        }
        if (restoreWith(p.path, p.before, stamp, ops)) standing.insert(recordName(p.rel));
    }
    return standing;
}

std::string desktopStamp(const LocalTime& now) {
    return backupStamp(now) + "-" + hexLower(randomBytes(5));
}

Error writeLocked(const std::string& root, const DesktopContents& contents,
                  const std::map<std::string, std::optional<std::string>>& expected,
                  const GuardedFileOps& ops, const ChangeNote& note);

}  // namespace

DesktopDocument readDesktopJSON(const std::string& path, const JsonValue& fallback) {
    DesktopDocument doc;
    ReadResult read = regularRead(path, kConfigFileMaxBytes);
    if (read.err) {
        doc.err = read.err;
        return doc;
    }
    if (!read.bytes) {
        doc.object = fallback;
        return doc;
    }
    Result<JsonValue> parsed = parseDesktopJSON(*read.bytes);
    if (parsed.err) {
        doc.err = parsed.err;
        return doc;
    }
    doc.raw = std::move(read.bytes);
    doc.object = std::move(parsed.value);
    return doc;
}

Error applyClaudeDesktop(const std::string& key, const DesktopReplace& replace) {
    if (!keyFormatValid(key)) return Error::code("DESKTOP_CONFIG_INPUT");
    Result<std::string> root = claudeDesktopRoot();
    if (root.err) return root.err;
    std::string library = joinPath(root.value, "configLibrary");
    if (Error err = checkedDirectory(library)) return err;

    JsonValue emptyIndex = JsonValue::makeObject();
    emptyIndex.add("appliedId", JsonValue::makeString(""));
    emptyIndex.add("entries", JsonValue::makeArray());
    std::string indexPath = joinPath(library, "_meta.json");
    DesktopDocument index = readDesktopJSON(indexPath, emptyIndex);
    if (index.err) return index.err;
    if (desktopManaged(index.object)) return Error::code("DESKTOP_CONFIG_MANAGED_CONFLICT");
    Result<std::string> id = selectDesktopEntry(index.object, newDesktopUUID);
    if (id.err) return id.err;

    std::string entryPath = joinPath(library, id.value + ".json");
    std::string appPath = joinPath(root.value, "claude_desktop_config.json");
    DesktopDocument entry = readDesktopJSON(entryPath, JsonValue::makeObject());
    if (entry.err) return entry.err;
    DesktopDocument app = readDesktopJSON(appPath, JsonValue::makeObject());
    if (app.err) return app.err;

    setDesktopGateway(entry.object, key, settings::kApiBaseUrl);
    app.object.set("deploymentMode", JsonValue::makeString("3p"));

    std::vector<std::pair<std::string, std::string>> contents = {
        {entryPath, renderDesktopJSON(entry.object)},
        {appPath, renderDesktopJSON(app.object)},
        {indexPath, renderDesktopJSON(index.object)},
    };
    std::map<std::string, std::optional<std::string>> expected = {
        {entryPath, entry.raw},
        {appPath, app.raw},
        {indexPath, index.raw},
    };
    return writeDesktopUpdates(root.value, contents, expected, replace);
}

Error writeDesktopUpdates(const std::string& root,
                          const std::vector<std::pair<std::string, std::string>>& contents,
                          const std::map<std::string, std::optional<std::string>>& expected,
                          const DesktopReplace& replace) {
    GuardedFileOps ops;
    ops.replace = replace;
    return writeDesktopUpdatesWith(root, contents, expected, ops);
}

Error writeDesktopUpdatesWith(const std::string& root,
                              const std::vector<std::pair<std::string, std::string>>& contents,
                              const std::map<std::string, std::optional<std::string>>& expected,
                              const GuardedFileOps& ops) {
    DesktopContents all;
    for (const auto& [path, after] : contents)
        all.emplace_back(path, after);
    return writeDesktopChangesWith(root, all, expected, ops, ChangeNote{"configure", ""});
}

Error writeDesktopChangesWith(const std::string& root, const DesktopContents& contents,
                              const std::map<std::string, std::optional<std::string>>& expected,
                              const GuardedFileOps& ops, const ChangeNote& note) {
    if (Error err = checkedDirectory(root)) return err;
    if (Error err = recordable(contents.size())) return err;
    ConfigLock lock;
    if (Error err = lockConfigFolder(root, lock)) return err;
    Error err = writeLocked(root, contents, expected, ops, actionOrOwn(note, "configure", ops.utcNow()));
    // A lock that stays refuses the next run; said now only when this one failed anyway.
    if (Error unlocked = lock.release(ops.remove); unlocked && err && !err.is("CONFIG_ROLLBACK_FAILED"))
        return Error::code("CONFIG_LOCKED");
    return err;
}

namespace {

Error writeLocked(const std::string& root, const DesktopContents& contents,
                  const std::map<std::string, std::optional<std::string>>& expected,
                  const GuardedFileOps& ops, const ChangeNote& note) {
    const std::string stamp = desktopStamp(ops.localNow());
    std::string backupRoot = joinPath(joinPath(root, kBackupFolder), stamp);
    if (Error err = checkedDirectory(backupRoot)) return err;

    std::vector<Pending> pending;
    auto fail = [&](Error err) {
        removeTemps(pending, ops);
        return err;
    };
    for (const auto& [path, after] : contents) {
        ReadResult current = ops.read(path, kConfigFileMaxBytes);
        if (current.err) return fail(current.err);
        auto want = expected.find(path);
        if (want != expected.end() && want->second != current.bytes)
            return fail(Error::code("DESKTOP_CONFIG_CHANGED"));
        std::string rel = relativeTo(root, path);
        if (rel.empty()) return fail(Error::code("DESKTOP_CONFIG_PATH"));
        pending.push_back(Pending{path, rel, std::move(current.bytes), after, {}, {}});
    }

    // The record first, pending: a folder of ours without one never changed a file.
    std::vector<ChangedFile> handled;
    for (const Pending& p : pending)
        handled.push_back({recordName(p.rel), p.before.has_value(),
                           p.after ? std::optional<std::string>(changeDigest(kChangeRecordSchema, *p.after))
                                   : std::nullopt});
    ChangeRecordWriter record(backupRoot, note, std::move(handled), ops);
    if (Error err = record.begin()) return err;
    auto unchanged = [&](Error err) {
        (void)record.mark(ChangeOutcome::rolledBack);
        return fail(err);
    };

    for (Pending& p : pending) {
        if (p.before) {
            std::string backup = joinPath(backupRoot, p.rel);
            if (Error err = checkedDirectory(parentPath(backup))) return unchanged(err);
            // A file moved aside is its own backup.
            if (p.after) {
                if (Error err = ops.create(backup, *p.before)) return unchanged(err);
            } else {
                p.aside = backup;
            }
        }
        if (p.after) {
            p.temp = p.path + "." + stamp + ".tmp";
            if (Error err = ops.create(p.temp, *p.after)) {
                p.temp.clear();
                return unchanged(err);
            }
        }
    }

    for (const Pending& p : pending) {
        ReadResult again = ops.read(p.path, kConfigFileMaxBytes);
        if (again.err || again.bytes != p.before) return unchanged(Error::code("DESKTOP_CONFIG_CHANGED"));
    }

    for (std::size_t i = 0; i < pending.size(); ++i) {
        const Pending& p = pending[i];
        Error err;
        if (p.after)
            err = ops.replace(p.temp, p.path);
        else if (p.before)
            err = ops.move(p.path, p.aside);
        std::size_t undo = i;
        if (!err) {
            ReadResult back = ops.read(p.path, kConfigFileMaxBytes);
            if (back.err || back.bytes != p.after) {
                err = Error::code("DESKTOP_CONFIG_VERIFY");
                undo = i + 1;
            }
        }
        if (err) {
            removeTemps(pending, ops);
            const std::set<std::string> standing = restoreLatestFirst(pending, undo, stamp, ops);
            if (!standing.empty()) {
                // Left pending if this fails too: then the files say which part stands.
                (void)record.standing(standing);
                return Error::code("CONFIG_ROLLBACK_FAILED");
            }
            (void)record.mark(ChangeOutcome::rolledBack);
            return err;
        }
    }
    (void)record.mark(ChangeOutcome::applied);
    return {};
}

}  // namespace

Error restoreDesktopFile(const std::string& path, const std::optional<std::string>& old,
                         const DesktopReplace& replace) {
    GuardedFileOps ops;
    ops.replace = replace;
    return restoreWith(path, old, desktopStamp(localNow()), ops);
}

std::string runClaudeDesktopConfiguration(const std::string& key, const ReplaceFile& replace,
                                          const std::function<Error()>& restart) {
    if (Error err = applyClaudeDesktop(key, replace)) {
        if (err.is("CONFIG_ROLLBACK_FAILED")) {
            Result<std::string> root = claudeDesktopRoot();
            return "Claude Desktop 配置写入失败，且未能全部恢复原配置，请保留 " +
                   joinPath(root.err ? std::string("Claude-3p") : root.value, kBackupFolder) + " 中的备份。";
        }
        if (err.is("CONFIG_LOCKED"))
            return "Claude Desktop 配置被占用，或上次异常退出留下了锁；请查看使用说明。";
        return "Claude Desktop 配置写入失败，请检查应用是否已安装及配置目录权限。";
    }
    Error restarted = restart();
    if (!restarted) return "Claude Desktop 配置已保存，并已重启。";
    if (std::optional<std::uint32_t> code = exitCodeOf(restarted); code && *code == 2)
        return "配置已保存，未找到 Claude Desktop，请先从一键安装中安装。";
    return "配置已保存，请手动重启 Claude Desktop。";
}

}  // namespace kestrive
