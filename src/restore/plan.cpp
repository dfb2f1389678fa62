#include "restore/plan.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "codex/guarded.h"
#include "platform/paths.h"

namespace kestrive {
namespace {

constexpr char kScanDamage[] = "备份文件夹无法读取";
constexpr char kNoRecordDamage[] = "缺少变更记录";

std::string familyName(const std::vector<Profile>& catalogue, const std::string& id) {
    for (const Profile& p : catalogue)
        if (p.ID == id) return p.ID == "default" ? std::string("ChatGPT") : p.Label;
    return id;
}

std::string skippedText(const std::string& where, const std::string& stamp, const std::string& damage) {
    return where + " 备份 " + stamp + "：" + damage;
}

std::optional<std::string> liveContent(const std::string& path) {
    ReadResult r = regularRead(path, kBackupFileCap);
    // A target that cannot be read is refused again by the write itself.
    return r.err ? std::nullopt : r.bytes;
}

// "YYYYMMDD-hhmmss" of a folder or runtime-record name: the local time it was made.
std::string stampOf(const std::string& name) {
    return name.substr(0, 15);
}

// One folder or runtime record of an action, and what of it took effect.
struct Part {
    const BackupFolder* folder = nullptr;
    const RuntimeRecord* runtime = nullptr;
    std::vector<std::string> applied;  // the folder's files whose change stands
    bool stands() const { return runtime || !applied.empty(); }
};

struct Action {
    ChangeOrder order;
    std::vector<Part> parts;
    bool stands() const {
        for (const Part& p : parts)
            if (p.stands()) return true;
        return false;
    }
};

struct Damaged {
    std::string text;   // as skippedText gives it
    std::string stamp;  // where it stands among the folders; empty: anywhere
};

// Every change the backups know, grouped into the customer's actions.
struct Timeline {
    std::map<std::string, Action> actions;
    std::vector<Damaged> damaged;
};

std::optional<std::string> digestOf(const ChangeRecord& r, const std::optional<std::string>& bytes) {
    return bytes ? std::optional<std::string>(changeDigest(r.schema, *bytes)) : std::nullopt;
}

// What a recorded file held before the change.
std::optional<std::string> beforeOf(const BackupFolder& b, const ChangedFile& f) {
    return f.existed ? std::optional<std::string>(b.files.at(f.name)) : std::nullopt;
}

// Whether a record's file was changed: what it wrote differs from what was
// there (a file handled and left as it was is no change), and, for a pending
// record, the next state the file is known in (the next backup of it, else
// the live file) shows what was written.
bool changed(const RestoreHistory& h, const std::vector<BackupFolder>& list, std::size_t at,
             const ChangedFile& f) {
    const BackupFolder& b = list[at];
    const ChangeRecord& r = *b.record;
    if (r.outcome == ChangeOutcome::rolledBack) return false;
    // Without its backup a file of a stopped run was never touched: backups are
    // on disk before the first replace, and a file moved aside is its own.
    if (f.existed && !b.files.count(f.name)) return false;
    if (digestOf(r, beforeOf(b, f)) == f.digest) return false;
    if (r.outcome == ChangeOutcome::applied) return true;
    std::optional<std::optional<std::string>> next;
    for (std::size_t j = at + 1; j < list.size() && !next; ++j) {
        const BackupFolder& later = list[j];
        if (!later.damage.empty()) continue;
        auto held = later.files.find(f.name);
        if (held != later.files.end()) {
            next = held->second;
        } else if (later.record) {
            for (const ChangedFile& g : later.record->files)
                if (g.name == f.name && !g.existed) next = std::optional<std::string>();
        }
    }
    if (!next) next = liveContent(restorePath(*h.folders.of(b.tool), f.name));
    return digestOf(r, *next) == f.digest;
}

Timeline timeline(const RestoreHistory& h) {
    Timeline t;
    // The first folders written by this version (any tool) and by any recorded
    // one (per tool): a folder without a record after them is no earlier
    // version's. Stamps are local time; near enough for telling versions apart.
    std::string firstNew;
    std::map<RestoreTool, std::string> firstRecorded;
    for (const auto& [tool, list] : h.backups)
        for (const BackupFolder& b : list) {
            if (!b.damage.empty() || !b.record) continue;
            const std::string stamp = stampOf(b.stamp);
            std::string& recorded = firstRecorded[tool];
            if (recorded.empty() || stamp < recorded) recorded = stamp;
            if (b.record->schema != 1 && (firstNew.empty() || stamp < firstNew)) firstNew = stamp;
        }
    for (const auto& [tool, list] : h.backups) {
        const std::string where = restoreToolName(tool);
        for (std::size_t i = 0; i < list.size(); ++i) {
            const BackupFolder& b = list[i];
            if (b.damage == kScanDamage) {
                t.damaged.push_back({skippedText(where, b.stamp, b.damage), ""});
                continue;
            }
            if (!b.damage.empty()) {
                t.damaged.push_back({skippedText(where, b.stamp, b.damage), stampOf(b.stamp)});
                continue;
            }
            Part part{&b, nullptr, {}};
            std::string id = "folder:" + b.path;
            if (!b.record) {
                const std::string stamp = stampOf(b.stamp);
                // This version writes the record before anything else.
                if (!firstNew.empty() && firstNew <= stamp) {
                    t.damaged.push_back({skippedText(where, b.stamp, kNoRecordDamage), stamp});
                    continue;
                }
                // An earlier version's run that failed, after its recorded changes.
                const std::string& recorded = firstRecorded[tool];
                if (!recorded.empty() && recorded <= stamp) continue;
                for (const auto& [name, bytes] : b.files)
                    part.applied.push_back(name);
            } else {
                if (!b.record->note.actionId.empty()) id = b.record->note.actionId;
                for (const ChangedFile& f : b.record->files)
                    if (changed(h, list, i, f)) part.applied.push_back(f.name);
            }
            Action& a = t.actions[id];
            a.order = std::max(a.order, changeOrder(b));
            a.parts.push_back(std::move(part));
        }
    }
    for (const RuntimeRecord& r : h.runtime) {
        if (!r.damage.empty()) {
            t.damaged.push_back({skippedText("CODEX_CLI_PATH", r.name, r.damage),
                                 r.damage == kScanDamage ? "" : stampOf(r.name)});
            continue;
        }
        Action& a = t.actions[r.actionId.empty() ? "runtime:" + r.name : r.actionId];
        a.order = std::max(a.order, changeOrder(r));
        a.parts.push_back(Part{nullptr, &r, {}});
    }
    return t;
}

std::string whatChanged(const Action& a, const std::vector<Profile>& catalogue) {
    const Part& first = a.parts.front();
    if (!first.folder) return "App 重定向到 CLI";
    const BackupFolder& b = *first.folder;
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

// The tools a part belongs to, as the texts name them.
RestoreTool toolOf(const Part& p) {
    return p.folder ? p.folder->tool : RestoreTool::codex;
}

std::string toolList(const std::set<RestoreTool>& tools) {
    std::string out;
    for (RestoreTool tool : kRestoreTools)
        if (tools.count(tool)) out += (out.empty() ? "" : "、") + restoreToolName(tool);
    return out;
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
    std::uint64_t budget = kBackupTotalCap;
    for (RestoreTool tool : kRestoreTools) {
        const std::optional<std::string>& root = folders.of(tool);
        if (!root) continue;
        Result<std::vector<BackupFolder>> scanned = scanBackups(tool, *root, folders.offsetMinutes, budget);
        if (scanned.err) {
            BackupFolder broken;
            broken.tool = tool;
            broken.stamp = joinPath(*root, kBackupFolder);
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
            broken.name =
                joinPath(joinPath(joinPath(*folders.profile, ".codex"), "repair-backups"), "runtime-switch");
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
    Timeline t = timeline(history);
    const Action* newest = nullptr;
    for (const auto& [id, a] : t.actions)
        if (a.stands() && (!newest || newest->order < a.order)) newest = &a;

    // A damaged change that may be the last one (made in the same second or
    // later, by the local clock) is never passed over for the one before it.
    std::string newestStamp;
    if (newest)
        for (const Part& p : newest->parts)
            newestStamp = std::max(newestStamp, stampOf(p.folder ? p.folder->stamp : p.runtime->name));
    for (const Damaged& d : t.damaged)
        if (d.stamp.empty() || !newest || d.stamp >= newestStamp) {
            plan.blocked = "最后一次修改无法撤销：" + d.text;
            return plan;
        }
    if (!newest) return plan;

    std::set<RestoreTool> named, idle;
    LocalTime when;
    for (const Part& p : newest->parts) {
        named.insert(toolOf(p));
        if (p.runtime) {
            plan.runtime = RuntimeRestore{p.runtime->bytes, p.runtime->value};
            plan.runtimeFrom = when = p.runtime->local;
            continue;
        }
        const BackupFolder& b = *p.folder;
        when = b.local;
        if (!p.stands()) {
            // Rolled back, or stopped before any file changed; not a part that changed nothing.
            if (b.record && b.record->outcome != ChangeOutcome::applied) idle.insert(b.tool);
            continue;
        }
        ToolRestore tr;
        tr.tool = b.tool;
        tr.root = *history.folders.of(b.tool);
        tr.from = b.local;
        for (const std::string& name : p.applied) {
            std::optional<std::string> live = liveContent(restorePath(tr.root, name));
            if (b.record) {
                const ChangedFile& f = *std::find_if(b.record->files.begin(), b.record->files.end(),
                                                     [&](const ChangedFile& g) { return g.name == name; });
                tr.desired[name] = beforeOf(b, f);
                if (digestOf(*b.record, live) != f.digest) tr.conflicts.push_back(name);
            } else {
                // What an earlier version left: only the files it holds say anything.
                tr.desired[name] = b.files.at(name);
            }
            tr.live[name] = std::move(live);
        }
        plan.tools.push_back(std::move(tr));
    }
    for (RestoreTool tool : idle)
        if (std::none_of(plan.tools.begin(), plan.tools.end(),
                         [&](const ToolRestore& x) { return x.tool == tool; }))
            plan.partial += restoreToolName(tool) + " 部分当时未生效，";
    if (!plan.partial.empty()) plan.partial = "该次修改中" + plan.partial + "只撤销已生效的部分。";
    plan.change = toolList(named) + "：" + whatChanged(*newest, catalogue) + "（" + shownTime(when) + "）";
    return plan;
}

RestorePlan planOriginal(const RestoreHistory& history) {
    RestorePlan plan;
    plan.operation = "restore-original";
    Timeline t = timeline(history);
    for (const Damaged& d : t.damaged)
        plan.skipped.push_back(d.text);
    std::vector<const Action*> order;
    for (const auto& [id, a] : t.actions)
        if (a.stands()) order.push_back(&a);
    std::sort(order.begin(), order.end(),
              [](const Action* a, const Action* b) { return a->order < b->order; });

    std::map<RestoreTool, ToolRestore> tools;
    for (const Action* a : order)
        for (const Part& p : a->parts) {
            if (p.runtime) {
                if (!plan.runtime) {
                    plan.runtime = RuntimeRestore{p.runtime->bytes, p.runtime->value};
                    plan.runtimeFrom = p.runtime->local;
                }
                continue;
            }
            const BackupFolder& b = *p.folder;
            ToolRestore& tr = tools[b.tool];
            if (tr.root.empty()) {
                tr.tool = b.tool;
                tr.root = *history.folders.of(b.tool);
                tr.from = b.local;
            }
            for (const std::string& name : p.applied) {
                if (tr.desired.count(name)) continue;
                bool existed = true;
                if (b.record)
                    for (const ChangedFile& f : b.record->files)
                        if (f.name == name) existed = f.existed;
                tr.desired[name] = existed ? std::optional<std::string>(b.files.at(name)) : std::nullopt;
            }
        }
    for (auto& [tool, tr] : tools) {
        // Targets that already hold their first content need no write.
        for (auto it = tr.desired.begin(); it != tr.desired.end();) {
            std::optional<std::string> live = liveContent(restorePath(tr.root, it->first));
            if (live == it->second) {
                it = tr.desired.erase(it);
                continue;
            }
            tr.live[it->first] = std::move(live);
            ++it;
        }
        if (!tr.desired.empty()) plan.tools.push_back(std::move(tr));
    }
    // Nothing to set when the variable already holds its first value.
    if (plan.runtime && history.folders.cliPath && *history.folders.cliPath == plan.runtime->value)
        plan.runtime.reset();
    return plan;
}

}  // namespace kestrive
