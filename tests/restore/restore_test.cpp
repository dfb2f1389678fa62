// Restoring from the backups: which files an undo or a return to the first
// configuration writes, byte for byte, and what it moves aside; damaged and
// earlier-format backups; faults at every step of the write.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "claude/desktop.h"
#include "codex/guarded.h"
#include "codex/switch.h"
#include "codex/codex_fixtures.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "restore/plan.h"
#include "restore/run.h"
#include "support/tempdir.h"

namespace kestrive {
namespace {

namespace fs = std::filesystem;
using Snapshot = std::map<std::string, std::string>;
using test::writeFile;

// Fixed library entry id: configureDesktop names its entry file configLibrary/<kEntry>.json, and
// the expected snapshots name the same path, so both sides must use this constant.
const char kEntry[] = "11111111-2222-4333-8444-555555555555";

// Copies the bytes into a u8string so std::filesystem reads them as UTF-8 whatever the narrow
// locale is; every path the tests hand to std::filesystem goes through this helper.
fs::path u8(const std::string& s) {
    return fs::path(std::u8string(s.begin(), s.end()));
}

// Every file under root by relative path ("/" between parts), the backups aside.
Snapshot tree(const std::string& root) {
    // The map is keyed by relative path, so two trees compare equal exactly when they hold the
    // same names with the same contents.
    Snapshot out;
    // A root that was never made gives an empty map, the same as a root with no files in it.
    if (!fs::exists(u8(root))) return out;
    for (const auto& e : fs::recursive_directory_iterator(u8(root))) {
        auto rel = fs::relative(e.path(), u8(root)).generic_u8string();
        std::string name(rel.begin(), rel.end());
        // Any relative path that starts with "quorvel-backups" is dropped, including every file
        // below that folder. Directories are dropped too, so an empty folder never shows up in a
        // snapshot.
        if (name.rfind("quorvel-backups", 0) == 0 || e.is_directory()) continue;
        auto full = e.path().u8string();
        // Regular files are read whole. Any other entry becomes "<link>", so a link or special
        // file left where a file was still shows as a difference without its target being read.
        out[name] = e.is_regular_file() ? test::readFile(std::string(full.begin(), full.end())) : "<link>";
    }
    return out;
}

// One sandbox per test: a temp dir with four roots, CODEX_HOME pointing at the codex root for the
// World's lifetime, and lists that record the runtime calls and saved states a restore makes
// through ops().
struct World {
    test::TempDir dir;
    std::string codex = dir.file("codex"), claude = dir.file("claude"), desktop = dir.file("desktop"),
                home = dir.file("home");
    // Members are initialised in the order they are declared, so codex already holds its path when
    // the environment override is built from it.
    test::ScopedEnv codexHome{"CODEX_HOME", codex};
    std::vector<std::string> runtimeCalls;
    std::vector<State> saved;

    // Makes every root up front; checkedDirectory returns a falsy Error on success, so any failure
    // is reported here.
    World() {
        for (const std::string& f : {codex, claude, desktop, home})
            EXPECT_FALSE(checkedDirectory(f));
    }
    // Only codex and claudeCode are matched; every other tool maps to the desktop root.
    std::string root(RestoreTool t) const {
        return t == RestoreTool::codex ? codex : t == RestoreTool::claudeCode ? claude : desktop;
    }
    // Bundles the four roots with the current UTC offset; readRestoreHistory reads the backups
    // from these.
    RestoreFolders folders() const { return {codex, claude, desktop, home, localNow().offsetMinutes}; }
    // Changes made in a row get times of their own.
    static void tick() { std::this_thread::sleep_for(std::chrono::milliseconds(3)); }

    // Each switch first waits a tick so its backup folder gets a stamp of its own, then writes
    // through the expected-content writer with the change note {"switch", family}.
    void switchTo(const ConfigFiles& files, const std::string& family) {
        tick();
        ASSERT_FALSE(
            applyConfigurationExpected(codex, files, std::nullopt, atomicReplace, {"switch", family}));
    }
    void resetLogin() {
        tick();
        // Goes through the same atomicReplace as a switch, so the reset leaves a backup and record
        // that undo sees as one more change.
        ASSERT_FALSE(resetCodexLogin(removeFile, atomicReplace));
    }
    void configureClaudeCode(const std::string& bytes) {
        tick();
        // Writes only settings.json in the Claude Code root, with the note {"configure", ""}.
        ASSERT_FALSE(applyConfigurationExpected(claude, {{"settings.json", bytes}}, std::nullopt,
                                                atomicReplace, {"configure", ""}));
    }
    void configureDesktop(const std::string& app, const std::string& meta, const std::string& entry) {
        tick();
        // Three files in one change: the library entry, the app config and the library meta. All
        // three end up in the backup's record.
        DesktopContents contents = {
            {restorePath(desktop, std::string("configLibrary/") + kEntry + ".json"), entry},
            {restorePath(desktop, "claude_desktop_config.json"), app},
            {restorePath(desktop, "configLibrary/_meta.json"), meta}};
        // The library folder is made before the write so that the entry and meta paths have a
        // parent.
        ASSERT_FALSE(checkedDirectory(joinPath(desktop, "configLibrary")));
        ASSERT_FALSE(writeDesktopChangesWith(desktop, contents, {}, GuardedFileOps{}, {"configure", ""}));
    }

    // Operations for a restore in which every outside action succeeds and no tool counts as
    // missing. Runtime restores and state saves are captured in runtimeCalls and saved for the
    // tests to check.
    RestoreOps ops() {
        RestoreOps o;
        o.codex.restart = [] { return Error(); };
        o.codex.notInstalled = [](const Error&) { return false; };
        o.stopVSCode = o.restartVSCode = o.restartDesktop = [] { return Error(); };
        o.notInstalled = [](const Error&) { return false; };
        o.runtime = [this](const RuntimeRestore& r, const ChangeNote&) {
            // An unset value is logged as "<unset>", so a restore that clears the variable can be
            // told apart from one that sets it.
            runtimeCalls.push_back(r.value.value_or("<unset>"));
            return Error();
        };
        o.save = [this](const State& s) {
            saved.push_back(s);
            return Error();
        };
        return o;
    }
    JobOutcome run(const RestorePlan& plan) {
        tick();
        // Passes the default and relay profiles, so runRestore can match a restored config.toml
        // against them when it fills the state it returns.
        return runRestore(plan, State{}, {test::defaultProfile(), test::relayProfile()}, ops());
    }
    RestorePlan undo() const {
        // Reads the history again on every call, so the plan reflects the disk at that moment,
        // including backups left by earlier restores.
        return planUndo(readRestoreHistory(folders()), {test::defaultProfile(), test::relayProfile()});
    }
    // Uses the same fresh history read as undo(), but plans a return to the configuration from
    // before the first change.
    RestorePlan original() const { return planOriginal(readRestoreHistory(folders())); }

    // The files of the restore's own backup folder that the target folder lacks now.
    Snapshot movedAside(RestoreTool t) const {
        std::string base = joinPath(root(t), kBackupFolder);
        Snapshot out;
        for (const std::string& run : test::listDir(base)) {
            // The record is read with the config size cap. A missing or oversized record yields no
            // bytes; it then fails to decode and the folder is skipped.
            ReadResult record =
                regularRead(joinPath(joinPath(base, run), kChangeRecordFile), kConfigFileMaxBytes);
            Result<ChangeRecord> decoded = decodeChangeRecord(record.bytes.value_or(""));
            if (decoded.err || decoded.value.note.operation.rfind("restore-", 0) != 0) continue;
            // A file counts as moved aside when a restore's folder holds it and the live root no
            // longer does. Example: undoing a switch that created config.toml gives {config.toml:
            // the switched content}.
            Snapshot held = tree(joinPath(base, run)), now = tree(root(t));
            for (const auto& [name, bytes] : held)
                if (name != kChangeRecordFile && !now.count(name)) out[name] = bytes;
        }
        return out;
    }
};

// kS1 has a codex-models.json and kS2 has none, so switching from S1 to S2 leaves m1 in place. The
// expected snapshots below depend on that.
const ConfigFiles kS1 = {
    {"auth.json", "a1"}, {"config.toml", "model = \"claude-sonnet-4-5\"\n"}, {"codex-models.json", "m1"}};
const ConfigFiles kS2 = {{"auth.json", "a2"}, {"config.toml", "model = \"gpt-5.2\"\n"}};

TEST(Restore, HistoriesGiveTheFilesOfTheChosenPoint) {
    // One history per case, checked twice: once with undo and once with a return to the original.
    // An empty afterUndo or afterOriginal means that plan must come out empty.
    struct Case {
        const char* name;
        RestoreTool tool;
        std::function<void(World&)> history;
        std::optional<Snapshot> afterUndo;  // none: nothing to undo
        Snapshot asideUndo;
        std::optional<Snapshot> afterOriginal;  // none: nothing to restore
        Snapshot asideOriginal;
    };
    const std::string s1Config = kS1.at("config.toml"), s2Config = kS2.at("config.toml");
    // Every case starts from a fresh World, so backups from one case never leak into the next.
    const Case cases[] = {
        {"no backups",
         RestoreTool::codex,
         [](World& w) { writeFile(joinPath(w.codex, "auth.json"), "orig"); },
         std::nullopt,
         {},
         std::nullopt,
         {}},
        {"one switch",
         RestoreTool::codex,
         [](World& w) {
             // Before the switch only auth.json exists. Undo and original therefore agree:
             // auth.json goes back to orig-auth, and the two files the switch created are moved
             // aside.
             writeFile(joinPath(w.codex, "auth.json"), "orig-auth");
             w.switchTo(kS1, "claude");
         },
         Snapshot{{"auth.json", "orig-auth"}},
         {{"codex-models.json", "m1"}, {"config.toml", s1Config}},
         Snapshot{{"auth.json", "orig-auth"}},
         {{"codex-models.json", "m1"}, {"config.toml", s1Config}}},
        {"switch, switch, account-login reset",
         RestoreTool::codex,
         [](World& w) {
             // Trace: orig-config, then S1, then S2 (m1 stays), then the reset removes auth.json.
             // Undo brings back only the reset's auth.json (a2). The original gives back
             // orig-config and moves only m1 aside, because auth.json is already absent when it
             // runs.
             writeFile(joinPath(w.codex, "config.toml"), "orig-config");
             w.switchTo(kS1, "claude");
             w.switchTo(kS2, "default");
             w.resetLogin();
         },
         Snapshot{{"auth.json", "a2"}, {"codex-models.json", "m1"}, {"config.toml", s2Config}},
         {},
         Snapshot{{"config.toml", "orig-config"}},
         {{"codex-models.json", "m1"}}},
        {"Claude Code only",
         RestoreTool::claudeCode,
         [](World& w) {
             writeFile(joinPath(w.claude, "settings.json"), "orig-settings");
             w.configureClaudeCode("s1");
         },
         Snapshot{{"settings.json", "orig-settings"}},
         {},
         Snapshot{{"settings.json", "orig-settings"}},
         {}},
        {"Claude Desktop only",
         RestoreTool::claudeDesktop,
         [](World& w) {
             writeFile(joinPath(w.desktop, "claude_desktop_config.json"), "orig-app");
             w.configureDesktop("app1", "meta1", "entry1");
         },
         Snapshot{{"claude_desktop_config.json", "orig-app"}},
         {{"configLibrary/_meta.json", "meta1"},
          {std::string("configLibrary/") + kEntry + ".json", "entry1"}},
         Snapshot{{"claude_desktop_config.json", "orig-app"}},
         {{"configLibrary/_meta.json", "meta1"},
          {std::string("configLibrary/") + kEntry + ".json", "entry1"}}},
        {"a failed switch after the first",
         RestoreTool::codex,
         [](World& w) {
             // The second switch fails on config.toml and is rolled back, so the live files are
             // S1's again. Both plans must pass over that rolled-back change and undo the first
             // switch.
             writeFile(joinPath(w.codex, "config.toml"), "orig-config");
             w.switchTo(kS1, "claude");
             // A switch that failed and was undone leaves its backups and a record "rolled back".
             World::tick();
             // Replacing config.toml fails with "busy" and every other file goes through
             // atomicReplace, so auth.json is written first and then has to be rolled back.
             ReplaceFile lastFails = [](const std::string& from, const std::string& to) {
                 return baseName(to) == "config.toml" ? Error::code("busy") : atomicReplace(from, to);
             };
             ASSERT_TRUE(
                 applyConfigurationExpected(w.codex, kS2, std::nullopt, lastFails, {"switch", "default"})
                     .has("CONFIG_WRITE_FAILED"));
         },
         Snapshot{{"config.toml", "orig-config"}},
         {{"auth.json", "a1"}, {"codex-models.json", "m1"}},
         Snapshot{{"config.toml", "orig-config"}},
         {{"auth.json", "a1"}, {"codex-models.json", "m1"}}},
        {"earlier format without a record",
         RestoreTool::codex,
         [](World& w) {
             // An earlier version's folder holds the config it replaced; a
             // missing auth.json there says nothing, and an empty folder is no change.
             writeFile(joinPath(w.codex, "auth.json"), "a1");
             // Hand-made backup folders with timestamped names and no change record. Expected
             // outcome: config.toml comes back from the older folder, auth.json stays a1, and the
             // newer empty folder changes nothing.
             writeFile(joinPath(w.codex, "config.toml"), "c1");
             std::string old = joinPath(joinPath(w.codex, kBackupFolder), "20250101-120000-0123456789abcdef");
             ASSERT_FALSE(checkedDirectory(old));
             writeFile(joinPath(old, "config.toml"), "orig-config");
             ASSERT_FALSE(checkedDirectory(
                 joinPath(joinPath(w.codex, kBackupFolder), "20250102-120000-0123456789abcdef")));
         },
         Snapshot{{"auth.json", "a1"}, {"config.toml", "orig-config"}},
         {},
         Snapshot{{"auth.json", "a1"}, {"config.toml", "orig-config"}},
         {}},
    };
    // The histories here contain no damaged backups, so neither plan may list anything as skipped.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool undo : {true, false}) {
            SCOPED_TRACE(undo ? "undo" : "original");
            World w;
            c.history(w);
            // Undo takes back only the newest change; the original goes back to the state before
            // the first one.
            RestorePlan plan = undo ? w.undo() : w.original();
            const std::optional<Snapshot>& want = undo ? c.afterUndo : c.afterOriginal;
            EXPECT_TRUE(plan.skipped.empty());
            if (!want) {
                EXPECT_TRUE(plan.empty());
                continue;
            }
            // Planning must find no hand edits since the change (conflicted() false) before the
            // run.
            ASSERT_FALSE(plan.empty());
            EXPECT_FALSE(plan.conflicted());
            JobOutcome out = w.run(plan);
            EXPECT_EQ(tree(w.root(c.tool)), *want) << out.text;
            EXPECT_EQ(w.movedAside(c.tool), undo ? c.asideUndo : c.asideOriginal);
            // The roots of the other tools must stay empty, backup folders included, because
            // listDir reports every entry.
            for (RestoreTool other : kRestoreTools) {
                if (other != c.tool) {
                    EXPECT_TRUE(test::listDir(w.root(other)).empty());
                }
            }
        }
    }
}

// Two switches, then two undos. The first undo restores S1; the second takes back that undo, so
// the history has to record a restore as a change that can itself be undone.
TEST(Restore, UndoUndoesTheUndoAndNamesTheChange) {
    World w;
    w.switchTo(kS1, "claude");
    w.switchTo(kS2, "default");
    RestorePlan first = w.undo();
    // The change name is looked for inside the plan's text, not compared whole, because the text
    // also carries a time in parentheses.
    EXPECT_NE(first.change.find("Codex：切换到 ChatGPT 系列（"), std::string::npos) << first.change;
    JobOutcome out = w.run(first);
    EXPECT_EQ(out.text.rfind("已撤销：Codex：切换到 ChatGPT 系列（", 0), 0u) << out.text;
    // Every file of S1 comes back exactly, including codex-models.json, which the S2 switch had
    // left in place.
    EXPECT_EQ(tree(w.codex), Snapshot(kS1.begin(), kS1.end()));
    // The restored config names a model of the "claude" row: the state says so.
    ASSERT_TRUE(out.state);
    // The state follows the restored files: the S1 config names claude-sonnet-4-5, which the test
    // expects to map to the "claude" family through the profiles passed in run().
    EXPECT_EQ(out.state->Family, "claude");
    EXPECT_EQ(out.state->Model, "claude-sonnet-4-5");

    RestorePlan second = w.undo();
    EXPECT_NE(second.change.find("撤销上一次修改"), std::string::npos) << second.change;
    out = w.run(second);
    // Undoing the undo gives S2 plus m1, the same tree the second switch had left.
    Snapshot s2 = {{"auth.json", "a2"}, {"codex-models.json", "m1"}, {"config.toml", kS2.at("config.toml")}};
    EXPECT_EQ(tree(w.codex), s2);
    ASSERT_TRUE(out.state);
    EXPECT_EQ(out.state->Family, "default");

    // Files that name no catalogue model: the state records no family.
    writeFile(joinPath(w.codex, "config.toml"), "orig");
    // Trace: config.toml is "orig", then S1 is written, then undone. config.toml is back to
    // "orig", which matches no profile model, so Family and Model are both empty.
    w.switchTo(kS1, "claude");
    out = w.run(w.undo());
    ASSERT_TRUE(out.state);
    EXPECT_EQ(out.state->Family, "");
    EXPECT_EQ(out.state->Model, "");
}

TEST(Restore, DesktopUndoOfAnUndoRemakesItsLibraryFolder) {
    World w;
    w.configureDesktop("app1", "meta1", "entry1");
    // Only the three written files are captured; folders never appear in a snapshot.
    const Snapshot configured = tree(w.desktop);
    w.run(w.undo());
    EXPECT_TRUE(tree(w.desktop).empty());
    // Someone tidied the empty library folder away meanwhile.
    fs::remove(u8(joinPath(w.desktop, "configLibrary")));
    JobOutcome out = w.run(w.undo());
    EXPECT_EQ(tree(w.desktop), configured) << out.text;
}

// A file edited by hand after the change is listed as a conflict when the plan is made. If it
// changes again after planning, the run must leave everything as it is.
TEST(Restore, FilesChangedSinceTheChangeAreNamedAndStillGuarded) {
    World w;
    w.switchTo(kS1, "claude");
    writeFile(joinPath(w.codex, "config.toml"), "edited by hand");
    RestorePlan plan = w.undo();
    ASSERT_EQ(plan.tools.size(), 1u);
    // Only config.toml differs from what the switch wrote, so it is the only conflict.
    EXPECT_EQ(plan.tools[0].conflicts, std::vector<std::string>{"config.toml"});

    // Changed again after the plan was made (and confirmed): nothing is written.
    writeFile(joinPath(w.codex, "config.toml"), "edited again");
    Snapshot before = tree(w.codex);
    // The plan is the one made before the second edit, so the run finds contents it did not
    // expect.
    JobOutcome out = w.run(plan);
    EXPECT_EQ(tree(w.codex), before);
    EXPECT_NE(out.text.find("Codex 配置在还原期间发生变化，未还原。"), std::string::npos) << out.text;
    // No state is returned, so nothing about the family or model would be saved.
    EXPECT_FALSE(out.state);
}

TEST(Restore, DamagedBackupsAreSkippedWhole) {
    // Each case damages the newest backup in its own way. damage returns false when the system
    // cannot build that damage; the case is then collected into unmade instead of failing.
    struct Case {
        const char* name;
        std::function<bool(const std::string& folder)> damage;  // false: cannot be set up here
        const char* reason;
    };
    const Case cases[] = {
        {"a link instead of a file",
         [](const std::string& folder) {
             std::string target = joinPath(folder, "auth.json");
             std::error_code ec;
             fs::remove(u8(target), ec);
             // The record file is a handy existing target for the link. A failure is reported
             // through ec rather than an exception.
             fs::create_symlink(u8(joinPath(folder, kChangeRecordFile)), u8(target), ec);
             return !ec;
         },
         "含有链接或非普通文件"},
        {"an unreadable record",
         [](const std::string& folder) {
             // Valid JSON that the record decoder is still expected to refuse.
             writeFile(joinPath(folder, kChangeRecordFile), "{\"files\": []}");
             return true;
         },
         "变更记录无法识别"},
        {"a file the record names missing",
         [](const std::string& folder) { return fs::remove(u8(joinPath(folder, "auth.json"))); },
         "缺少记录中的文件"},
        {"a file past the cap",
         [](const std::string& folder) {
             std::error_code ec;
             // One byte over the cap is the smallest size the plan must refuse.
             fs::resize_file(u8(joinPath(folder, "auth.json")), kBackupFileCap + 1, ec);
             return !ec;
         },
         "文件过大"},
    };
    // Names of the cases that could not be built, joined with ", " for the skip message.
    std::string unmade;  // cases this system cannot set up
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        writeFile(joinPath(w.codex, "auth.json"), "orig-auth");
        w.switchTo(kS1, "claude");
        // The S2 switch's folder is found by content: it is the backup whose config.toml holds
        // S1's config, because that was the config the switch replaced.
        w.switchTo(kS2, "default");  // its folder holds a1 and the S1 config
        // Before any damage the undo finds exactly one tool to restore, so a later empty plan is
        // caused only by the damage.
        RestorePlan healthy = w.undo();
        ASSERT_EQ(healthy.tools.size(), 1u);
        std::string newest;
        for (const std::string& run : test::listDir(joinPath(w.codex, kBackupFolder))) {
            std::string folder = joinPath(joinPath(w.codex, kBackupFolder), run);
            if (test::exists(joinPath(folder, "config.toml")) &&
                test::readFile(joinPath(folder, "config.toml")) == kS1.at("config.toml"))
                newest = folder;
        }
        ASSERT_FALSE(newest.empty());
        if (!c.damage(newest)) {
            unmade += unmade.empty() ? c.name : std::string(", ") + c.name;
            continue;
        }
        // The damaged change is the last one: never passed over for the one before it.
        RestorePlan plan = w.undo();
        // A damaged newest backup blocks undo completely; the text begins with the fixed prefix
        // and contains the case's reason.
        EXPECT_TRUE(plan.empty());
        EXPECT_NE(plan.blocked.find(c.reason), std::string::npos) << plan.blocked;
        EXPECT_EQ(plan.blocked.rfind("最后一次修改无法撤销：Codex 备份 ", 0), 0u) << plan.blocked;
        // The original skips it, says so, and takes each file from before its first change.
        RestorePlan original = w.original();
        ASSERT_EQ(original.skipped.size(), 1u);
        EXPECT_NE(original.skipped[0].find(c.reason), std::string::npos) << original.skipped[0];
        JobOutcome out = w.run(original);
        // The first switch's backup still holds orig-auth, and the files it records as created are
        // removed, so only auth.json remains.
        EXPECT_EQ(tree(w.codex), (Snapshot{{"auth.json", "orig-auth"}}));
        EXPECT_NE(out.text.find("已跳过损坏的备份：Codex 备份 "), std::string::npos) << out.text;
    }
    // Wine makes no symbolic links; the Windows twin of the refusal is tested with the file helpers.
    if (!unmade.empty()) GTEST_SKIP() << "cannot be set up here: " << unmade;
}

// Entries in the backup folder that the plan does not recognise as its own are reported or
// ignored, but never followed or deleted.
TEST(Restore, ForeignEntriesInTheBackupsAreLeftAlone) {
    World w;
    w.switchTo(kS1, "claude");
    std::string base = joinPath(w.codex, kBackupFolder);
    // Not stamped folders of ours, a record naming a file outside the folder.
    ASSERT_FALSE(checkedDirectory(joinPath(base, "notes")));
    writeFile(joinPath(joinPath(base, "notes"), "config.toml"), "x");
    // A stamped name that is a file, not a folder, is reported as a link or non-regular entry.
    writeFile(joinPath(base, "20250101-120000-0123456789abcdef"), "a file, not a folder");
    std::string climbing = joinPath(base, "20250102-120000-0123456789abcdef");
    ASSERT_FALSE(checkedDirectory(climbing));
    ChangeRecord r;
    // A record entry naming "../auth.json" would reach outside its folder; the whole record is
    // reported as unreadable.
    r.files = {{"../auth.json", false, std::nullopt}};
    r.time = utcText(utcNowMillis());
    writeFile(joinPath(climbing, kChangeRecordFile), encodeChangeRecord(r));
    RestorePlan plan = w.original();
    // The two skips are listed in name order, the older stamp first.
    ASSERT_EQ(plan.skipped.size(), 2u);
    EXPECT_EQ(plan.skipped[0], "Codex 备份 20250101-120000-0123456789abcdef：含有链接或非普通文件");
    EXPECT_EQ(plan.skipped[1], "Codex 备份 20250102-120000-0123456789abcdef：变更记录无法识别");
    w.run(plan);
    // The first switch created every file, so the return to the original empties the codex root
    // but keeps the root folder itself.
    EXPECT_TRUE(tree(w.codex).empty());
    EXPECT_TRUE(test::exists(joinPath(w.dir.path, "codex")));
}

// Every call of each file step fails in turn: whatever the step, the target
// folder is as it was before the restore, or the restore is complete.
TEST(Restore, FaultAtEveryStepLeavesTheFilesAsBefore) {
    // Step numbers the nine file operations; "steps" is only their count, used as the loop bound.
    enum Step { read, start, link, finish, sync, create, replace, move, matches, steps };
    for (RestoreTool tool : {RestoreTool::codex, RestoreTool::claudeDesktop}) {
        for (int step = 0; step < steps; ++step) {
            // failAt counts up from 0. Run n fails only the nth call of one step. The loop ends
            // when a run never reaches call n, meaning every call of that step has been failed
            // once.
            for (int failAt = 0;; ++failAt) {
                SCOPED_TRACE(restoreToolName(tool) + " step " + std::to_string(step) + " call " +
                             std::to_string(failAt));
                // Each attempt builds its history again in a fresh World, because a failed restore
                // can leave backups behind.
                World w;
                if (tool == RestoreTool::codex) {
                    writeFile(joinPath(w.codex, "auth.json"), "orig-auth");
                    w.switchTo(kS1, "claude");
                    w.switchTo(kS2, "default");
                } else {
                    writeFile(joinPath(w.desktop, "claude_desktop_config.json"), "orig-app");
                    w.configureDesktop("app1", "meta1", "entry1");
                    w.configureDesktop("app2", "meta2", "entry2");
                }
                RestorePlan plan = w.original();
                Snapshot before = tree(w.root(tool));
                int calls = 0;
                bool failed = false;
                // Counts only calls of the chosen step. Example: with step = replace and failAt =
                // 2, the third replace fails and every other call goes through.
                auto fault = [&](int s) {
                    if (s != step) return false;
                    if (calls++ != failAt) return false;
                    failed = true;
                    return true;
                };
                RestoreOps ops = w.ops();
                GuardedFileOps& f = ops.files;
                // Each operation is the plain implementation wrapped around the fault check, so
                // only the chosen call differs from a normal run.
                f.read = [&](const std::string& p, std::uint64_t cap) {
                    return fault(read) ? ReadResult{std::nullopt, Error::code("EIO")} : regularRead(p, cap);
                };
                f.start = [&](const std::string& p, std::string_view b, PrivateWrite& out,
                              const WrittenSink& sink) {
                    return fault(start) ? Error::code("EIO") : startPrivate(p, b, out, sink);
                };
                f.link = [&](const std::string& p, const std::string& l, PrivateWrite& out) {
                    return fault(link) ? Error::code("EIO") : startLink(p, l, out);
                };
                f.syncFolder = [&](const std::string& p) {
                    return fault(sync) ? Error::code("EIO") : syncFolder(p);
                };
                f.finish = [&](PrivateWrite& out) {
                    return fault(finish) ? Error::code("EIO") : finishPrivate(out);
                };
                f.create = [&](const std::string& p, std::string_view b) {
                    return fault(create) ? Error::code("EIO") : createPrivate(p, b);
                };
                f.replace = [&](const std::string& a, const std::string& b) {
                    return fault(replace) ? Error::code("EIO") : replaceDeferred(a, b);
                };
                f.move = [&](const std::string& a, const std::string& b) {
                    return fault(move) ? Error::code("EIO") : moveNew(a, b);
                };
                f.matches = [&](const std::string& p, std::optional<std::string_view> want) {
                    // A failed check is reported as a mismatch, which the restore has to treat as
                    // a changed file.
                    if (fault(matches)) return MatchResult{false, {}};
                    return regularMatches(p, want);
                };
                World::tick();
                // An empty profile list: the test looks only at files and text here, not at the
                // derived state.
                JobOutcome out = runRestore(plan, State{}, {}, ops);
                if (!failed) {
                    // The step is not reached that often: the restore went through.
                    EXPECT_EQ(out.text.rfind("已恢复首次使用前的配置", 0), 0u) << out.text;
                    break;
                }
                // A record that could not be written leaves a complete change.
                const Snapshot done = tool == RestoreTool::codex
                                          ? Snapshot{{"auth.json", "orig-auth"}}
                                          : Snapshot{{"claude_desktop_config.json", "orig-app"}};
                Snapshot now = tree(w.root(tool));
                if (now != done) {
                    EXPECT_EQ(now, before) << out.text;
                }
                // Guards against a step that never stops failing, which would otherwise loop
                // forever.
                ASSERT_LT(failAt, 40);
            }
        }
    }
}

TEST(Restore, RuntimeRecordsAreCheckedAndRestoredAfterTheFiles) {
    World w;
    // The runtime-switch records live under home/.codex, not under CODEX_HOME.
    std::string folder = joinPath(joinPath(joinPath(w.home, ".codex"), "repair-backups"), "runtime-switch");
    ASSERT_FALSE(checkedDirectory(folder));
    // Writes a record with the fields the scanner reads. Extra text is pasted just before the
    // closing brace, so a case can add a member the format does not allow.
    auto record = [&](const std::string& name, const std::string& value, const std::string& created,
                      const std::string& extra = "") {
        writeFile(joinPath(folder, name),
                  "{\n    \"schemaVersion\":  1,\n    \"variable\":  \"CODEX_CLI_PATH\",\n"
                  "    \"scope\":  \"User\",\n    \"value\":  " +
                      value +
                      ",\n    \"replacement\":  \"C:\\\\new\\\\codex.exe\",\n"
                      "    \"createdAt\":  \"" +
                      created + "\"" + extra + "\n}");
    };
    const std::string guid(32, 'a');
    // A null value records that the variable was unset before the switch.
    record("20261214-100000-" + guid + ".json", "null", "2026-12-14T10:00:00.1234567+08:00");
    record("20261214-110000-" + std::string(32, 'b') + ".json", "\"C:\\\\old\\\\codex.exe\"",
           "2026-12-14T11:00:00.0000000+08:00");
    // Refused ones: another variable, an extra member, not a record name at all.
    record("20261214-120000-" + std::string(32, 'c') + ".json", "\"x\"", "2026-12-14T12:00:00+08:00",
           ",\n    \"note\": 1");
    // This record names PATH instead of CODEX_CLI_PATH. It is still listed, but as damaged.
    writeFile(
        joinPath(folder, "20261214-130000-" + std::string(32, 'd') + ".json"),
        "{\"schemaVersion\":1,\"variable\":\"PATH\",\"scope\":\"User\",\"value\":null,\"replacement\":\"x\","
        "\"createdAt\":\"2026-12-14T13:00:00+08:00\"}");
    // readme.json does not have a record name, so the scan leaves it out: four of the five files
    // are listed.
    writeFile(joinPath(folder, "readme.json"), "{}");

    Result<std::vector<RuntimeRecord>> scanned = scanRuntimeRecords(w.home);
    ASSERT_FALSE(scanned.err);
    ASSERT_EQ(scanned.value.size(), 4u);
    EXPECT_TRUE(scanned.value[0].damage.empty());
    // The null value decodes to an empty optional, not to an empty string.
    EXPECT_FALSE(scanned.value[0].value);
    EXPECT_EQ(scanned.value[1].value, "C:\\old\\codex.exe");
    EXPECT_EQ(scanned.value[2].damage, "变更记录无法识别");
    EXPECT_EQ(scanned.value[3].damage, "变更记录无法识别");

    // Damaged newer records stop the undo: the last change may be one of them.
    RestorePlan blocked = w.undo();
    EXPECT_TRUE(blocked.empty());
    EXPECT_NE(blocked.blocked.find("CODEX_CLI_PATH 备份 20261214-120000-"), std::string::npos)
        << blocked.blocked;
    // Without them, undo takes the newest usable record.
    for (char c : {'c', 'd'})
        ASSERT_FALSE(removeFile(joinPath(folder, "20261214-1" + std::string(1, c == 'c' ? '2' : '3') +
                                                     "0000-" + std::string(32, c) + ".json")));
    RestorePlan undo = w.undo();
    ASSERT_TRUE(undo.runtime);
    // With the damaged records gone, the 'b' record is the newest, so undo would put back the old
    // path it holds.
    EXPECT_EQ(undo.runtime->value, "C:\\old\\codex.exe");
    EXPECT_EQ(undo.change, "Codex：App 重定向到 CLI（12月14日 11:00）");

    // The first configuration: the oldest value, after the Codex files.
    writeFile(joinPath(w.codex, "auth.json"), "orig-auth");
    w.switchTo(kS1, "claude");
    // The original takes the oldest record ('a', null) and also includes the Codex files from the
    // switch just made.
    RestorePlan original = w.original();
    ASSERT_TRUE(original.runtime);
    EXPECT_FALSE(original.runtime->value);
    std::vector<std::string> order;
    RestoreOps ops = w.ops();
    // Checks the live files at the moment the variable is restored, then fails with exit code 1 so
    // the partial message appears.
    ops.runtime = [&](const RuntimeRestore&, const ChangeNote&) -> Error {
        order.push_back(tree(w.codex) == Snapshot{{"auth.json", "orig-auth"}} ? "variable after files"
                                                                              : "variable first");
        return exitError(1);
    };
    // Empty profiles again; this test checks only the call order and the text.
    JobOutcome out = runRestore(original, State{}, {}, ops);
    EXPECT_EQ(order, std::vector<std::string>{"variable after files"});
    // A partial result says so.
    EXPECT_NE(out.text.find("Codex 文件已还原，但 CODEX_CLI_PATH 未能还原。"), std::string::npos) << out.text;
}

// A configuration of every tool and a CODEX_CLI_PATH record, as the original's plan finds them.
struct EveryTool : World {
    // Where the runtime-switch records go, under home rather than the codex root.
    std::string runtimeFolder =
        joinPath(joinPath(joinPath(home, ".codex"), "repair-backups"), "runtime-switch");
    std::vector<std::string> calls;  // what the stand-ins were asked to do, in order
    // Starts every tool from a known first file and makes one change to each, then adds one
    // schema-1 record with a null value, so the original plan covers all three tools and the
    // variable.
    EveryTool() {
        writeFile(joinPath(codex, "auth.json"), "orig-auth");
        writeFile(joinPath(claude, "settings.json"), "orig-settings");
        writeFile(joinPath(desktop, "claude_desktop_config.json"), "orig-app");
        switchTo(kS1, "claude");
        configureClaudeCode("s1");
        configureDesktop("app1", "meta1", "entry1");
        EXPECT_FALSE(checkedDirectory(runtimeFolder));
        runtimeRecord("20250101-120000-" + std::string(32, 'a') + ".json", "", 0);
    }
    // A runtime-switch record as the script writes it; with an action, as a restore has it write.
    void runtimeRecord(const std::string& name, const std::string& actionId, std::int64_t sequence) {
        // Schema 2 adds actionId and sequence, which link a variable change to the other changes
        // of the same action. Schema-1 records carry neither.
        std::string extra =
            actionId.empty() ? std::string()
                             : ",\"actionId\":\"" + actionId + "\",\"sequence\":" + std::to_string(sequence);
        writeFile(
            joinPath(runtimeFolder, name),
            "{\"schemaVersion\":" + std::string(actionId.empty() ? "1" : "2") +
                ",\"variable\":\"CODEX_CLI_PATH\",\"scope\":\"User\",\"value\":null,"
                "\"replacement\":\"C:\\\\new\\\\codex.exe\",\"createdAt\":\"2025-01-01T12:00:00+08:00\"" +
                extra + "}");
    }
    RestoreOps recordingOps() {
        RestoreOps o = ops();
        // Each operation appends its label and returns an empty Error, so w.calls records the
        // order in which runRestore calls them.
        o.stopVSCode = [this] { return calls.push_back("stop VS Code"), Error(); };
        o.restartVSCode = [this] { return calls.push_back("start VS Code"), Error(); };
        o.restartDesktop = [this] { return calls.push_back("restart Claude Desktop"), Error(); };
        o.codex.restart = [this] { return calls.push_back("restart ChatGPT"), Error(); };
        o.runtime = [this](const RuntimeRestore&, const ChangeNote& note) {
            calls.push_back("CODEX_CLI_PATH");
            // The script leaves a record of the value it replaced, carrying the action.
            runtimeRecord("29991231-235959-" + std::string(32, 'b') + ".json", note.actionId, note.sequence);
            return Error();
        };
        return o;
    }
};

// Moves out of `folder`'s backups (a rollback putting a file back) fail, and so does `alsoFailing`.
ReplaceFile failingMoves(const std::string& folder, const std::string& alsoFailing) {
    // A move whose source lies under the folder's backup folder is the rollback putting a file
    // back; making those fail leaves the rollback incomplete.
    return [=](const std::string& from, const std::string& to) {
        if (from == alsoFailing || from.rfind(joinPath(folder, kBackupFolder), 0) == 0)
            return Error::code("busy");
        return moveNew(from, to);
    };
}

TEST(Restore, OneUndoTakesBackARestoreOfEveryTool) {
    EveryTool w;
    // Taken after the EveryTool changes; the undo of the restore must bring back exactly these
    // trees.
    const Snapshot codex = tree(w.codex), claude = tree(w.claude), desktop = tree(w.desktop);
    RestorePlan original = w.original();
    ASSERT_EQ(original.tools.size(), 3u);
    ASSERT_TRUE(original.runtime);
    JobOutcome out = runRestore(original, State{}, {}, w.recordingOps());
    EXPECT_EQ(out.text.rfind("已恢复首次使用前的配置：Codex（", 0), 0u) << out.text;
    // VS Code is stopped and started around the Claude Code write, Claude Desktop is restarted
    // after its write, and the variable is restored before ChatGPT is restarted.
    EXPECT_EQ(w.calls, (std::vector<std::string>{"stop VS Code", "start VS Code", "restart Claude Desktop",
                                                 "CODEX_CLI_PATH", "restart ChatGPT"}));
    EXPECT_EQ(tree(w.claude), (Snapshot{{"settings.json", "orig-settings"}}));

    // One undo: every tool and the variable, named as the customer did it.
    RestorePlan undo = w.undo();
    // The three tools and the variable share one action, so a single undo plan covers them all
    // under one name.
    EXPECT_NE(undo.change.find("Codex、Claude Code、Claude Desktop：恢复到首次使用前（"), std::string::npos)
        << undo.change;
    EXPECT_EQ(undo.tools.size(), 3u);
    ASSERT_TRUE(undo.runtime);
    EXPECT_EQ(undo.partial, "");
    // run() uses ops(), where the variable restore only logs, so the runtime record here is the
    // one the restore wrote.
    w.run(undo);
    EXPECT_EQ(tree(w.codex), codex);
    EXPECT_EQ(tree(w.claude), claude);
    EXPECT_EQ(tree(w.desktop), desktop);
    // The next undo takes back that undo, again whole.
    RestorePlan again = w.undo();
    // Undoing that undo again covers all three tools as one change.
    EXPECT_NE(again.change.find("Codex、Claude Code、Claude Desktop：撤销上一次修改（"), std::string::npos)
        << again.change;
    EXPECT_EQ(again.tools.size(), 3u);
}

TEST(Restore, UndoOfAPartlyAppliedRestoreTakesBackThePartThatStoodAndSaysSo) {
    EveryTool w;
    const Snapshot claude = tree(w.claude);
    RestoreOps ops = w.recordingOps();
    // The variable succeeds without writing a record, so only the file changes of this restore are
    // in its action.
    ops.runtime = [](const RuntimeRestore&, const ChangeNote&) { return Error(); };
    // Only the Claude Code settings write fails; Codex and Claude Desktop are still restored.
    ops.files.replace = [&](const std::string& from, const std::string& to) {
        return to == joinPath(w.claude, "settings.json") ? Error::code("busy") : atomicReplace(from, to);
    };
    JobOutcome out = runRestore(w.original(), State{}, {}, ops);
    EXPECT_NE(out.text.find("Claude Code 配置未能还原，原配置未修改。"), std::string::npos) << out.text;
    EXPECT_EQ(tree(w.claude), claude);

    RestorePlan undo = w.undo();
    EXPECT_NE(undo.change.find("Codex、Claude Code、Claude Desktop：恢复到首次使用前（"), std::string::npos)
        << undo.change;
    // Claude Code never took effect in that restore, so the undo covers the other two tools and
    // says which part is left out.
    EXPECT_EQ(undo.partial, "该次修改中Claude Code 部分当时未生效，只撤销已生效的部分。");
    ASSERT_EQ(undo.tools.size(), 2u);
    JobOutcome back = w.run(undo);
    // The run's result text repeats the same partial notice.
    EXPECT_NE(back.text.find(undo.partial), std::string::npos) << back.text;
    EXPECT_EQ(tree(w.claude), claude);
}

// A rollback that fails leaves a file as the run wrote it; a hand edit of it
// later must not hide that the program changed it first.
TEST(Restore, AFileAFailedRollbackLeftChangedStaysTheProgramsAfterAHandEdit) {
    // Each case writes through ops in which one forward replace fails, and then the rollback
    // replace of an earlier file fails too. That earlier file is left with the new bytes, and then
    // edited by hand.
    struct Case {
        const char* name;
        RestoreTool tool;
        std::string file;
        std::function<Error(World&, const GuardedFileOps&)> write;
        std::string failForward, failBack;  // the replaces that fail: target names
    };
    const Case cases[] = {
        {"Codex switch", RestoreTool::codex, "auth.json",
         [](World& w, const GuardedFileOps& ops) {
             // The config.toml replace fails after auth.json is written, and putting auth.json
             // back fails, so auth.json keeps kS2's "a2".
             return applyConfigurationWith(w.codex, kS2, std::nullopt, ops, {"switch", "relay"});
         },
         "config.toml", "auth.json"},
        {"Claude Desktop", RestoreTool::claudeDesktop, "claude_desktop_config.json",
         [](World& w, const GuardedFileOps& ops) {
             // Writing _meta.json fails after the app config is written, and putting the app
             // config back fails, so it keeps "app2".
             return writeDesktopChangesWith(w.desktop,
                                            {{restorePath(w.desktop, "claude_desktop_config.json"), "app2"},
                                             {restorePath(w.desktop, "configLibrary/_meta.json"), "meta2"}},
                                            {}, ops, {"configure", ""});
         },
         "_meta.json", "claude_desktop_config.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        ASSERT_FALSE(checkedDirectory(joinPath(w.desktop, "configLibrary")));
        // The files are placed by hand with no backups, so the failed write's own backup is the
        // first record of each file.
        for (const auto& [name, bytes] : kS1)
            writeFile(joinPath(w.codex, name), bytes);
        writeFile(joinPath(w.desktop, "claude_desktop_config.json"), "app1");
        writeFile(restorePath(w.desktop, "configLibrary/_meta.json"), "meta1");
        const std::string path = restorePath(w.root(c.tool), c.file);
        const std::string first = test::readFile(path);

        GuardedFileOps ops;
        ops.replace = [&](const std::string& from, const std::string& to) {
            // Replaces whose source name contains ".rollback" are treated as the rollback putting
            // a file back; every other replace is a forward write.
            const bool back = from.find(".rollback") != std::string::npos;
            if (baseName(to) == (back ? c.failBack : c.failForward)) return Error::code("busy");
            return atomicReplace(from, to);
        };
        World::tick();
        EXPECT_EQ(c.write(w, ops).text(), "CONFIG_ROLLBACK_FAILED");
        // Confirms that the failed rollback left the file with the run's bytes before the hand
        // edit.
        ASSERT_NE(test::readFile(path), first);  // left as written
        ASSERT_FALSE(removeFile(path));
        writeFile(path, "hand");

        RestorePlan original = w.original();
        bool found = false;
        // Looks for the content the original plan would write for that file; it must be the
        // content from before the failed run, not "hand".
        for (const ToolRestore& t : original.tools)
            if (t.tool == c.tool && t.desired.count(c.file)) found = t.desired.at(c.file) == first;
        EXPECT_TRUE(found) << "the first content is not what the original gives back";
        w.run(original);
        EXPECT_EQ(test::readFile(path), first);
    }
}

TEST(Restore, FailureTextsSayWhatHappenedAndNameTheRealFolders) {
    struct Case {
        const char* name;
        // set adjusts the world and the operations before a full original run. says lists texts
        // that must appear, never lists texts that must not appear, and calls, when not empty, is
        // the exact order of outside actions.
        std::function<void(EveryTool&, RestoreOps&)> set;
        std::vector<std::string> says, never;
        std::vector<std::string> calls;  // the stand-ins' calls; empty: not checked
    };
    const Case cases[] = {
        {"Codex rollback failed",
         [](EveryTool& w, RestoreOps& o) {
             // The Codex rollback cannot move files back from the backups, and the config.toml
             // move also fails. The text must name the real backup folder and say the variable was
             // not restored either.
             o.files.move = failingMoves(w.codex, joinPath(w.codex, "config.toml"));
         },
         {"Codex 配置还原未完成，请保留 ", joinPath("codex", kBackupFolder) + " 中的备份。",
          "CODEX_CLI_PATH 未还原。"},
         {"原配置未修改", "已恢复首次使用前的配置：Codex", ".codex/"},
         {"stop VS Code", "start VS Code", "restart Claude Desktop"}},
        {"Claude Desktop rollback failed",
         [](EveryTool& w, RestoreOps& o) {
             o.files.move = failingMoves(w.desktop, restorePath(w.desktop, "configLibrary/_meta.json"));
         },
         {"Claude Desktop 配置还原未完成，请保留 ", joinPath("desktop", kBackupFolder) + " 中的备份。"},
         {"原配置未修改", "Claude-3p"},
         {}},
        {"Claude Code locked, VS Code brought back",
         [](EveryTool& w, RestoreOps&) { writeFile(joinPath(w.claude, kConfigLockFile), ""); },
         {"Claude Code 配置被占用，未还原。"},
         {"Claude Code（"},
         {"stop VS Code", "start VS Code", "restart Claude Desktop", "CODEX_CLI_PATH", "restart ChatGPT"}},
        {"VS Code left closed after a failed write",
         [](EveryTool& w, RestoreOps& o) {
             writeFile(joinPath(w.claude, kConfigLockFile), "");
             // The same lock, with VS Code failing to start again; the text must tell the reader
             // to start it by hand.
             o.restartVSCode = [] { return Error::code("START"); };
         },
         {"Claude Code 配置被占用，未还原。", "请手动启动 VS Code。"},
         {},
         {}},
        {"VS Code cannot be closed",
         [](EveryTool&, RestoreOps& o) { o.stopVSCode = [] { return Error::code("STOP"); }; },
         {"无法关闭 VS Code，Claude Code 配置未还原。"},
         {"Claude Code（"},
         {}},
        {"CODEX_CLI_PATH not restored",
         [](EveryTool&, RestoreOps& o) {
             o.runtime = [](const RuntimeRestore&, const ChangeNote&) { return exitError(1); };
         },
         {"Codex 文件已还原，但 CODEX_CLI_PATH 未能还原。"},
         {"CODEX_CLI_PATH（"},
         {}},
        {"the script missing",
         [](EveryTool&, RestoreOps& o) {
             o.runtime = [](const RuntimeRestore& r, const ChangeNote& n) {
                 // The lookup returns an empty view for every name, so runRuntimeRestore has no
                 // script to run; it must return RESTORE_SCRIPT.
                 Error err = runRuntimeRestore(r, n, [](std::string_view) { return std::string_view(); });
                 EXPECT_EQ(err.text(), "RESTORE_SCRIPT");
                 return err;
             };
         },
         {"Codex 文件已还原，但 CODEX_CLI_PATH 未能还原。"},
         {},
         {}},
        {"nothing restored",
         [](EveryTool& w, RestoreOps&) {
             // All three roots are locked, so no file restore happens; the variable is then left
             // alone too, and only the VS Code stop and start are called.
             for (const std::string& root : {w.codex, w.claude, w.desktop})
                 writeFile(joinPath(root, kConfigLockFile), "");
         },
         {"还原未完成。Codex 配置被占用，未还原。", "CODEX_CLI_PATH 未还原。"},
         {"已恢复"},
         {"stop VS Code", "start VS Code"}},
        {"state not saved",
         [](EveryTool&, RestoreOps& o) { o.save = [](const State&) { return Error::code("SAVE"); }; },
         {"。 上次选择记录未保存。"},
         {},
         {}},
        {"a damaged backup skipped",
         [](EveryTool& w, RestoreOps&) {
             // A stamped folder whose record is not valid JSON sits in the Codex backups; the
             // original goes on and lists it as skipped.
             std::string damaged =
                 joinPath(joinPath(w.codex, kBackupFolder), "20240101-120000-0123456789abcdef");
             ASSERT_FALSE(checkedDirectory(damaged));
             writeFile(joinPath(damaged, kChangeRecordFile), "{");
         },
         {"已跳过损坏的备份：Codex 备份 20240101-120000-0123456789abcdef：变更记录无法识别。"},
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EveryTool w;
        RestoreOps ops = w.recordingOps();
        c.set(w, ops);
        // Passes the default profile only, so the state can be derived from any restored Codex
        // config that names its model.
        JobOutcome out = runRestore(w.original(), State{}, {test::defaultProfile()}, ops);
        for (const std::string& s : c.says)
            EXPECT_NE(out.text.find(s), std::string::npos) << s << "\n" << out.text;
        for (const std::string& s : c.never)
            EXPECT_EQ(out.text.find(s), std::string::npos) << s << "\n" << out.text;
        if (!c.calls.empty()) {
            EXPECT_EQ(w.calls, c.calls);
        }
    }
}

TEST(Restore, UnreadableBackupsAreNamedAndStopTheUndo) {
    // The backup folder itself cannot be listed: its path is named, and undo cannot tell the last change.
    EveryTool w;
    // The Claude Code backup folder is replaced by a plain file, so the plan cannot list it.
    const std::string base = joinPath(w.claude, kBackupFolder);
    fs::remove_all(u8(base));
    writeFile(base, "not a folder");
    RestorePlan undo = w.undo();
    EXPECT_TRUE(undo.empty());
    // The blocked text names the backup folder's full path, not a run stamp, because no run inside
    // it could be read.
    EXPECT_EQ(undo.blocked, "最后一次修改无法撤销：Claude Code 备份 " + base + "：备份文件夹无法读取");
    JobOutcome out = w.run(w.original());
    EXPECT_NE(out.text.find("已跳过损坏的备份：Claude Code 备份 " + base + "：备份文件夹无法读取。"),
              std::string::npos)
        << out.text;

    // A backup folder past the listing cap is taken as unreadable, whole.
    EveryTool v;
    std::string crowded;
    // Keeps the last run folder listed in the Claude Desktop backups.
    for (const std::string& run : test::listDir(joinPath(v.desktop, kBackupFolder)))
        crowded = joinPath(joinPath(v.desktop, kBackupFolder), run);
    // Adds kBackupFolderEntries files on top of those already there, so the run folder holds more
    // entries than the cap and is reported as unreadable.
    for (std::size_t i = 0; i < kBackupFolderEntries; ++i)
        writeFile(joinPath(crowded, "extra-" + std::to_string(i)), "");
    RestorePlan blocked = v.undo();
    EXPECT_NE(blocked.blocked.find("Claude Desktop 备份 " + baseName(crowded) + "：无法读取"),
              std::string::npos)
        << blocked.blocked;
}

TEST(Restore, OrderIgnoresTodaysOffsetAndAClockThatRanAhead) {
    // A change made while the clock ran a year ahead, then one after it was set right:
    // the later one is undone first, at any UTC offset.
    World w;
    writeFile(joinPath(w.codex, "config.toml"), "orig");
    GuardedFileOps ahead;
    // Clock one year ahead: 365 days × 86,400,000 ms.
    ahead.utcNow = [] { return utcNowMillis() + 365LL * 86400000; };
    test::TempDir counterDir;
    // Both changes draw their sequence from this one counter file, so the later change gets the
    // later number even though its time is earlier.
    const std::string counter = counterDir.file("change-sequence");
    ASSERT_FALSE(applyConfigurationWith(w.codex, {{"config.toml", "ahead"}}, std::nullopt, ahead,
                                        beginActionWith("switch", "claude", ahead.utcNow(), counter)));
    World::tick();
    ASSERT_FALSE(applyConfigurationWith(w.claude, {{"settings.json", "later"}}, std::nullopt,
                                        GuardedFileOps{},
                                        beginActionWith("configure", "", utcNowMillis(), counter)));
    // Offsets of -600, 0 and +840 minutes (UTC-10, UTC, UTC+14); the last change found must be the
    // Claude Code write each time.
    for (int offset : {-600, 0, 840}) {
        RestoreFolders f = w.folders();
        f.offsetMinutes = offset;
        RestorePlan undo = planUndo(readRestoreHistory(f), {});
        EXPECT_EQ(undo.change.rfind("Claude Code：写入 Claude Code 配置（", 0), 0u)
            << offset << " " << undo.change;
    }
}

TEST(Restore, WhatAWriterRecordsItsReaderTakes) {
    // A Claude Desktop library of many entries: the record names them all, and undo takes them all back.
    World w;
    ASSERT_FALSE(checkedDirectory(joinPath(w.desktop, "configLibrary")));
    DesktopContents contents;
    // Forty entries, each with its old content, so the record has to name every one of them for
    // undo to restore them all.
    for (int i = 0; i < 40; ++i) {
        char id[40];
        // %08d gives ids 00000000-… to 00000039-…, so each of the 40 entries gets its own file
        // name.
        std::snprintf(id, sizeof id, "%08d-2222-4333-8444-555555555555", i);
        const std::string path = restorePath(w.desktop, std::string("configLibrary/") + id + ".json");
        writeFile(path, "old");
        contents.emplace_back(path, "new");
    }
    const Snapshot before = tree(w.desktop);
    ASSERT_FALSE(writeDesktopChangesWith(w.desktop, contents, {}, GuardedFileOps{}, {"configure", ""}));
    RestorePlan undo = w.undo();
    EXPECT_TRUE(undo.blocked.empty()) << undo.blocked;
    ASSERT_EQ(undo.tools.size(), 1u);
    EXPECT_EQ(undo.tools[0].desired.size(), 40u);
    w.run(undo);
    EXPECT_EQ(tree(w.desktop), before);
    // More files than a record may name are refused before anything is written.
    DesktopContents tooMany(kChangeRecordMaxFiles + 1, contents[0]);
    EXPECT_EQ(writeDesktopChangesWith(w.desktop, tooMany, {}, GuardedFileOps{}, {"configure", ""}).text(),
              "CHANGE_RECORD");
    EXPECT_EQ(tree(w.desktop), before);
}

TEST(Restore, TheVariableIsOfferedOnlyWhenItDiffers) {
    EveryTool w;
    RestoreFolders f = w.folders();
    // The current value equals the replacement the record kept, which differs from the record's
    // null, so the variable is offered.
    f.cliPath = std::optional<std::string>("C:\\new\\codex.exe");  // set by the switch the record kept
    EXPECT_TRUE(planOriginal(readRestoreHistory(f)).runtime);
    // An engaged optional holding no string means the variable is known to be unset, which matches
    // the record, so it is not offered.
    f.cliPath = std::optional<std::string>();  // already unset, as the record's value was
    EXPECT_FALSE(planOriginal(readRestoreHistory(f)).runtime);
    // nullopt means the current value could not be read, so the variable is offered anyway.
    f.cliPath = std::nullopt;  // cannot be told: offered
    EXPECT_TRUE(planOriginal(readRestoreHistory(f)).runtime);
}

}  // namespace
}  // namespace kestrive
