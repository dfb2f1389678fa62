#include "codex/switch.h"

#include <set>
#include <utility>

#include "codex/carry.h"
#include "codex/render.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kestrive {
namespace {

// The name the window shows a family by.
std::string shownName(const Profile& profile) {
    return profile.ID == "default" ? "ChatGPT" : profile.Label;
}

}  // namespace

JobOutcome switchWork(const Profile& profile, const Credential& credential, State copy, const SwitchOps& ops,
                      const std::vector<Profile>& catalogue) {
    Result<std::string> folder = configDir();
    if (folder.err) return {"配置目录无效，请检查 CODEX_HOME。", std::nullopt};
    const std::string& model = profile.Default;
    Result<FileMap> files = render(model, credential.API, folder.value, profile);
    if (files.err) return {"配置模板无效，原配置未修改。", std::nullopt};
    SwitchCarry carried = carryIntoSwitch(folder.value, files.value, catalogue);
    if (carried.err) return {"配置写入失败，请检查权限和磁盘空间。", std::nullopt};
    if (Error err = applyConfigurationExpected(folder.value, files.value, carried.expected, ops.replace,
                                               ChangeNote{"switch", profile.ID})) {
        if (err.is("CONFIG_ROLLBACK_FAILED"))
            return {"恢复未完成，请保留 .codex/quorvel-backups 中的备份。", std::nullopt};
        if (err.is("CONFIG_LOCKED"))
            return {"配置被占用，或上次异常退出留下了锁；请查看使用说明。", std::nullopt};
        if (err.is("CONFIG_CHANGED")) return {"Codex 配置刚被其他程序修改，请重试。", std::nullopt};
        return {"配置写入失败，请检查权限和磁盘空间。", std::nullopt};
    }

    copy.Family = profile.ID;
    copy.Model = model;
    // The files are written: the switch stands even when its record cannot be saved.
    const bool saved = !ops.save(copy);

    std::string text;
    Error restarted = ops.app.restart();
    if (!restarted)
        text = "已切换至 " + model + "，ChatGPT 已重新启动。";
    else if (ops.app.notInstalled(restarted))
        text = "配置已保存，未找到官方 ChatGPT 应用，请先安装。";
    else
        text = "已切换至 " + model + "，请手动重新打开 ChatGPT。";
    if (carried.notKept) text += kConfigNotKeptNote;
    if (!saved) text += " 上次选择记录未保存。";
    return {std::move(text), std::move(copy)};
}

SwitchStart prepareSwitch(const std::vector<Profile>& catalogue, const State& current, std::size_t row,
                          const SwitchOps& ops) {
    SwitchStart start;
    if (row >= catalogue.size() || !current.Credentials) return start;
    const Profile& profile = catalogue[row];
    auto found = current.Credentials->find(profile.ID);
    if (found == current.Credentials->end()) return start;
    start.needsKey = false;
    start.busyText = "正在切换至 " + shownName(profile) + "...";
    start.work = [profile, credential = found->second, copy = current, ops, catalogue] {
        return switchWork(profile, credential, copy, ops, catalogue);
    };
    return start;
}

Error resetCodexLogin(const std::function<Error(const std::string&)>& remove, const ReplaceFile& replace,
                      const std::vector<Profile>& catalogue, bool* notKept) {
    GuardedFileOps ops;
    ops.remove = remove;
    ops.replace = replace;
    return resetCodexLoginWith(ops, catalogue, notKept);
}

Error resetCodexLoginWith(const GuardedFileOps& ops, const std::vector<Profile>& catalogue, bool* notKept,
                          const ChangeNote& note) {
    Result<std::string> dir = configDir();
    if (dir.err) return dir.err;
    const std::string& folder = dir.value;
    if (Error err = checkedDirectory(folder)) return err;
    ConfigLock lock;
    if (Error err = lockConfigFolder(folder, lock)) return err;

    struct Target {
        const char* name;
        std::string path;
        std::optional<std::string> bytes;
        std::string keep;  // what stays in place of the file: the customer's own settings
    };
    Target targets[] = {{"auth.json", joinPath(folder, "auth.json"), {}},
                        {"config.toml", joinPath(folder, "config.toml"), {}}};
    for (Target& t : targets) {
        ReadResult r = ops.read(t.path, kConfigFileMaxBytes);
        if (r.err) return Error::wrap("ACCOUNT_CONFIG_READ", r.err);
        t.bytes = std::move(r.bytes);
    }
    if (!targets[0].bytes && !targets[1].bytes) return {};
    // MCP servers, trusted projects and the like survive the way back to account login.
    if (targets[1].bytes) {
        CarriedConfig carried = codexCarriedOnly(*targets[1].bytes, templateInForce(folder, catalogue));
        targets[1].keep = std::move(carried.text);
        if (notKept) *notKept = carried.notKept;
    }

    const std::string stamp = runStamp("-account-", ops.localNow());
    const std::string backup = joinPath(joinPath(folder, kBackupFolder), stamp);
    if (Error err = checkedDirectory(backup)) return Error::wrap("ACCOUNT_CONFIG_BACKUP", err);
    // The record first, pending: a folder of ours without one never changed a file.
    std::optional<std::string> kept;
    if (!targets[1].keep.empty()) kept = changeDigest(kChangeRecordSchema, targets[1].keep);
    ChangeRecordWriter record(backup, actionOrOwn(note, "account-login", ops.utcNow()),
                              {{"auth.json", targets[0].bytes.has_value(), std::nullopt},
                               {"config.toml", targets[1].bytes.has_value(), kept}},
                              ops);
    if (Error err = record.begin()) return Error::wrap("ACCOUNT_CONFIG_BACKUP", err);
    auto unchanged = [&](Error err) {
        (void)record.mark(ChangeOutcome::rolledBack);
        return err;
    };
    for (const Target& t : targets) {
        if (!t.bytes) continue;
        std::string copy = joinPath(backup, t.name);
        if (Error err = ops.create(copy, *t.bytes))
            return unchanged(Error::wrap("ACCOUNT_CONFIG_BACKUP", err));
        ReadResult back = ops.read(copy, kConfigFileMaxBytes);
        if (back.err || !back.bytes || *back.bytes != *t.bytes)
            return unchanged(Error::code("ACCOUNT_CONFIG_BACKUP"));
    }

    for (const Target& t : targets) {
        ReadResult now = ops.read(t.path, kConfigFileMaxBytes);
        if (now.err || now.bytes.has_value() != t.bytes.has_value() || (now.bytes && *now.bytes != *t.bytes))
            return unchanged(Error::code("CONFIG_CHANGED"));
    }

    std::vector<const Target*> deleted;
    Error failure;
    for (const Target& t : targets) {
        if (!t.bytes) continue;
        if (t.keep.empty()) {
            failure = ops.remove(t.path);
        } else {
            std::string kept = t.path + "." + stamp + ".tmp";
            failure = ops.create(kept, t.keep);
            if (!failure) failure = ops.replace(kept, t.path);
            (void)removeFile(kept);
        }
        if (failure) break;
        deleted.push_back(&t);
    }
    if (!failure) {
        // Something that recreates a file at once would bring the old login back.
        for (const Target& t : targets) {
            if (!t.keep.empty()) {
                ReadResult now = ops.read(t.path, kConfigFileMaxBytes);
                if (now.err || now.bytes != t.keep) failure = Error::code("CONFIG_CHANGED");
            } else {
                EntryInfo info = inspectEntry(t.path);
                if (info.err || info.kind != EntryKind::missing) failure = Error::code("CONFIG_CHANGED");
            }
            if (failure) break;
        }
    }
    if (!failure) {
        (void)record.mark(ChangeOutcome::applied);
        return {};
    }

    std::set<std::string> standing;  // files not put back
    for (const Target* t : deleted) {
        ReadResult now = ops.read(t->path, kConfigFileMaxBytes);
        if (now.err) {
            standing.insert(t->name);
        } else if (now.bytes && *now.bytes == *t->bytes) {
            // Already back.
        } else if (now.bytes && (t->keep.empty() || *now.bytes != t->keep)) {
            // Someone else's file stays as it is.
            standing.insert(t->name);
        } else {
            std::string restore = t->path + "." + stamp + ".restore";
            if (ops.create(restore, *t->bytes) || ops.replace(restore, t->path)) standing.insert(t->name);
            (void)removeFile(restore);
        }
    }
    if (!standing.empty()) {
        // Left pending if this fails too: then the files say which part stands.
        (void)record.standing(standing);
        return Error::code("CONFIG_ROLLBACK_FAILED");
    }
    return unchanged(Error::wrap("ACCOUNT_CONFIG_DELETE", failure));
}

std::string runAccountLogin(const CodexAppControl& app,
                            const std::function<Error(const std::string&)>& remove,
                            const ReplaceFile& replace, const std::vector<Profile>& catalogue) {
    if (Error err = app.stop(); err && !app.notInstalled(err))
        return "无法关闭 Codex，登录配置未修改。请保存工作并检查运行权限。（编号：AL01）";
    bool notKept = false;
    if (Error err = resetCodexLogin(remove, replace, catalogue, &notKept)) {
        if (err.has("CONFIG_ROLLBACK_FAILED"))
            return "配置清理和恢复未完成，请保留 .codex/quorvel-backups 中的备份。（编号：AL02）";
        if (!err.has("ACCOUNT_CONFIG_DELETE"))
            return "配置清理未完成，原文件未删除。请检查配置目录权限、占用及备份。（编号：AL04）";
        return "配置清理失败，已恢复本次删除的文件。请检查文件占用和权限。（编号：AL03）";
    }
    const std::string note = notKept ? kConfigNotKeptNote : "";
    Error started = app.restart();
    if (!started) return "登录配置已清除，Codex 已重新启动，请使用帐号登录。" + note;
    if (app.notInstalled(started)) return "登录配置已清除，未找到 Codex，请安装后使用帐号登录。" + note;
    return "登录配置已清除，请手动打开 Codex 并使用帐号登录。（编号：AL05）" + note;
}

}  // namespace kestrive
