// The switch work and the account-login reset with stand-ins for the app runs
// and the state save.
#include <gtest/gtest.h>

#include "platform/toml.h"

#include <memory>

#include "codex/carry.h"
#include "codex/render.h"
#include "codex/switch.h"
#include "codex_fixtures.h"
#include "platform/paths.h"
#include "support/tempdir.h"

namespace kestrive {
namespace {

using test::ScopedEnv;
using test::TempDir;
using Snapshot = std::map<std::string, std::string>;

#ifdef _WIN32
// Windows takes the user's home folder from USERPROFILE and other platforms take it from HOME, so
// the Codex fixture overrides the right one and home lookups land in the temporary folder.
constexpr char kProfileVar[] = "USERPROFILE";
#else
constexpr char kProfileVar[] = "HOME";
#endif

// A Codex folder of our own and a stand-in app that records what it was asked.
struct Codex {
    TempDir dir;
    // Members are built in the order they are declared, so dir already holds its path when these
    // two environment overrides are made. They are undone in reverse order before the folder is
    // removed.
    ScopedEnv home{kProfileVar, dir.path};
    // CODEX_HOME is absolute and equals folder, so every path the code under test derives lands
    // inside this test's own folder.
    ScopedEnv codexHome{"CODEX_HOME", joinPath(dir.path, "codex")};
    std::string folder = joinPath(dir.path, "codex");
    Error stopResult, restartResult;
    std::vector<std::string> calls;
    // A case's setUp emplaces an override here after construction. It is declared last, so it is
    // destroyed first and the value it replaced comes back before home and codexHome restore the
    // originals.
    std::optional<ScopedEnv> extra;

    // makeFolder returns an Error that tests false on success. A failure here would make every
    // later file check in the case meaningless.
    Codex() { EXPECT_FALSE(makeFolder(folder)); }
    std::string file(const std::string& n) const { return joinPath(folder, n); }
    std::string backups() const { return joinPath(folder, "quorvel-backups"); }
    // Returns stop and restart callbacks plus a classifier that treats only EXIT_2 as "app not
    // installed". EXIT_1 falls through to the generic failure texts. The callbacks capture this,
    // so the returned control must not outlive its Codex.
    CodexAppControl app() {
        return {[this] {
                    calls.push_back("stop");
                    return stopResult;
                },
                [this] {
                    calls.push_back("restart");
                    return restartResult;
                },
                [](const Error& e) { return e.is("EXIT_2"); }};
    }
};

// Builds a state with two stored keys, default as the active family and gpt-5.2 as its model. The
// tests switch away from and back to this state.
State stateWithKeys() {
    State s;
    s.Version = 2;
    // The claude key contains <, & and >, so a test can check that auth.json writes them as JSON
    // escapes rather than raw characters.
    s.Credentials = std::map<std::string, Credential>{{"claude", {"sk-claude<&>", "2026-12-14T05:00:00Z"}},
                                                      {"default", {"sk-default", "2026-12-14T05:00:00Z"}}};
    s.Family = "default";
    s.Model = "gpt-5.2";
    return s;
}

struct SwitchRun {
    Codex codex;
    std::optional<State> saved;
    Error saveResult;
    SwitchOps ops() {
        SwitchOps o;
        o.app = codex.app();
        o.save = [this](const State& s) {
            saved = s;
            return saveResult;
        };
        return o;
    }
};

// The switch always completes and returns the new state. The restart and save results change only
// the message.
TEST(SwitchWork, OutcomeOfTheRestartAndTheSave) {
    const std::string ok = "已切换至 claude-sonnet-4-5，ChatGPT 已重新启动。";
    struct Case {
        const char* name;
        Error restart, save;
        std::string want;
    };
    // A save failure only appends a note to the restart text, as the "both failed" case shows: the
    // not-installed text comes first, then the save note after a space.
    const Case cases[] = {
        {"restarted", {}, {}, ok},
        {"not installed", Error::code("EXIT_2"), {}, "配置已保存，未找到官方 ChatGPT 应用，请先安装。"},
        {"restart failed", Error::code("EXIT_1"), {}, "已切换至 claude-sonnet-4-5，请手动重新打开 ChatGPT。"},
        {"save failed", {}, Error::code("KEY_PROTECTION"), ok + " 上次选择记录未保存。"},
        {"both failed", Error::code("EXIT_2"), Error::code("KEY_PROTECTION"),
         "配置已保存，未找到官方 ChatGPT 应用，请先安装。 上次选择记录未保存。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SwitchRun run;
        run.codex.restartResult = c.restart;
        run.saveResult = c.save;
        State current = stateWithKeys();
        // operator[] on the credentials map would insert an empty credential for a missing family.
        // Here the key exists, so this is just a reference to the stored claude credential.
        JobOutcome out =
            switchWork(test::relayProfile(), (*current.Credentials)["claude"], current, run.ops());
        EXPECT_EQ(out.text, c.want);
        ASSERT_TRUE(out.state.has_value());
        EXPECT_EQ(out.state->Family, "claude");
        EXPECT_EQ(out.state->Model, "claude-sonnet-4-5");
        ASSERT_TRUE(out.state->Credentials.has_value());
        // Switching changes the family and model but keeps every stored key. Both credentials are
        // still there afterwards.
        EXPECT_EQ(out.state->Credentials->size(), 2u);
        EXPECT_EQ(out.state->Credentials->at("claude").API, "sk-claude<&>");
        ASSERT_TRUE(run.saved.has_value());
        EXPECT_EQ(run.saved->Family, "claude");
        // The switch path calls restart and never stop. Exactly one restart happens whatever the
        // outcome.
        EXPECT_EQ(run.codex.calls, std::vector<std::string>{"restart"});

        Snapshot files = test::snapshot(run.codex.folder);
        // Starting from an empty folder, the relay profile leaves exactly three files. The
        // catalogue file checked in BackToDefaultLeavesTheModelCatalogue is one of them.
        EXPECT_EQ(files.size(), 3u);
        EXPECT_EQ(tomlModel(files["config.toml"]), "claude-sonnet-4-5");
        EXPECT_NE(files["auth.json"].find("sk-claude\\u003c\\u0026\\u003e"), std::string::npos);
    }
}

// Fails the listed replace calls of a run (counted from 0).
ReplaceFile failingReplace(std::vector<int> failing) {
    // The counter lives in shared storage because the returned std::function can be copied and its
    // lambda is not mutable. Every copy then shares one count across all replace calls of a run.
    // Example: {1} fails the second replace and {2, 3} fail the third and fourth.
    auto count = std::make_shared<int>(0);
    return [count, failing](const std::string& a, const std::string& b) -> Error {
        int n = (*count)++;
        for (int f : failing)
            if (f == n) return Error::code("EACCES");
        // Replace calls not listed go through to the real atomic replace, so only the chosen step
        // of a run fails.
        return atomicReplace(a, b);
    };
}

// Every failure before the state changes returns no state, never calls save and never touches the
// app. Apart from a failed rollback, the folder is left exactly as it was.
TEST(SwitchWork, FailuresBeforeTheStateChangeNothing) {
    Profile badTemplate = test::relayProfile();
    // This template keeps a fixed model line next to the catalogue placeholder. The case expects
    // it to be rejected before anything is written.
    badTemplate.Template = "model = \"fixed\"\nmodel_catalog_json = \"__QV_CATALOG_PATH__\"\n";
    struct Case {
        const char* name;
        Profile profile;
        std::function<void(Codex&)> setUp;
        ReplaceFile replace;
        std::string want;
    };
    // The no-op setUp is for cases whose fault comes only from the profile or the injected
    // replace.
    auto nothing = [](Codex&) {};
    // Each case holds a folder fault, a template fault, a lock, a replace fault or a rollback
    // fault. A relative CODEX_HOME and an empty home variable both give the folder-invalid text. A
    // lock file left behind blocks the switch. Failing the second replace rolls everything back.
    // Failing the third and fourth replace leaves the rollback unfinished, so the text points to
    // the backups.
    const Case cases[] = {
        {"relative CODEX_HOME", test::relayProfile(),
         [](Codex& c) { c.extra.emplace("CODEX_HOME", "codex"); }, atomicReplace,
         "配置目录无效，请检查 CODEX_HOME。"},
        {"no profile folder", test::relayProfile(), [](Codex& c) { c.extra.emplace(kProfileVar, ""); },
         atomicReplace, "配置目录无效，请检查 CODEX_HOME。"},
        {"template does not fit", badTemplate, nothing, atomicReplace, "配置模板无效，原配置未修改。"},
        {"stale lock", test::relayProfile(),
         [](Codex& c) { test::writeFile(c.file(".quorvel-config.lock"), ""); }, atomicReplace,
         "配置被占用，或上次异常退出留下了锁；请查看使用说明。"},
        {"replace fails, rolled back", test::relayProfile(), nothing, failingReplace({1}),
         "配置写入失败，请检查权限和磁盘空间。"},
        {"target is a folder", test::relayProfile(),
         [](Codex& c) { ASSERT_FALSE(makeFolder(c.file("codex-models.json"))); }, atomicReplace,
         "配置写入失败，请检查权限和磁盘空间。"},
        {"rollback fails", test::relayProfile(), nothing, failingReplace({2, 3}),
         "恢复未完成，请保留 .codex/quorvel-backups 中的备份。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SwitchRun run;
        // Seeding both files gives the before snapshot real content and gives the rollback case
        // something to find in its backup.
        test::writeFile(run.codex.file("auth.json"), "old-auth");
        test::writeFile(run.codex.file("config.toml"), "old-config");
        // setUp runs before the snapshot, so a planted lock file or folder counts as part of the
        // unchanged state being compared.
        c.setUp(run.codex);
        Snapshot before = test::snapshot(run.codex.folder);
        SwitchOps ops = run.ops();
        ops.replace = c.replace;
        State current = stateWithKeys();
        JobOutcome out = switchWork(c.profile, (*current.Credentials)["claude"], current, ops);
        EXPECT_EQ(out.text, c.want);
        EXPECT_FALSE(out.state.has_value());
        EXPECT_FALSE(run.saved.has_value());
        EXPECT_TRUE(run.codex.calls.empty());
        // A failed rollback may leave the live folder half-written, so only the backup is compared
        // there.
        if (std::string(c.name) != "rollback fails") {
            EXPECT_EQ(test::snapshot(run.codex.folder), before);
        } else {
            // Mixed afterwards; the backup holds everything that was there.
            auto runs = test::listDir(run.codex.backups());
            ASSERT_EQ(runs.size(), 1u);
            // The backup run holds exactly the two files that existed before the switch began.
            EXPECT_EQ(test::snapshot(joinPath(run.codex.backups(), runs[0])),
                      (Snapshot{{"auth.json", "old-auth"}, {"config.toml", "old-config"}}));
        }
    }
}

// A switch back to the default profile rewrites config.toml and auth.json in full but leaves the
// catalogue file the relay switch wrote.
TEST(SwitchWork, BackToDefaultLeavesTheModelCatalogue) {
    SwitchRun run;
    State current = stateWithKeys();
    // The state returned by the first switch is not stored. The second switch starts again from
    // the original default state.
    ASSERT_TRUE(switchWork(test::relayProfile(), (*current.Credentials)["claude"], current, run.ops()).state);
    JobOutcome out =
        switchWork(test::defaultProfile(), (*current.Credentials)["default"], current, run.ops());
    EXPECT_EQ(out.text, "已切换至 gpt-5.2，ChatGPT 已重新启动。");
    Snapshot files = test::snapshot(run.codex.folder);
    EXPECT_EQ(files["codex-models.json"], *test::relayProfile().Catalog);
    EXPECT_EQ(files["config.toml"], test::defaultProfile().Template);
    // The default profile writes auth.json with only the OpenAI key, two-space indentation and a
    // trailing newline.
    EXPECT_EQ(files["auth.json"], "{\n  \"OPENAI_API_KEY\": \"sk-default\"\n}\n");
    EXPECT_EQ(out.state->Family, "default");
}

// A config.toml the customer had before: an MCP server, a trusted project, a
// profile of their own chosen as active, and their own model and provider.
const char kCustomerConfig[] =
    "model = \"o3\"\n"
    "model_provider = \"mine\"\n"
    "profile = \"work\"\n"
    "[model_providers.mine]\n"
    "base_url = \"http://elsewhere/v1\"\n"
    "[mcp_servers.docs]\n"
    "command = \"npx\"\n"
    "args = [\"-y\", \"@acme/docs-mcp\"]\n"
    "[projects.'C:\\Users\\张三\\repo']\n"
    "trust_level = \"trusted\"\n"
    "[profiles.work]\n"
    "model = \"o3\"\n";

// A parsable config.toml keeps the customer's own tables around the rendered block. An unparsable
// one is replaced whole and the message says so. Both cases back up the original bytes.
TEST(SwitchWork, KeepsTheCustomersSettingsAndBacksUpTheFile) {
    const std::string ok = "已切换至 claude-sonnet-4-5，ChatGPT 已重新启动。";
    struct Case {
        const char* name;
        std::string existing;
        std::string text;
        bool kept;
    };
    // The second case is missing a closing bracket, so it cannot be parsed and none of its
    // settings can be carried over.
    const Case cases[] = {
        {"settings of the customer's own", kCustomerConfig, ok, true},
        {"not TOML", "[mcp_servers.docs\ncommand = 1\n",
         ok + "（原配置无法解析，未保留自定义设置，已备份。）", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SwitchRun run;
        test::writeFile(run.codex.file("config.toml"), c.existing);
        State current = stateWithKeys();
        const Credential key = (*current.Credentials)["claude"];
        JobOutcome out = switchWork(test::relayProfile(), key, current, run.ops());
        EXPECT_EQ(out.text, c.text);
        EXPECT_TRUE(out.state.has_value());

        std::string config = test::readFile(run.codex.file("config.toml"));
        // Rendering the same profile separately gives the exact config text the switch should have
        // written. That text must appear as one unbroken substring of the merged file.
        Result<FileMap> rendered =
            render("claude-sonnet-4-5", key.API, run.codex.folder, test::relayProfile());
        ASSERT_FALSE(rendered.err);
        EXPECT_NE(config.find(rendered.value["config.toml"]), std::string::npos);
        toml::parse_result parsed = parseToml(config);
        ASSERT_TRUE(parsed) << config;
        const toml::table& t = parsed.table();
        EXPECT_EQ(t["model"].value<std::string>(), "claude-sonnet-4-5");
        // The relay template's own provider replaces the customer's provider choice.
        EXPECT_EQ(t["model_provider"].value<std::string>(), "Open");
        // The customer's active-profile selection and their own provider table are both removed
        // along with the top-level model settings.
        EXPECT_FALSE(t["profile"]);
        EXPECT_FALSE(t["model_providers"]["mine"]);
        // The MCP server, trusted project and profile table survive only when the old file could
        // be parsed.
        EXPECT_EQ(static_cast<bool>(t["mcp_servers"]["docs"]["command"]), c.kept);
        EXPECT_EQ(t["projects"]["C:\\Users\\张三\\repo"]["trust_level"].value<std::string>().has_value(),
                  c.kept);
        EXPECT_EQ(static_cast<bool>(t["profiles"]["work"]), c.kept);

        // Even the unparsable file is kept byte for byte in a single backup run.
        auto runs = test::listDir(run.codex.backups());
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(test::readFile(joinPath(joinPath(run.codex.backups(), runs[0]), "config.toml")),
                  c.existing);
    }
}

// carryIntoSwitch reads config.toml for the merge and records the bytes it saw. The writer then
// refuses to write if the file no longer holds those bytes.
TEST(SwitchWork, TheWriterExpectsTheBytesTheMergeWasMadeFrom) {
    Codex codex;
    test::writeFile(codex.file("config.toml"), kCustomerConfig);
    Result<FileMap> files = render("claude-sonnet-4-5", "sk-x", codex.folder, test::relayProfile());
    ASSERT_FALSE(files.err);
    SwitchCarry carried = carryIntoSwitch(codex.folder, files.value);
    ASSERT_FALSE(carried.err);
    // Another program rewrites the file after it was read for the merge.
    test::writeFile(codex.file("config.toml"), "model = \"theirs\"\n");
    // The apply step finds different bytes on disk, stops with CONFIG_CHANGED and leaves the other
    // program's content in place.
    Error err = applyConfigurationExpected(codex.folder, files.value, carried.expected);
    EXPECT_EQ(err.text(), "CONFIG_CHANGED");
    EXPECT_EQ(test::readFile(codex.file("config.toml")), "model = \"theirs\"\n");

    // A config.toml that cannot be read stops the switch before anything is written.
    ASSERT_FALSE(removeFile(codex.file("config.toml")));
    // A folder in place of config.toml makes the carry step fail with CONFIG_NOT_REGULAR, before
    // render output is written anywhere.
    ASSERT_FALSE(makeFolder(codex.file("config.toml")));
    EXPECT_TRUE(carryIntoSwitch(codex.folder, files.value).err.has("CONFIG_NOT_REGULAR"));
}

// Resetting the login deletes auth.json and strips config.toml down to the customer's own tables.
// When that rewrite fails, both files come back as they were.
TEST(ResetCodexLogin, LeavesTheCustomersOwnSettings) {
    struct Case {
        const char* name;
        bool failConfigReplace;
        std::string error;
    };
    const Case cases[] = {
        {"cleared", false, ""},
        {"config.toml cannot be replaced: all restored", true, "ACCOUNT_CONFIG_DELETE: SHARING_VIOLATION"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Codex codex;
        test::writeFile(codex.file("auth.json"), "old-auth");
        test::writeFile(codex.file("config.toml"), kCustomerConfig);
        bool failed = false;
        // The failed flag limits the fault to the first replace aimed at config.toml. The replace
        // that restores config.toml afterwards then succeeds, which lets the "all restored"
        // outcome happen.
        ReplaceFile replace = [&](const std::string& from, const std::string& to) -> Error {
            if (c.failConfigReplace && !failed && baseName(to) == "config.toml") {
                failed = true;
                return Error::code("SHARING_VIOLATION");
            }
            return atomicReplace(from, to);
        };
        // The reset reports the failed step, ACCOUNT_CONFIG_DELETE, followed by the underlying
        // cause's code.
        Error err = resetCodexLogin(removeFile, replace);
        EXPECT_EQ(err.text(), c.error);
        Snapshot now = test::snapshot(codex.folder);
        if (c.failConfigReplace) {
            EXPECT_EQ(now, (Snapshot{{"auth.json", "old-auth"}, {"config.toml", kCustomerConfig}}));
        } else {
            EXPECT_EQ(now.count("auth.json"), 0u);
            toml::parse_result kept = parseToml(now["config.toml"]);
            // The top-level model, model_provider and profile keys and the customer's provider
            // table are gone. The MCP server, the project trust entry and the profile table
            // remain.
            toml::parse_result want = parseToml(
                "[mcp_servers.docs]\ncommand = \"npx\"\nargs = [\"-y\", \"@acme/docs-mcp\"]\n"
                "[projects.'C:\\Users\\张三\\repo']\ntrust_level = \"trusted\"\n"
                "[profiles.work]\nmodel = \"o3\"\n");
            ASSERT_TRUE(kept && want);
            // Comparing parsed tables, not text, leaves the key order and formatting of the
            // rewritten file free.
            EXPECT_TRUE(kept.table() == want.table()) << now["config.toml"];
        }
        // A backup run of both original files is made whether or not the reset succeeds.
        auto runs = test::listDir(codex.backups());
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(test::snapshot(joinPath(codex.backups(), runs[0])),
                  (Snapshot{{"auth.json", "old-auth"}, {"config.toml", kCustomerConfig}}));
    }
}

// prepareSwitch takes an index into the catalogue. Indexes 0 and 1 are default and claude, which
// have keys. Index 2 is gemini, which has no stored key.
TEST(PrepareSwitch, NeedsAKeyAndCopiesWhatTheJobUses) {
    const std::vector<Profile> catalogue = {test::defaultProfile(), test::relayProfile(),
                                            test::relayProfile("gemini", "Gemini")};
    SwitchRun run;
    State current = stateWithKeys();

    // With no stored key for the chosen family, prepareSwitch asks for one and gives no job to
    // run.
    SwitchStart none = prepareSwitch(catalogue, current, 2, run.ops());
    EXPECT_TRUE(none.needsKey);
    EXPECT_FALSE(none.work);
    // An index past the three-entry catalogue also reports needsKey rather than producing a job.
    EXPECT_TRUE(prepareSwitch(catalogue, current, 7, run.ops()).needsKey);

    EXPECT_EQ(prepareSwitch(catalogue, current, 0, run.ops()).busyText, "正在切换至 ChatGPT...");
    SwitchStart start = prepareSwitch(catalogue, current, 1, run.ops());
    ASSERT_FALSE(start.needsKey);
    EXPECT_EQ(start.busyText, "正在切换至 Claude...");
    // The window's state may change before the job runs; the job keeps its copy.
    (*current.Credentials)["claude"].API = "changed";
    current.Family = "grok";
    // The job runs against the family and key copied when it was prepared. The edits made to
    // current above after preparing have no effect on it.
    JobOutcome out = start.work();
    EXPECT_EQ(out.state->Family, "claude");
    EXPECT_EQ(out.state->Credentials->at("claude").API, "sk-claude<&>");
    // auth.json is written with the key as it was when the job was prepared, not the later edit.
    EXPECT_NE(test::readFile(run.codex.file("auth.json")).find("sk-claude"), std::string::npos);
}

// Account-login reset: start files, what the stand-ins do, and what must follow.
struct ResetCase {
    const char* name;
    // nullopt means the file is absent at the start. An empty string means it exists with no
    // bytes.
    std::optional<std::string> auth, config;
    Error stop, restart;
    std::function<Error(Codex&, const std::string&)> remove;  // empty: the ordinary removal
    // Optional extra preparation of the folder, run after the files are placed and before the app
    // results are set.
    std::function<void(Codex&)> setUp;
    std::string want;
    Snapshot after;  // the Codex folder afterwards, backups aside
    // Whether exactly one account backup run must exist afterwards. When false, the backups folder
    // must have no runs at all.
    bool backedUp;
    // The stop/restart calls expected in order. Failures after the stop leave out the restart.
    std::vector<std::string> calls;
};

// runAccountLogin stops the app, resets the login files and restarts. codex-models.json is never
// touched. A failed stop, or a not-installed report from it, decides whether the reset goes ahead.
TEST(AccountLogin, Outcomes) {
    const std::string cleared = "登录配置已清除，Codex 已重新启动，请使用帐号登录。";
    // None of it is the customer's own: nothing of it stays.
    const std::string oldConfig = "model = \"o3\"\n";
    // The text used when the reset stops before deleting anything, as with a lock file left behind
    // or auth.json being a folder. No backup run is made then.
    const std::string al04 = "配置清理未完成，原文件未删除。请检查配置目录权限、占用及备份。（编号：AL04）";
    const Snapshot untouched = {
        {"auth.json", "old-auth"}, {"codex-models.json", "models"}, {"config.toml", oldConfig}};
    const Snapshot onlyModels = {{"codex-models.json", "models"}};
    // Builds a remove that deletes a path and then, if it was auth.json, writes it back with the
    // given bytes at once. This acts like another program recreating the file. The same bytes
    // count as a clean restore (AL03). Other bytes leave the rollback unfinished (AL02).
    auto recreateAuth = [](std::string bytes) {
        return [bytes](Codex& c, const std::string& p) -> Error {
            if (Error err = removeFile(p)) return err;
            if (baseName(p) == "auth.json") test::writeFile(c.file("auth.json"), bytes);
            return {};
        };
    };
    // The text used when a deletion fails and every deleted file is put back, so the folder
    // matches its start.
    const std::string al03 = "配置清理失败，已恢复本次删除的文件。请检查文件占用和权限。（编号：AL03）";
    Snapshot withLock = untouched;
    withLock[".quorvel-config.lock"] = "";
    // Fails only the config.toml deletion. In the "second deletion fails" case auth.json has
    // already been deleted, and the restore brings it back.
    auto failOnConfig = [](Codex&, const std::string& p) -> Error {
        if (baseName(p) == "config.toml") return Error::code("SHARING_VIOLATION");
        return removeFile(p);
    };
    // Only failures during the cleanup leave out the restart. A stop that reports not installed
    // still continues and ends with a restart, using both.
    const std::vector<std::string> both = {"stop", "restart"};
    const std::vector<std::string> stopOnly = {"stop"};
    // clang-format off
    const ResetCase cases[] = {
        {"both files", "old-auth", oldConfig, {}, {}, nullptr, nullptr, cleared, onlyModels, true, both},
        {"only config.toml", std::nullopt, oldConfig, {}, {}, nullptr, nullptr, cleared, onlyModels, true, both},
        {"empty files count", "", "", {}, {}, nullptr, nullptr, cleared, onlyModels, true, both},
        {"config.toml that cannot be read: gone whole, and said", "old-auth", "[mcp_servers.docs\n", {}, {},
         nullptr, nullptr, cleared + "（原配置无法解析，未保留自定义设置，已备份。）", onlyModels, true, both},
        {"nothing to clear", std::nullopt, std::nullopt, {}, {}, nullptr, nullptr, cleared, onlyModels, false, both},
        {"stop: not installed", "old-auth", oldConfig, Error::code("EXIT_2"), {}, nullptr, nullptr,
         cleared, onlyModels, true, both},
        {"stop failed", "old-auth", oldConfig, Error::code("EXIT_1"), {}, nullptr, nullptr,
         "无法关闭 Codex，登录配置未修改。请保存工作并检查运行权限。（编号：AL01）", untouched, false, stopOnly},
        {"restart: not installed", "old-auth", oldConfig, {}, Error::code("EXIT_2"), nullptr, nullptr,
         "登录配置已清除，未找到 Codex，请安装后使用帐号登录。", onlyModels, true, both},
        {"restart failed", "old-auth", oldConfig, {}, Error::code("EXIT_1"), nullptr, nullptr,
         "登录配置已清除，请手动打开 Codex 并使用帐号登录。（编号：AL05）", onlyModels, true, both},
        {"stale lock", "old-auth", oldConfig, {}, {}, nullptr,
         [](Codex& c) { test::writeFile(c.file(".quorvel-config.lock"), ""); },
         al04, withLock, false, stopOnly},
        {"auth.json is a folder", std::nullopt, oldConfig, {}, {}, nullptr,
         [](Codex& c) { ASSERT_FALSE(makeFolder(c.file("auth.json"))); },
         al04, {{"auth.json", "<not a plain file>"}, {"codex-models.json", "models"}, {"config.toml", oldConfig}},
         false, stopOnly},
        {"second deletion fails", "old-auth", oldConfig, {}, {}, failOnConfig, nullptr,
         al03, untouched, true, stopOnly},
        {"auth.json comes back unchanged", "old-auth", oldConfig, {}, {}, recreateAuth("old-auth"), nullptr,
         al03, untouched, true, stopOnly},
        {"auth.json comes back changed", "old-auth", oldConfig, {}, {}, recreateAuth("someone else's"), nullptr,
         "配置清理和恢复未完成，请保留 .codex/quorvel-backups 中的备份。（编号：AL02）",
         {{"auth.json", "someone else's"}, {"codex-models.json", "models"}, {"config.toml", oldConfig}},
         true, stopOnly},
    };
    // clang-format on
    for (const ResetCase& c : cases) {
        SCOPED_TRACE(c.name);
        Codex codex;
        test::writeFile(codex.file("codex-models.json"), "models");
        test::place(codex.folder, "auth.json", c.auth);
        test::place(codex.folder, "config.toml", c.config);
        if (c.setUp) c.setUp(codex);
        codex.stopResult = c.stop;
        codex.restartResult = c.restart;
        // Binds the case's remove to this fixture, or falls back to the plain file removal when
        // the case gives none.
        auto remove = [&](const std::string& p) { return c.remove ? c.remove(codex, p) : removeFile(p); };
        std::string text = runAccountLogin(codex.app(), remove, atomicReplace);
        EXPECT_EQ(text, c.want);
        EXPECT_EQ(codex.calls, c.calls);
        EXPECT_EQ(test::snapshot(codex.folder), c.after);
        auto runs = test::listDir(codex.backups());
        if (!c.backedUp) {
            EXPECT_TRUE(runs.empty());
            continue;
        }
        ASSERT_EQ(runs.size(), 1u);
        // An account-login backup run is marked by -account- in its name.
        EXPECT_NE(runs[0].find("-account-"), std::string::npos);
        // The run folder's name is checked to be 40 characters long in all.
        EXPECT_EQ(runs[0].size(), 15u + 9 + 16);
        Snapshot backup;
        // The backup holds exactly the files present at the start, empty ones included. Absent
        // files do not appear in it.
        if (c.auth) backup["auth.json"] = *c.auth;
        if (c.config) backup["config.toml"] = *c.config;
        EXPECT_EQ(test::snapshot(joinPath(codex.backups(), runs[0])), backup);
    }
}

TEST(AccountLogin, WhatTheTemplateInForceWroteIsNotTheCustomers) {
    // A family whose template sets two of the settings a customer may set too.
    Profile family = test::defaultProfile();
    // The template now sets two top-level keys that a customer could also set by hand. The reset
    // must tell which values the switch wrote from which ones the customer set.
    family.Template =
        "windows_wsl_setup_acknowledged = true\napproval_policy = \"on-request\"\n" + family.Template;
    const std::vector<Profile> catalogue = {family, test::relayProfile()};
    const std::string own = "[mcp_servers.docs]\ncommand = \"npx\"\n";
    struct Case {
        const char* name;
        bool switched;       // the template's settings came with a recorded switch
        std::string edited;  // approval_policy as the customer set it afterwards
        std::string left;    // what config.toml holds after the reset
    };
    const Case cases[] = {
        {"written by the switch: not kept", true, "", own},
        {"changed by the customer after the switch: kept", true, "\"never\"",
         "approval_policy = \"never\"\n" + own},
        {"no switch recorded: kept", false, "",
         "windows_wsl_setup_acknowledged = true\napproval_policy = \"on-request\"\n" + own},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SwitchRun run;
        State current = stateWithKeys();
        if (c.switched) {
            // The customer's own table is written before the switch, so the merged config holds
            // both that table and the template's keys.
            test::writeFile(run.codex.file("config.toml"), own);
            JobOutcome out =
                switchWork(family, (*current.Credentials)["default"], current, run.ops(), catalogue);
            ASSERT_TRUE(out.state) << out.text;
        } else {
            // The same content written directly, with no recorded switch, counts as the customer's
            // own and survives the reset whole.
            test::writeFile(run.codex.file("config.toml"), family.Template + "\n" + own);
        }
        std::string config = test::readFile(run.codex.file("config.toml"));
        if (!c.edited.empty()) {
            const std::string theirs = "approval_policy = \"on-request\"";
            // The switch wrote the template's approval_policy line, so find locates it. Replacing
            // it in place makes the value differ from what the template wrote.
            config.replace(config.find(theirs), theirs.size(), "approval_policy = " + c.edited);
            test::writeFile(run.codex.file("config.toml"), config);
        }
        // The catalogue is passed so the reset can recognise the settings the template in force
        // wrote. Values still matching that template are dropped; changed ones are kept.
        EXPECT_EQ(runAccountLogin(run.codex.app(), removeFile, atomicReplace, catalogue),
                  "登录配置已清除，Codex 已重新启动，请使用帐号登录。");
        toml::parse_result left = parseToml(test::readFile(run.codex.file("config.toml")));
        toml::parse_result want = parseToml(c.left);
        ASSERT_TRUE(left && want);
        EXPECT_TRUE(left.table() == want.table()) << test::readFile(run.codex.file("config.toml"));
    }
}

// Switching from this family to the relay profile removes the extra key the family's template
// wrote, while the customer's MCP server table stays.
TEST(SwitchWork, WhatTheTemplateInForceWroteStaysBehind) {
    Profile family = test::defaultProfile();
    family.Template = "windows_wsl_setup_acknowledged = true\n" + family.Template;
    const std::vector<Profile> catalogue = {family, test::relayProfile()};
    SwitchRun run;
    test::writeFile(run.codex.file("config.toml"), "[mcp_servers.docs]\ncommand = \"npx\"\n");
    State current = stateWithKeys();
    ASSERT_TRUE(switchWork(family, (*current.Credentials)["default"], current, run.ops(), catalogue).state);
    ASSERT_TRUE(
        switchWork(test::relayProfile(), (*current.Credentials)["claude"], current, run.ops(), catalogue)
            .state);
    toml::parse_result now = parseToml(test::readFile(run.codex.file("config.toml")));
    ASSERT_TRUE(now);
    EXPECT_FALSE(now.table().contains("windows_wsl_setup_acknowledged"));
    EXPECT_EQ(now.table()["mcp_servers"]["docs"]["command"].value<std::string>(), "npx");
}

TEST(ResetCodexLogin, ErrorTexts) {
    Codex codex;
    test::writeFile(codex.file("auth.json"), "a");
    test::writeFile(codex.file("config.toml"), "c");
    Error err = resetCodexLogin(
        [](const std::string& p) -> Error {
            // The system error carries code 5 as its cause. The result's text combines the step
            // name with the cause's message.
            if (baseName(p) == "auth.json") return Error::system("denied", 5);
            return removeFile(p);
        },
        atomicReplace);
    EXPECT_EQ(err.text(), "ACCOUNT_CONFIG_DELETE: denied");
    ASSERT_NE(err.cause(), nullptr);
    EXPECT_EQ(err.cause()->systemCode(), 5);

    // A deleted file whose restore cannot be moved in: the restore file goes too.
    err = resetCodexLogin(
        [](const std::string& p) -> Error {
            // Deleting config.toml fails and every replace fails, so the deleted auth.json cannot
            // be moved back. The reset reports CONFIG_ROLLBACK_FAILED.
            if (baseName(p) == "config.toml") return Error::code("BUSY");
            return removeFile(p);
        },
        [](const std::string&, const std::string&) { return Error::code("EACCES"); });
    // Afterwards only config.toml remains. auth.json is gone and no leftover restore file or lock
    // is present.
    EXPECT_EQ(err.text(), "CONFIG_ROLLBACK_FAILED");
    EXPECT_EQ(test::snapshot(codex.folder), (Snapshot{{"config.toml", "c"}}));

    // A folder where auth.json should be stops the reset at the read step with CONFIG_NOT_REGULAR.
    ASSERT_FALSE(makeFolder(codex.file("auth.json")));
    EXPECT_EQ(resetCodexLogin(removeFile, atomicReplace).text(), "ACCOUNT_CONFIG_READ: CONFIG_NOT_REGULAR");
}

// The checks between backing up and deleting: a backup that does not read back
// as written, or a file changed since it was read, stops the reset before
// anything is deleted.
TEST(ResetCodexLogin, NothingIsDeletedUnlessBackupAndRecheckHold) {
    // A target is a live file or its copy in a backup run. A fault can rewrite or delete a file,
    // fail a read, fake the bytes read back, or fail the creation of a backup copy.
    enum class Target { auth, config, backupOfAuth, backupOfConfig };
    enum class Fault { rewrite, remove, unreadable, readsOther, readsAbsent, createFails };
    struct Case {
        const char* name;
        std::optional<std::string> auth;  // config.toml is always there
        Target target;
        Fault fault;
        // For a live file, read 1 is the read taken for the backup and read 2 is the re-check
        // before deleting. For a backup copy, read 1 is the read-back check.
        int onRead;  // which read of the target the fault meets (create faults: unused)
        const char* error;
    };
    const Case cases[] = {
        {"auth.json rewritten after reading", "old-auth", Target::auth, Fault::rewrite, 2, "CONFIG_CHANGED"},
        {"config.toml deleted after reading", "old-auth", Target::config, Fault::remove, 2, "CONFIG_CHANGED"},
        {"auth.json appeared after reading", std::nullopt, Target::auth, Fault::rewrite, 2, "CONFIG_CHANGED"},
        {"auth.json unreadable at the re-check", "old-auth", Target::auth, Fault::unreadable, 2,
         "CONFIG_CHANGED"},
        {"backup reads back other bytes", "old-auth", Target::backupOfConfig, Fault::readsOther, 1,
         "ACCOUNT_CONFIG_BACKUP"},
        {"backup reads back absent", "old-auth", Target::backupOfAuth, Fault::readsAbsent, 1,
         "ACCOUNT_CONFIG_BACKUP"},
        {"backup unreadable", "old-auth", Target::backupOfAuth, Fault::unreadable, 1,
         "ACCOUNT_CONFIG_BACKUP"},
        {"backup not creatable", "old-auth", Target::backupOfConfig, Fault::createFails, 0,
         "ACCOUNT_CONFIG_BACKUP: CREATE_INJECTED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Codex codex;
        test::place(codex.folder, "auth.json", c.auth);
        test::writeFile(codex.file("config.toml"), "old-config");
        auto matches = [&](const std::string& path) {
            std::string name = baseName(path);
            // Backup copies sit at backups/<run>/<name>, so a file is in a backup exactly when its
            // grandparent folder is the backups folder.
            bool inBackup = parentPath(parentPath(path)) == codex.backups();
            switch (c.target) {
                case Target::auth:
                    return !inBackup && name == "auth.json";
                case Target::config:
                    return !inBackup && name == "config.toml";
                case Target::backupOfAuth:
                    return inBackup && name == "auth.json";
                case Target::backupOfConfig:
                    return inBackup && name == "config.toml";
            }
            return false;
        };
        // Counts reads of the target only, because the short-circuit skips the increment for every
        // other path.
        int reads = 0;
        std::vector<std::string> removed;
        // The expected folder afterwards, starting as the current contents and adjusted wherever a
        // fault changes a live file.
        Snapshot after = test::snapshot(codex.folder);
        GuardedFileOps ops;
        ops.read = [&](const std::string& path, std::uint64_t cap) -> ReadResult {
            if (!matches(path) || ++reads != c.onRead) return regularRead(path, cap);
            switch (c.fault) {
                case Fault::rewrite:
                    // The file is rewritten and then read normally, so the re-check sees bytes
                    // different from those it backed up.
                    test::writeFile(path, "someone else's");
                    after[baseName(path)] = "someone else's";
                    break;
                case Fault::remove:
                    EXPECT_FALSE(removeFile(path));
                    after.erase(baseName(path));
                    break;
                case Fault::unreadable:
                    // A failed read with no bytes, which stops the reset at the re-check or the
                    // backup check.
                    return {std::nullopt, Error::code("READ_INJECTED")};
                case Fault::readsOther:
                    return {std::string("other"), {}};
                case Fault::readsAbsent:
                    // A default ReadResult, which the backup check treats as an absent file.
                    return {};
                case Fault::createFails:
                    break;
            }
            return regularRead(path, cap);
        };
        ops.create = [&](const std::string& path, std::string_view bytes) {
            if (c.fault == Fault::createFails && matches(path)) return Error::code("CREATE_INJECTED");
            return createPrivate(path, bytes);
        };
        ops.remove = [&](const std::string& path) {
            removed.push_back(path);
            return removeFile(path);
        };
        Error err = resetCodexLoginWith(ops);
        EXPECT_EQ(err.text(), c.error);
        if (c.fault != Fault::createFails) {
            // reads equal to onRead proves the fault was reached and the target was not read again
            // after it.
            EXPECT_EQ(reads, c.onRead);  // the fault was met
        }
        // Every fault stops the reset before any deletion, so the remove hook never runs.
        EXPECT_TRUE(removed.empty());
        EXPECT_EQ(test::snapshot(codex.folder), after);  // no lock left either
    }
}

}  // namespace
}  // namespace kestrive
