#include "restore/plan.h"

#include <algorithm>
#include <cstdio>

#include "codex/guarded.h"
#include "platform/crypto.h"
#include "platform/paths.h"

namespace kestrive {
namespace {

constexpr char kScanDamage[] = "备份文件夹无法读取";

std::string familyName(const std::vector<Profile>& catalogue, const std::string& id) {
    for (const Profile& p : catalogue)
        if (p.ID == id) return p.ID == "default" ? std::string("ChatGPT") : p.Label;
    return id;
}

std::string whatChanged(const BackupFolder& b, const std::vector<Profile>& catalogue) {
    std::string op = b.record ? b.record->note.operation : std::string();
    if (!b.record && b.stamp.find("-account-") != std::string::npos) op = "account-login";
    if (op == "switch") return "切换到 " + familyName(catalogue, b.record->note.detail) + " 系列";
    if (op == "account-login") return "切回帐号登录";
    if (op == "restore-undo") return "撤销上一次修改";
    if (op == "restore-original") return "恢复到首次使用前";
    switch (b.tool) {
        case RestoreTool::codex:
            return "切换模型";
        case RestoreTool::claudeCode:
            return "写入 Claude Code 配置";
        case RestoreTool::claudeDesktop:
            return "写入 Claude Desktop 网关配置";
    }
    return {};
}

std::string skippedText(const std::string& where, const std::string& stamp, const std::string& damage) {
    return where + " 备份 " + stamp + "：" + damage;
}

// A point on the one timeline of changes of all three tools.
struct Point {
    std::int64_t millis = 0;
    std::string stamp;
    bool operator<(const Point& o) const {
        if (millis != o.millis) return millis < o.millis;
        return stamp < o.stamp;
    }
};

// A folder without a record that is newer than a recorded change of its tool
// is no change: a run that failed (and was undone) or whose record was lost.
bool failedRun(const BackupFolder& b, const std::vector<BackupFolder>& list) {
    if (b.recorded) return false;
    for (const BackupFolder& other : list)
        if (other.recorded && other.millis < b.millis) return true;
    return false;
}

std::optional<std::string> liveContent(const std::string& path) {
    ReadResult r = regularRead(path, kBackupFileCap);
    // A target that cannot be read is refused again by the write itself.
    return r.err ? std::nullopt : r.bytes;
}

std::string pathOf(const std::string& root, const std::string& name) {
    return restorePath(root, name);
}

}  // namespace

std::string restorePath(const std::string& root, const std::string& name) {
    std::string path = root;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        path = joinPath(path, name.substr(start, end - start));
        start = end + 1;
    }
    return path;
}

std::string restoreToolName(RestoreTool tool) {
    switch (tool) {
        case RestoreTool::codex:
            return "Codex";
        case RestoreTool::claudeCode:
            return "Claude Code";
        case RestoreTool::claudeDesktop:
            return "Claude Desktop";
    }
    return {};
}

std::string shownTime(const LocalTime& t) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%d月%d日 %02d:%02d", t.month, t.day, t.hour, t.minute);
    return buffer;
}

RestoreHistory readRestoreHistory(const RestoreFolders& folders) {
    RestoreHistory h;
    h.folders = folders;
    for (RestoreTool tool : kRestoreTools) {
        const std::optional<std::string>& root = folders.of(tool);
        if (!root) continue;
        Result<std::vector<BackupFolder>> scanned = scanBackups(tool, *root, folders.offsetMinutes);
        if (scanned.err) {
            BackupFolder broken;
            broken.tool = tool;
            broken.stamp = kBackupFolder;
            broken.damage = kScanDamage;
            h.backups[tool].push_back(std::move(broken));
            continue;
        }
        h.backups[tool] = std::move(scanned.value);
    }
    if (folders.profile) {
        Result<std::vector<RuntimeRecord>> records = scanRuntimeRecords(*folders.profile);
        if (records.err) {
            RuntimeRecord broken;
            broken.name = "runtime-switch";
            broken.damage = kScanDamage;
            h.runtime.push_back(std::move(broken));
        } else {
            h.runtime = std::move(records.value);
        }
    }
    return h;
}

RestorePlan planUndo(const RestoreHistory& history, const std::vector<Profile>& catalogue) {
    RestorePlan plan;
    plan.operation = "restore-undo";
    const BackupFolder* newest = nullptr;
    const RuntimeRecord* newestRuntime = nullptr;
    Point best;
    bool found = false;
    for (const auto& [tool, list] : history.backups)
        for (const BackupFolder& b : list) {
            if (!b.damage.empty() || failedRun(b, list)) continue;
            Point p{b.millis, b.stamp};
            if (!found || best < p) {
                best = p;
                newest = &b;
                newestRuntime = nullptr;
                found = true;
            }
        }
    for (const RuntimeRecord& r : history.runtime) {
        if (!r.damage.empty()) continue;
        Point p{r.utcMillis, r.name};
        if (!found || best < p) {
            best = p;
            newest = nullptr;
            newestRuntime = &r;
            found = true;
        }
    }
    // Damaged backups newer than the change undone would have come first.
    for (const auto& [tool, list] : history.backups)
        for (const BackupFolder& b : list)
            if (!b.damage.empty() && (!found || best < Point{b.millis, b.stamp}))
                plan.skipped.push_back(skippedText(restoreToolName(tool), b.stamp, b.damage));
    for (const RuntimeRecord& r : history.runtime)
        if (!r.damage.empty() && (!found || best < Point{r.utcMillis, r.name}))
            plan.skipped.push_back(skippedText("CODEX_CLI_PATH", r.name, r.damage));
    if (!found) return plan;

    if (newestRuntime) {
        plan.runtime = RuntimeRestore{newestRuntime->bytes, newestRuntime->value};
        plan.runtimeFrom = newestRuntime->local;
        plan.change = "Codex：App 重定向到 CLI（" + shownTime(newestRuntime->local) + "）";
        return plan;
    }
    const BackupFolder& b = *newest;
    ToolRestore t;
    t.tool = b.tool;
    t.root = *history.folders.of(b.tool);
    t.from = b.local;
    if (b.record) {
        for (const ChangedFile& f : b.record->files) {
            t.desired[f.name] = f.existed ? std::optional<std::string>(b.files.at(f.name)) : std::nullopt;
            std::optional<std::string> live = liveContent(pathOf(t.root, f.name));
            const bool asWritten =
                f.sha256 ? live && hexLower(sha256(*live)) == *f.sha256 : !live.has_value();
            if (!asWritten) t.conflicts.push_back(f.name);
            t.live[f.name] = std::move(live);
        }
    } else {
        // What an earlier version left: only the files it holds say anything.
        for (const auto& [name, bytes] : b.files) {
            t.desired[name] = bytes;
            t.live[name] = liveContent(pathOf(t.root, name));
        }
    }
    plan.change =
        restoreToolName(b.tool) + "：" + whatChanged(b, catalogue) + "（" + shownTime(b.local) + "）";
    plan.tools.push_back(std::move(t));
    return plan;
}

RestorePlan planOriginal(const RestoreHistory& history) {
    RestorePlan plan;
    plan.operation = "restore-original";
    for (const auto& [tool, list] : history.backups) {
        ToolRestore t;
        t.tool = tool;
        t.root = *history.folders.of(tool);
        bool first = true;
        std::map<std::string, bool> known;
        for (const BackupFolder& b : list) {
            if (!b.damage.empty()) {
                plan.skipped.push_back(skippedText(restoreToolName(tool), b.stamp, b.damage));
                continue;
            }
            auto take = [&](const std::string& name, std::optional<std::string> bytes) {
                if (known.count(name)) return;
                known[name] = true;
                t.desired[name] = std::move(bytes);
                if (first) {
                    t.from = b.local;
                    first = false;
                }
            };
            if (b.record) {
                for (const ChangedFile& f : b.record->files)
                    take(f.name, f.existed ? std::optional<std::string>(b.files.at(f.name)) : std::nullopt);
            } else {
                for (const auto& [name, bytes] : b.files)
                    take(name, bytes);
            }
        }
        // Targets that already hold their first content need no write.
        for (auto it = t.desired.begin(); it != t.desired.end();) {
            std::optional<std::string> live = liveContent(pathOf(t.root, it->first));
            if (live == it->second) {
                it = t.desired.erase(it);
                continue;
            }
            t.live[it->first] = std::move(live);
            ++it;
        }
        if (!t.desired.empty()) plan.tools.push_back(std::move(t));
    }
    for (const RuntimeRecord& r : history.runtime) {
        if (!r.damage.empty()) {
            plan.skipped.push_back(skippedText("CODEX_CLI_PATH", r.name, r.damage));
            continue;
        }
        if (!plan.runtime) {
            plan.runtime = RuntimeRestore{r.bytes, r.value};
            plan.runtimeFrom = r.local;
        }
    }
    return plan;
}

}  // namespace kestrive
