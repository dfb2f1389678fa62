// Restore checked against a plain model: random sequences of the program's
// changes (switches, Claude Code and Claude Desktop configurations,
// account-login resets), hand edits, runs that fail at any file step (one
// fault or two, so that rollbacks fail too), lost records, clock and UTC
// offset changes, undo and the return to the first configuration, with "Yes"
// and "No" to the changed-since question. The model keeps, per action in the
// order it happened, the files it changed and what they held before and
// after; after every restore step it says what the files and the text must be.
//
// The sequences run in fixed blocks (see RestoreModelBlock); a failing one
// prints its seed, and KESTRIVE_MODEL_SEED replays it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "claude/desktop.h"
#include "codex/guarded.h"
#include "codex/switch.h"
#include "platform/paths.h"
#include "restore/plan.h"
#include "restore/run.h"
#include "support/tempdir.h"

namespace kestrive {
namespace {

namespace fs = std::filesystem;
using Content = std::optional<std::string>;
using Files = std::map<std::string, Content>;  // "<tool>/<name>" -> content

const char* const kEntries[] = {"11111111-2222-4333-8444-555555555555",
                                "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"};

// The files the sequences touch, by tool.
std::vector<std::pair<RestoreTool, std::string>> trackedFiles() {
    std::vector<std::pair<RestoreTool, std::string>> out = {
        {RestoreTool::codex, "auth.json"},
        {RestoreTool::codex, "config.toml"},
        {RestoreTool::codex, "codex-models.json"},
        {RestoreTool::claudeCode, "settings.json"},
        {RestoreTool::claudeDesktop, "claude_desktop_config.json"},
        {RestoreTool::claudeDesktop, "configLibrary/_meta.json"}};
    for (const char* e : kEntries)
        out.push_back({RestoreTool::claudeDesktop, std::string("configLibrary/") + e + ".json"});
    return out;
}

std::string key(RestoreTool tool, const std::string& name) {
    return restoreToolName(tool) + "/" + name;
}

// What an action of the program did, as the model keeps it.
struct Step {
    std::string what;
    Files before, after;  // the files whose change stands
    std::vector<std::string> folders;
    std::string stamp;  // the local time it ran at, as its folders are stamped
    // Its folders whose record was lost afterwards, their backups still there.
    std::set<std::string> lostFolders;
    bool pending = false;  // it went through, but its record could not be marked
    bool applied() const { return !before.empty(); }
    bool lost() const { return !lostFolders.empty(); }
};

// Counts the file steps of a run and fails the chosen ones.
struct Faults {
    int step = 0;
    std::set<int> failAt;
    bool fail() { return failAt.count(step++) > 0; }
    GuardedFileOps ops(const std::function<std::int64_t()>& utc, const std::function<LocalTime()>& local) {
        GuardedFileOps o;
        const Error injected = Error::code("INJECTED");
        o.read = [this, injected](const std::string& p, std::uint64_t cap) {
            return fail() ? ReadResult{std::nullopt, injected} : regularRead(p, cap);
        };
        o.matches = [this, injected](const std::string& p, std::optional<std::string_view> want) {
            return fail() ? MatchResult{false, injected} : regularMatches(p, want);
        };
        o.create = [this, injected](const std::string& p, std::string_view b) {
            return fail() ? injected : createPrivate(p, b);
        };
        o.start = [this, injected](const std::string& p, std::string_view b, PrivateWrite& w,
                                   const WrittenSink& sink) {
            return fail() ? injected : startPrivate(p, b, w, sink);
        };
        o.link = [this, injected](const std::string& p, const std::string& l, PrivateWrite& w) {
            return fail() ? injected : startLink(p, l, w);
        };
        o.finish = [this, injected](PrivateWrite& w) { return fail() ? injected : finishPrivate(w); };
        o.syncFolder = [this, injected](const std::string& p) { return fail() ? injected : syncFolder(p); };
        o.remove = [this, injected](const std::string& p) { return fail() ? injected : removeFile(p); };
        o.replace = [this, injected](const std::string& a, const std::string& b) {
            return fail() ? injected : atomicReplace(a, b);
        };
        o.move = [this, injected](const std::string& a, const std::string& b) {
            return fail() ? injected : moveNew(a, b);
        };
        o.utcNow = utc;
        o.localNow = local;
        return o;
    }
};

// The folder the sequences run in: tmpfs where there is one.
std::string scratchParent() {
#ifdef _WIN32
    return {};
#else
    std::error_code ec;
    if (fs::is_directory("/dev/shm", ec)) return "/dev/shm";
    return {};
#endif
}

int processId() {
#ifdef _WIN32
    return 0;  // never used: no tmpfs there
#else
    return static_cast<int>(::getpid());
#endif
}

struct Sequence {
    std::uint64_t seed;
    std::mt19937_64 rng;
    std::string base, codex, claude, desktop, home, counter;
    test::TempDir fallback;
    std::unique_ptr<test::ScopedEnv> codexHome;
    std::int64_t utc = 1765700000000;  // 2025-12-14
    int offset = 480;
    std::vector<Step> steps;
    std::vector<Content> held;  // every content an action of the program replaced
    // Files of a pending record edited by hand while they held what it wrote:
    // nothing tells whether that run wrote them, so neither answer is checked.
    std::set<std::string> ambiguous;
    // Files of a part whose record was lost with nothing else left in its
    // folder: that part is as if it never ran, and what it held first is unknown.
    std::set<std::string> vanished;
    std::ostringstream log;

    explicit Sequence(std::uint64_t s, bool onDisk) : seed(s), rng(s) {
        const std::string parent = onDisk ? std::string() : scratchParent();
        base = parent.empty() ? fallback.path : parent + "/kestrive-model-" + std::to_string(processId());
        fs::remove_all(base);
        codex = joinPath(base, "codex");
        claude = joinPath(base, "claude");
        desktop = joinPath(base, "desktop");
        home = joinPath(base, "home");
        counter = joinPath(base, "change-sequence");
        for (const std::string& f : {codex, claude, desktop, home, joinPath(desktop, "configLibrary")})
            EXPECT_FALSE(checkedDirectory(f));
        codexHome = std::make_unique<test::ScopedEnv>("CODEX_HOME", codex);
    }
    ~Sequence() {
        codexHome.reset();
        if (base != fallback.path) fs::remove_all(base);
    }

    int pick(int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); }
    bool chance(int percent) { return pick(100) < percent; }

    std::string root(RestoreTool t) const {
        return t == RestoreTool::codex ? codex : t == RestoreTool::claudeCode ? claude : desktop;
    }
    Files live() const {
        Files out;
        for (const auto& [tool, name] : trackedFiles()) {
            ReadResult r = regularRead(restorePath(root(tool), name), kBackupFileCap);
            out[key(tool, name)] = r.err ? Content("<unreadable>") : r.bytes;
        }
        return out;
    }
    std::set<std::string> folders() const {
        std::set<std::string> out;
        for (RestoreTool t : kRestoreTools) {
            const std::string b = joinPath(root(t), kBackupFolder);
            if (test::exists(b))
                for (const std::string& n : test::listDir(b))
                    out.insert(joinPath(b, n));
        }
        return out;
    }
    RestoreFolders restoreFolders() const { return {codex, claude, desktop, home, offset, std::nullopt}; }

    LocalTime local() const { return localFromUtc(utc / 1000, offset); }
    std::string content() { return "v" + std::to_string(rng() % 100000); }

    Faults faults() {
        Faults f;
        if (chance(30)) {
            int first = pick(40);
            f.failAt.insert(first);
            if (chance(50)) f.failAt.insert(first + 1 + pick(12));  // the rollback's turn
        }
        return f;
    }
    ChangeNote begin(const std::string& op, const std::string& detail = "") {
        return beginActionWith(op, detail, utc, counter);
    }

    // Runs one change of the program and keeps what stands of it in the model.
    void act(const std::string& what, const std::function<void(Faults&, GuardedFileOps&)>& run) {
        Files before = live();
        std::set<std::string> old = folders();
        Faults f = faults();
        GuardedFileOps ops = f.ops([this] { return utc; }, [this] { return local(); });
        run(f, ops);
        Files after = live();
        Step s;
        s.what = what;
        s.stamp = backupStamp(local());
        for (const auto& [k, v] : before)
            if (after.at(k) != v) {
                s.before[k] = v;
                s.after[k] = after.at(k);
                if (v) held.push_back(v);
            }
        for (const std::string& folder : folders())
            if (!old.count(folder)) {
                s.folders.push_back(folder);
                if (fullyWrittenButPending(folder)) s.pending = true;
            }
        log << what << (f.failAt.empty() ? "" : " (faults)") << (s.applied() ? "" : " [nothing stands]")
            << "\n";
        // A lock left by a failed removal is cleared, as the customer is told to.
        for (RestoreTool t : kRestoreTools)
            (void)removeFile(joinPath(root(t), kConfigLockFile));
        steps.push_back(std::move(s));
    }

    // A record left pending although every file it names shows what the run
    // wrote: the run went through and only marking it failed. Any other
    // pending record is a writer's fault (a failed rollback names the files it
    // left changed), so the model allows nothing for it.
    bool fullyWrittenButPending(const std::string& folder) const {
        const std::string record = joinPath(folder, kChangeRecordFile);
        if (!test::exists(record)) return false;
        Result<ChangeRecord> r = decodeChangeRecord(test::readFile(record));
        if (r.err || r.value.outcome != ChangeOutcome::pending) return false;
        for (RestoreTool t : kRestoreTools) {
            if (folder.rfind(joinPath(root(t), kBackupFolder), 0) != 0) continue;
            for (const ChangedFile& f : r.value.files) {
                ReadResult now = regularRead(restorePath(root(t), f.name), kBackupFileCap);
                if (now.err) return false;
                std::optional<std::string> digest;
                if (now.bytes) digest = changeDigest(r.value.schema, *now.bytes);
                if (digest != f.digest) return false;
            }
            return true;
        }
        return false;
    }

    void switchCodex() {
        DesiredFiles want;
        for (const char* name : {"auth.json", "config.toml", "codex-models.json"}) {
            int r = pick(10);
            if (r < 7) want[name] = content();
            if (r == 7) want[name] = std::nullopt;
        }
        if (want.empty()) want["config.toml"] = content();
        act("switch", [&](Faults&, GuardedFileOps& ops) {
            (void)applyConfigurationDesired(codex, want, std::nullopt, ops, begin("switch", "relay"));
        });
    }
    void configureClaudeCode() {
        const std::string bytes = content();
        act("configure Claude Code", [&](Faults&, GuardedFileOps& ops) {
            (void)applyConfigurationWith(claude, {{"settings.json", bytes}}, std::nullopt, ops,
                                         begin("configure"));
        });
    }
    void configureDesktop() {
        DesktopContents contents = {
            {restorePath(desktop, std::string("configLibrary/") + kEntries[pick(2)] + ".json"), content()},
            {restorePath(desktop, "claude_desktop_config.json"), content()},
            {restorePath(desktop, "configLibrary/_meta.json"), content()}};
        act("configure Claude Desktop", [&](Faults&, GuardedFileOps& ops) {
            (void)writeDesktopChangesWith(desktop, contents, {}, ops, begin("configure"));
        });
    }
    void resetLogin() {
        act("account-login reset", [&](Faults&, GuardedFileOps& ops) {
            (void)resetCodexLoginWith(ops, {}, nullptr, begin("account-login"));
        });
    }
    void handEdit() {
        const auto files = trackedFiles();
        const auto& [tool, name] = files[static_cast<std::size_t>(pick(static_cast<int>(files.size())))];
        const std::string path = restorePath(root(tool), name);
        const std::string k = key(tool, name);
        for (std::size_t i = steps.size(); i-- > 0;)
            if (steps[i].after.count(k)) {
                if (steps[i].pending && live().at(k) == steps[i].after.at(k)) ambiguous.insert(k);
                break;
            }
        if (chance(20)) {
            (void)removeFile(path);
        } else {
            (void)removeFile(path);
            test::writeFile(path, "hand-" + content());
        }
        log << "hand edit " << key(tool, name) << "\n";
    }
    RestoreTool toolOf(const std::string& folder) const {
        for (RestoreTool t : kRestoreTools)
            if (folder.rfind(joinPath(root(t), kBackupFolder), 0) == 0) return t;
        ADD_FAILURE() << "not a backup folder: " << folder;
        return RestoreTool::codex;
    }
    // The reader leaves out a folder without files (empty subfolders aside).
    static bool holdsFiles(const std::string& folder) {
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(folder, ec))
            if (e.is_regular_file()) return true;
        return false;
    }
    void forget(std::size_t i, RestoreTool tool) {
        Step& s = steps[i];
        const std::string prefix = restoreToolName(tool) + "/";
        for (auto it = s.before.begin(); it != s.before.end();) {
            if (it->first.rfind(prefix, 0) == 0) {
                vanished.insert(it->first);
                // Like a hand edit, it changed a file of a pending record unseen.
                for (std::size_t j = i; j-- > 0;)
                    if (steps[j].after.count(it->first)) {
                        if (steps[j].pending && steps[j].after.at(it->first) == it->second)
                            ambiguous.insert(it->first);
                        break;
                    }
                s.after.erase(it->first);
                it = s.before.erase(it);
            } else {
                ++it;
            }
        }
    }
    void loseRecord() {
        // The last change's record, or an older one.
        for (std::size_t i = steps.size(); i-- > 0;) {
            if (!chance(60) && i > 0) continue;
            for (const std::string& folder : steps[i].folders) {
                const std::string record = joinPath(folder, kChangeRecordFile);
                if (!test::exists(record)) continue;
                if (chance(50))
                    EXPECT_FALSE(removeFile(record));
                else
                    test::writeFile(record + ".x", "{\"schemaVersion\": 2"),
                        fs::rename(record + ".x", record);
                if (!holdsFiles(folder)) {
                    // Nothing left of that part to tell that it ran (a damaged record
                    // removed later is such a loss too): the model forgets it.
                    steps[i].lostFolders.erase(folder);
                    forget(i, toolOf(folder));
                } else {
                    steps[i].lostFolders.insert(folder);
                }
                log << "lost record of step " << i << " (" << steps[i].what << ") in " << folder << "\n";
                return;
            }
        }
    }
    void moveClock() {
        int r = pick(10);
        if (r < 6) utc += 1000 + static_cast<std::int64_t>(rng() % (3LL * 86400000));
        if (r == 6) offset = (pick(27) - 12) * 60;  // a trip or a daylight-saving change
        if (r == 7) utc += 40LL * 86400000;         // the clock runs ahead...
        if (r == 8) utc -= 39LL * 86400000;         // ...and is set right
        if (r == 9) utc += 1;
        log << "clock " << utcText(utc) << " offset " << offset << "\n";
    }

    RestoreOps restoreOps(GuardedFileOps files) {
        RestoreOps o;
        o.codex.restart = [] { return Error(); };
        o.codex.notInstalled = [](const Error&) { return false; };
        o.stopVSCode = o.restartVSCode = o.restartDesktop = [] { return Error(); };
        o.notInstalled = [](const Error&) { return false; };
        o.runtime = [](const RuntimeRestore&, const ChangeNote&) { return Error(); };
        o.save = [](const State&) { return Error(); };
        o.files = std::move(files);
        o.begin = [this](const std::string& op) { return begin(op); };
        return o;
    }

    static bool claimsSuccess(const std::string& text) {
        if (text.rfind("已撤销：", 0) != 0 && text.rfind("已恢复首次使用前的配置：", 0) != 0) return false;
        for (const char* problem : {"未能还原", "未完成", "未还原", "被占用", "发生变化"})
            if (text.find(problem) != std::string::npos) return false;
        return true;
    }

    // Whether a folder of the action still holds its record (a run stopped
    // before writing one leaves an empty folder, which places nothing).
    static bool holdsRecord(const Step& s) {
        for (const std::string& folder : s.folders)
            if (test::exists(joinPath(folder, kChangeRecordFile))) return true;
        return false;
    }

    // The last applied action, and whether a lost record may stand after it.
    // Lost records are placed by their folders' stamps (local time), and a
    // folder without a record and with no recorded change of this version
    // stamped before it is taken for an earlier version's: where the clock
    // went back, or no such record is left, undo may take either way, and
    // the check is left out (a known limit).
    void undo() {
        const bool yes = chance(70);
        std::size_t last = steps.size();
        for (std::size_t i = steps.size(); i-- > 0;)
            if (steps[i].applied() && !steps[i].lost()) {
                last = i;
                break;
            }
        bool lostAfter = false, unsure = false;
        for (std::size_t i = last == steps.size() ? 0 : last + 1; i < steps.size(); ++i) {
            if (!steps[i].lost()) continue;
            lostAfter = true;
            bool placed = false;
            for (std::size_t j = 0; j < steps.size(); ++j)
                if (j != i && !steps[j].lost() && holdsRecord(steps[j]) && steps[j].stamp <= steps[i].stamp)
                    placed = true;
            if (!placed || (last != steps.size() && steps[i].stamp < steps[last].stamp)) unsure = true;
        }
        for (std::size_t i = 0; i < last && last != steps.size(); ++i)
            if (steps[i].lost() && steps[i].stamp >= steps[last].stamp) unsure = true;
        RestorePlan plan = planUndo(readRestoreHistory(restoreFolders()), {});
        log << "undo: " << (plan.blocked.empty() ? plan.change : plan.blocked) << "\n";
        for (const ToolRestore& t : plan.tools)
            for (const auto& [name, bytes] : t.desired)
                log << "  " << key(t.tool, name) << " <- " << bytes.value_or("(none)") << "\n";
        if (last != steps.size() && steps[last].pending)
            for (const auto& [k, v] : steps[last].after)
                if (ambiguous.count(k)) unsure = true;
        if (unsure) {
            log << "  (a lost record the stamps cannot place, or a pending one's file edited: not checked)\n";
            return;
        }
        if (lostAfter) {
            EXPECT_FALSE(plan.blocked.empty()) << "the last change's record is lost; undo must say so";
            EXPECT_TRUE(plan.empty());
            return;
        }
        EXPECT_TRUE(plan.blocked.empty()) << plan.blocked;
        if (last == steps.size()) {
            EXPECT_TRUE(plan.empty()) << plan.change;
            return;
        }
        const Step& target = steps[last];
        Files now = live();
        bool changedSince = false;
        for (const auto& [k, v] : target.after)
            if (now.at(k) != v) changedSince = true;
        EXPECT_EQ(plan.conflicted(), changedSince) << plan.change;
        if (plan.conflicted() && !yes) {
            log << "  answered No\n";
            EXPECT_EQ(live(), now);
            return;
        }
        Files want = now;
        for (const auto& [k, v] : target.before)
            want[k] = v;
        restore(plan, want, "undo of step " + std::to_string(last) + " (" + target.what + ")");
    }

    void original() {
        const bool yes = chance(70);
        // Each file's state before its first applied change; files a lost record may hide are left out.
        Files want = live(), first;
        std::set<std::string> unsure = ambiguous;
        unsure.insert(vanished.begin(), vanished.end());
        for (const Step& s : steps) {
            for (const auto& [k, v] : s.before) {
                if (s.lost()) unsure.insert(k);
                if (!first.count(k)) first[k] = v;
            }
            if (s.lost())
                for (const auto& [tool, name] : trackedFiles())
                    unsure.insert(key(tool, name));  // its files are unknown once its record is gone
        }
        for (const auto& [k, v] : first)
            want[k] = v;
        RestorePlan plan = planOriginal(readRestoreHistory(restoreFolders()));
        log << "original" << (plan.empty() ? " (nothing)" : "") << ", not checked:";
        for (const std::string& k : unsure)
            log << " " << k;
        log << "\n";
        Files now = live();
        if (plan.empty()) {
            for (const auto& [k, v] : want)
                if (!unsure.count(k)) {
                    EXPECT_EQ(now.at(k), v) << k << ": nothing offered although it differs";
                }
            return;
        }
        if (plan.conflicted() && !yes) return;
        restore(plan, want, "original", unsure);
    }

    void restore(const RestorePlan& plan, const Files& want, const std::string& what,
                 const std::set<std::string>& unsure = {}) {
        std::string text;
        act(what, [&](Faults&, GuardedFileOps& ops) {
            text = runRestore(plan, State{}, {}, restoreOps(ops)).text;
        });
        log << "  -> " << text << "\n";
        const Files now = live();
        if (!claimsSuccess(text)) return;
        for (const auto& [k, v] : want)
            if (!unsure.count(k)) {
                EXPECT_EQ(now.at(k), v) << k << " after " << what << ": " << text;
            }
    }

    // Every content a file held when an action started is still in a live file or a backup.
    void nothingLost() {
        std::multiset<std::string> found;
        for (const auto& [k, v] : live())
            if (v) found.insert(*v);
        for (const std::string& folder : folders()) {
            std::error_code ec;
            for (const auto& e : fs::recursive_directory_iterator(folder, ec))
                if (e.is_regular_file()) found.insert(test::readFile(e.path().string()));
        }
        for (const Content& c : held)
            EXPECT_TRUE(found.count(*c)) << "lost: " << *c;
    }

    void run(int length) {
        for (int i = 0; i < length && !::testing::Test::HasFailure(); ++i) {
            switch (pick(20)) {
                case 0:
                case 1:
                case 2:
                    switchCodex();
                    break;
                case 3:
                case 4:
                    configureClaudeCode();
                    break;
                case 5:
                case 6:
                    configureDesktop();
                    break;
                case 7:
                    resetLogin();
                    break;
                case 8:
                case 9:
                    handEdit();
                    break;
                case 10:
                    loseRecord();
                    break;
                case 11:
                case 12:
                    moveClock();
                    break;
                case 13:
                case 14:
                case 15:
                case 16:
                    undo();
                    break;
                default:
                    original();
                    break;
            }
            utc += 1000 + pick(5000);
        }
        nothingLost();
    }
};

std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

void runSeed(std::uint64_t seed, bool onDisk) {
    Sequence s(seed, onDisk);
    s.run(18);
    if (::testing::Test::HasFailure() && std::getenv("KESTRIVE_MODEL_DUMP")) {
        for (const std::string& f : s.folders()) {
            s.log << f << ":";
            for (const std::string& n : test::listDir(f))
                s.log << " " << n
                      << (n == kChangeRecordFile ? "\n" + test::readFile(joinPath(f, n))
                                                 : "=" + test::readFile(joinPath(f, n)));
            s.log << "\n";
        }
    }
    if (::testing::Test::HasFailure())
        ADD_FAILURE() << "seed " << seed << " (KESTRIVE_MODEL_SEED=" << seed << ")\n" << s.log.str();
}

// Sequences that found faults: a pending record's file taken as undone
// although it was never handled (5023), a handled file left as it was taken
// for a change (107), a lost record of a run that left nothing else (23), a
// run whose record could not be marked and a hand edit of its file (595), a
// damaged record removed later (2284120799), a backup written before its
// record and a failed mark, which left the folder taken as damaged (3374).
TEST(RestoreModel, FoundSequences) {
    for (std::uint64_t found : {23ull, 107ull, 595ull, 3374ull, 5023ull, 2284120799ull})
        runSeed(found, false);
}

// The unit tier runs fixed blocks of sequences, so that a run is repeatable
// and ctest spreads the blocks over the cores; the real disk's share is
// smaller under Windows, where there is no tmpfs and every sequence is slow.
#ifdef _WIN32
constexpr int kBlocks = 1;
constexpr std::uint64_t kBlockRuns = 40;
#else
constexpr int kBlocks = 12;
constexpr std::uint64_t kBlockRuns = 250;
#endif

class RestoreModelBlock : public ::testing::TestWithParam<int> {};

// KESTRIVE_MODEL_START and KESTRIVE_MODEL_RUNS move the blocks and size them
// (the fuzz tier explores further); KESTRIVE_MODEL_SEED replays one sequence.
TEST_P(RestoreModelBlock, RandomSequencesAgreeWithTheModel) {
    if (std::uint64_t one = envNumber("KESTRIVE_MODEL_SEED", 0)) {
        if (GetParam() == 0) runSeed(one, false);
        return;
    }
    const std::uint64_t runs = envNumber("KESTRIVE_MODEL_RUNS", kBlockRuns);
    const std::uint64_t start =
        envNumber("KESTRIVE_MODEL_START", 1) + static_cast<std::uint64_t>(GetParam()) * runs;
    for (std::uint64_t i = 0; i < runs && !HasFailure(); ++i)
        runSeed(start + i, i % 10 == 9);  // one in ten on the real disk
}
INSTANTIATE_TEST_SUITE_P(Seeds, RestoreModelBlock, ::testing::Range(0, kBlocks));

}  // namespace
}  // namespace kestrive
