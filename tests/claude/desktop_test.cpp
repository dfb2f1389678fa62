#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "claude/desktop.h"
#include "claude/desktop_json.h"
#include "claude/paths.h"
#include "kestrive/settings.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/tempdir.h"

namespace kestrive {
namespace {

namespace fs = std::filesystem;
using test::exists;
using test::readFile;
using test::writeFile;

fs::path u8(const std::string& s) {
    return fs::path(std::u8string(s.begin(), s.end()));
}
std::string text(const fs::path& p) {
    auto u = p.generic_u8string();
    return std::string(u.begin(), u.end());
}

// Every file under root by relative path, leaving out the backups.
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(u8(root))) {
        std::string rel = text(fs::relative(e.path(), u8(root)));
        if (rel.rfind("quorvel-backups", 0) == 0 || !e.is_regular_file()) continue;
        files[rel] = readFile(text(e.path()));
    }
    return files;
}

// Backup files of the single run under root, by path relative to its stamp folder.
std::map<std::string, std::string> backups(const std::string& root) {
    std::map<std::string, std::string> files;
    fs::path base = u8(root) / "quorvel-backups";
    if (!fs::exists(base)) return files;
    for (const auto& stamp : fs::directory_iterator(base))
        for (const auto& e : fs::recursive_directory_iterator(stamp.path()))
            if (e.is_regular_file() && e.path().filename() != kChangeRecordFile)
                files[text(fs::relative(e.path(), stamp.path()))] = readFile(text(e.path()));
    return files;
}

const char kOther[] = "3c1f6a2e-9b4d-4e8a-a1c2-7d5e6f809a1b";
const char kOurs[] = "11111111-2222-4333-8444-555555555555";
const std::string kKey = "sk-quorvel-0123456789abcdef";

// The opening of a rendered entry file up to the gateway members, which sort first.
std::string gatewayHead() {
    return "{\n  \"inferenceCredentialKind\": \"static\",\n  \"inferenceGatewayApiKey\": \"" + kKey +
           "\",\n  \"inferenceGatewayAuthScheme\": \"bearer\",\n  \"inferenceGatewayBaseUrl\": \"" +
           settings::kApiBaseUrl + "\",\n";
}

// Files as Claude Desktop leaves them after a user set up another provider and
// an earlier run of ours: BOM and CRLF from an editor, a counter beyond 2^53.
struct DesktopFixture {
    test::TempDir dir;
    std::string root = dir.file("Claude-3p");
    test::ScopedEnv env{"CLAUDE_USER_DATA_DIR", root};
    std::string library = joinPath(root, "configLibrary");
    std::string index = joinPath(library, "_meta.json");
    std::string entry = joinPath(library, std::string(kOurs) + ".json");
    std::string other = joinPath(library, std::string(kOther) + ".json");
    std::string app = joinPath(root, "claude_desktop_config.json");

    void writeAll() {
        fs::create_directories(u8(library));
        writeFile(index, std::string("\xEF\xBB\xBF{\r\n  \"appliedId\": \"") + kOther +
                             "\",\r\n  \"entries\": [\r\n    {\"id\": \"" + kOther +
                             "\", \"name\": \"Bedrock (work)\"},\r\n    {\"id\": \"" + kOurs +
                             "\", \"name\": \"Quorvel API\"}\r\n  ],\r\n  \"version\": 2\r\n}\r\n");
        writeFile(
            entry,
            "{\"inferenceProvider\":\"bedrock\",\"inferenceGatewayApiKey\":\"sk-old\",\"inferenceModels\":"
            "[\"claude-sonnet-4-5\"],\"otlp\":{\"headers\":{\"x-team\":\"a\"}}}");
        writeFile(other, "{\"inferenceProvider\":\"bedrock\",\"inferenceBedrockRegion\":\"us-east-1\"}");
        writeFile(app,
                  "{\"mcpServers\":{\"filesystem\":{\"command\":\"npx\",\"args\":[\"-y\",\"server-fs\"]}},"
                  "\"deploymentMode\":\"1p\",\"telemetry\":{\"sessionCounter\":12345678901234567890}}");
    }
};

TEST(ClaudeDesktop, FirstUseCreatesTheThreeFiles) {
    DesktopFixture f;
    ASSERT_FALSE(applyClaudeDesktop(kKey, atomicReplace));

    Result<JsonValue> index = parseDesktopJSON(readFile(f.index));
    ASSERT_FALSE(index.err);
    const JsonValue* applied = jsonMember(index.value, "appliedId");
    ASSERT_TRUE(applied && desktopIdValid(applied->text));
    const std::string id = applied->text;
    EXPECT_EQ(readFile(f.index), "{\n  \"appliedId\": \"" + id +
                                     "\",\n  \"entries\": [\n    {\n      \"id\": \"" + id +
                                     "\",\n      \"name\": \"Quorvel API\"\n    }\n  ]\n}\n");
    EXPECT_EQ(readFile(joinPath(f.library, id + ".json")), gatewayHead() +
                                                               "  \"inferenceProvider\": \"gateway\"\n"
                                                               "}\n");
    EXPECT_EQ(readFile(f.app), "{\n  \"deploymentMode\": \"3p\"\n}\n");
    EXPECT_EQ(snapshot(f.root).size(), 3u);  // nothing else left behind
    EXPECT_TRUE(backups(f.root).empty());
}

TEST(ClaudeDesktop, LaterUseKeepsEverythingItDoesNotOwn) {
    DesktopFixture f;
    f.writeAll();
    auto before = snapshot(f.root);
    ASSERT_FALSE(applyClaudeDesktop(kKey, atomicReplace));

    EXPECT_EQ(readFile(f.index),
              std::string("{\n  \"appliedId\": \"") + kOurs +
                  "\",\n  \"entries\": [\n    {\n      \"id\": \"" + kOther +
                  "\",\n      \"name\": \"Bedrock (work)\"\n    },\n    {\n      \"id\": \"" + kOurs +
                  "\",\n      \"name\": \"Quorvel API\"\n    }\n  ],\n  \"version\": 2\n}\n");
    EXPECT_EQ(readFile(f.entry),
              gatewayHead() +
                  "  \"inferenceModels\": [\n    \"claude-sonnet-4-5\"\n  ],\n"
                  "  \"inferenceProvider\": \"gateway\",\n"
                  "  \"otlp\": {\n    \"headers\": {\n      \"x-team\": \"a\"\n    }\n  }\n"
                  "}\n");
    EXPECT_EQ(readFile(f.app),
              "{\n"
              "  \"deploymentMode\": \"3p\",\n"
              "  \"mcpServers\": {\n    \"filesystem\": {\n      \"args\": [\n        \"-y\",\n"
              "        \"server-fs\"\n      ],\n      \"command\": \"npx\"\n    }\n  },\n"
              "  \"telemetry\": {\n    \"sessionCounter\": 12345678901234567000\n  }\n"
              "}\n");
    EXPECT_EQ(readFile(f.other), before.at("configLibrary/" + std::string(kOther) + ".json"));

    // The three old files, under their paths relative to the data folder.
    auto saved = backups(f.root);
    EXPECT_EQ(saved.size(), 3u);
    for (const char* rel : {"claude_desktop_config.json", "configLibrary/_meta.json"})
        EXPECT_EQ(saved[rel], before.at(rel)) << rel;
    std::string entryRel = "configLibrary/" + std::string(kOurs) + ".json";
    EXPECT_EQ(saved[entryRel], before.at(entryRel));
    EXPECT_EQ(snapshot(f.root).size(), before.size());

    // Running again changes nothing further.
    auto after = snapshot(f.root);
    ASSERT_FALSE(applyClaudeDesktop(kKey, atomicReplace));
    EXPECT_EQ(snapshot(f.root), after);
}

TEST(ClaudeDesktop, RefusalsLeaveEveryFileAsItWas) {
    struct Case {
        const char* name;
        std::string file;  // "index", "entry", "app" or "" for none
        std::string bytes;
        std::string key;
        const char* error;
    };
    const std::string good =
        "{\"entries\":[{\"id\":\"" + std::string(kOurs) + "\",\"name\":\"Quorvel API\"}]";
    const Case cases[] = {
        {"managed by true", "index", good + ",\"hybridPointer\":true}", kKey,
         "DESKTOP_CONFIG_MANAGED_CONFLICT"},
        {"managed by a string", "index", good + ",\"hybridPointer\":\"org\"}", kKey,
         "DESKTOP_CONFIG_MANAGED_CONFLICT"},
        {"upper-case id", "index",
         "{\"entries\":[{\"id\":\"11111111-2222-4333-8444-55555555555A\",\"name\":\"x\"}]}", kKey,
         "DESKTOP_CONFIG_INVALID_META"},
        {"name a number", "index", "{\"entries\":[{\"id\":\"" + std::string(kOther) + "\",\"name\":1}]}",
         kKey, "DESKTOP_CONFIG_INVALID_META"},
        {"index empty", "index", "", kKey, "DESKTOP_CONFIG_INVALID_JSON"},
        {"index a list", "index", "[]", kKey, "DESKTOP_CONFIG_INVALID_JSON"},
        {"entry file null", "entry", "null", kKey, "DESKTOP_CONFIG_INVALID_JSON"},
        {"app configuration a list", "app", "[{\"deploymentMode\":\"1p\"}]", kKey,
         "DESKTOP_CONFIG_INVALID_JSON"},
        {"app configuration truncated", "app", "{\"deploymentMode\":", kKey, "DESKTOP_CONFIG_INVALID_JSON"},
        {"key of 8193 bytes", "", "", std::string(8193, 'k'), "DESKTOP_CONFIG_INPUT"},
        {"key with an inner space", "", "", "sk-a b", "DESKTOP_CONFIG_INPUT"},
        {"key with a tab", "", "", "sk-a\tb", "DESKTOP_CONFIG_INPUT"},
        {"empty key", "", "", "", "DESKTOP_CONFIG_INPUT"},
    };
    for (const Case& c : cases) {
        DesktopFixture f;
        f.writeAll();
        if (c.file == "index") writeFile(f.index, c.bytes);
        if (c.file == "entry") writeFile(f.entry, c.bytes);
        if (c.file == "app") writeFile(f.app, c.bytes);
        auto before = snapshot(f.root);
        Error err = applyClaudeDesktop(c.key, atomicReplace);
        EXPECT_TRUE(err.is(c.error)) << c.name << ": " << err.text();
        EXPECT_EQ(snapshot(f.root), before) << c.name;
        EXPECT_TRUE(backups(f.root).empty()) << c.name;
    }
}

TEST(ClaudeDesktop, AcceptedFormsOfTheIndex) {
    struct Case {
        const char* name;
        std::string index;
    };
    const Case cases[] = {
        {"hybridPointer empty string", "{\"entries\":[],\"hybridPointer\":\"\"}"},
        {"hybridPointer false", "{\"entries\":[],\"hybridPointer\":false}"},
        {"hybridPointer null", "{\"entries\":[],\"hybridPointer\":null}"},
        {"hybridPointer zero", "{\"entries\":[],\"hybridPointer\":0}"},
    };
    for (const Case& c : cases) {
        DesktopFixture f;
        fs::create_directories(u8(f.library));
        writeFile(f.index, c.index);
        EXPECT_FALSE(applyClaudeDesktop(std::string(8192, 'k'), atomicReplace)) << c.name;
        EXPECT_EQ(readFile(f.app), "{\n  \"deploymentMode\": \"3p\"\n}\n") << c.name;
        // The unset pointer is kept as it was.
        Result<JsonValue> index = parseDesktopJSON(readFile(f.index));
        ASSERT_FALSE(index.err) << c.name;
        EXPECT_NE(jsonMember(index.value, "hybridPointer"), nullptr) << c.name;
    }
}

TEST(ClaudeDesktop, FileThatIsAFolderIsRefused) {
    DesktopFixture f;
    f.writeAll();
    fs::remove(u8(f.app));
    fs::create_directory(u8(f.app));
    auto before = snapshot(f.root);
    EXPECT_TRUE(applyClaudeDesktop(kKey, atomicReplace).is("CONFIG_NOT_REGULAR"));
    EXPECT_EQ(snapshot(f.root), before);
}

TEST(ClaudeDesktop, OversizedFileIsARefusal) {
    DesktopFixture f;
    f.writeAll();
    test::makeSparse(f.app, 900ull << 30);
    EXPECT_EQ(applyClaudeDesktop(kKey, atomicReplace).text(), "CONFIG_TOO_LARGE");
    EXPECT_EQ(fs::file_size(u8(f.app)), 900ull << 30);
}

TEST(ClaudeDesktop, LibraryFolderAsLinkIsRefused) {
    DesktopFixture f;
    fs::create_directories(u8(f.dir.file("elsewhere")));
    fs::create_directories(u8(f.root));
    std::error_code ec;
    fs::create_directory_symlink(u8(f.dir.file("elsewhere")), u8(f.library), ec);
    if (ec) GTEST_SKIP() << "links cannot be made here: " << ec.message();
    EXPECT_TRUE(applyClaudeDesktop(kKey, atomicReplace).is("CONFIG_DIRECTORY_LINK"));
    EXPECT_TRUE(test::listDir(f.dir.file("elsewhere")).empty());
}

TEST(ClaudeDesktop, DataFolder) {
    test::TempDir dir;
    const std::string local = dir.file("Local");
    const std::string sep(1, kPathSeparator);
    struct Case {
        const char* name;
        std::string userDataDir, localAppData, home;
        std::string want;  // empty: "DESKTOP_CONFIG_PATH"
    };
    const Case cases[] = {
        {"default under LOCALAPPDATA", "", local, dir.path, joinPath(local, "Claude-3p")},
        {"CLAUDE_USER_DATA_DIR itself, cleaned",
         dir.path + sep + "x" + sep + "." + sep + ".." + sep + "data" + sep, local, dir.path,
         joinPath(dir.path, "data")},
        {"CLAUDE_USER_DATA_DIR wins without a home", dir.file("data"), "", "", dir.file("data")},
        {"CLAUDE_USER_DATA_DIR relative", "data", local, dir.path, ""},
        {"LOCALAPPDATA relative", "", "Local", dir.path, ""},
        {"LOCALAPPDATA unset", "", "", dir.path, ""},
        {"home unknown", "", local, "", ""},
        {"home relative", "", local, "home", ""},
    };
#ifdef _WIN32
    const char* homeVar = "USERPROFILE";
#else
    const char* homeVar = "HOME";
#endif
    for (const Case& c : cases) {
        test::ScopedEnv a("CLAUDE_USER_DATA_DIR", c.userDataDir), b("LOCALAPPDATA", c.localAppData),
            h(homeVar, c.home);
        Result<std::string> root = claudeDesktopRoot();
        if (c.want.empty()) {
            EXPECT_TRUE(root.err.is("DESKTOP_CONFIG_PATH")) << c.name << ": " << root.err.text();
        } else {
            EXPECT_FALSE(root.err) << c.name << ": " << root.err.text();
            EXPECT_EQ(root.value, c.want) << c.name;
        }
    }
}

// The write itself, with a stand-in replace that fails or damages one target.
struct WriteFixture {
    test::TempDir dir;
    std::string root = dir.path;
    std::string a = dir.file("a.json"), b = joinPath(dir.file("lib"), "b.json"), c = dir.file("c.json");
    std::vector<std::pair<std::string, std::string>> contents = {
        {a, "new a\n"}, {b, "new b\n"}, {c, "new c\n"}};
    WriteFixture() {
        fs::create_directories(u8(dir.file("lib")));
        writeFile(a, "old a");
        writeFile(c, "");  // an empty file is a file: restored empty, not removed
        // b is missing
    }
};

TEST(ClaudeDesktop, FailedReplaceRestoresEveryTargetByteForByte) {
    for (std::size_t failAt = 0; failAt < 3; ++failAt) {
        for (bool damage : {false, true}) {
            WriteFixture f;
            auto before = snapshot(f.root);
            const std::string target = f.contents[failAt].first;
            DesktopReplace replace = [&](const std::string& from, const std::string& to) -> Error {
                if (to != target || from.find(".rollback.tmp") != std::string::npos)
                    return atomicReplace(from, to);
                if (!damage) return Error::code("REPLACE_INJECTED");
                Error err = atomicReplace(from, to);
                writeFile(to, "damaged");
                return err;
            };
            Error err = writeDesktopUpdates(f.root, f.contents, {}, replace);
            const std::string label = "failing at " + std::to_string(failAt) + (damage ? " by damage" : "");
            EXPECT_EQ(err.text(), damage ? "DESKTOP_CONFIG_VERIFY" : "REPLACE_INJECTED") << label;
            EXPECT_EQ(snapshot(f.root), before) << label;  // also: no temporary or rollback file left
            auto saved = backups(f.root);
            EXPECT_EQ(saved.size(), 2u) << label;
            EXPECT_EQ(saved["a.json"], "old a") << label;
            EXPECT_EQ(saved["c.json"], "") << label;
        }
    }
}

TEST(ClaudeDesktop, RestoreIsNotBlockedByAFileLeftFromACrash) {
    WriteFixture f;
    // What a run killed in the middle of a restore left beside two targets.
    writeFile(f.a + ".rollback.tmp", "left by a crash");
    writeFile(f.c + ".rollback.tmp", "left by a crash");
    auto before = snapshot(f.root);
    DesktopReplace replace = [&](const std::string& from, const std::string& to) -> Error {
        if (to == f.c && from.find(".rollback.tmp") == std::string::npos)
            return Error::code("REPLACE_INJECTED");
        return atomicReplace(from, to);
    };
    EXPECT_EQ(writeDesktopUpdates(f.root, f.contents, {}, replace).text(), "REPLACE_INJECTED");
    EXPECT_EQ(snapshot(f.root), before);  // "a" restored, "b" removed, the crash's files untouched
}

TEST(ClaudeDesktop, ChangeBetweenReadingAndReplacingStopsTheWrite) {
    struct Case {
        const char* name;
        std::string WriteFixture::*target;
        bool unreadable;  // else another program writes the file
    };
    const Case cases[] = {
        {"existing file rewritten", &WriteFixture::a, false},
        {"missing file appeared", &WriteFixture::b, false},
        {"empty file rewritten", &WriteFixture::c, false},
        {"file no longer readable", &WriteFixture::a, true},
    };
    const std::string other = "written by another program";
    for (const Case& c : cases) {
        WriteFixture f;
        const std::string target = f.*c.target;
        auto before = snapshot(f.root);
        std::map<std::string, int> reads;
        GuardedFileOps ops;
        ops.read = [&](const std::string& path, std::uint64_t cap) -> ReadResult {
            if (path == target && ++reads[path] == 2) {
                if (c.unreadable) return {std::nullopt, Error::code("READ_INJECTED")};
                writeFile(path, other);
            }
            return regularRead(path, cap);
        };
        int replaced = 0;
        ops.replace = [&](const std::string& from, const std::string& to) {
            ++replaced;
            return atomicReplace(from, to);
        };
        Error err = writeDesktopUpdatesWith(f.root, f.contents, {}, ops);
        EXPECT_EQ(err.text(), "DESKTOP_CONFIG_CHANGED") << c.name;
        EXPECT_EQ(reads[target], 2) << c.name;  // stopped by the second look, not the first
        EXPECT_EQ(replaced, 0) << c.name;
        if (!c.unreadable) before[text(fs::relative(u8(target), u8(f.root)))] = other;
        EXPECT_EQ(snapshot(f.root), before) << c.name;  // the other program's file kept, no temporary left
        EXPECT_EQ(backups(f.root).size(), 2u) << c.name;
    }
}

TEST(ClaudeDesktop, ChangedTargetStopsTheWrite) {
    struct Case {
        const char* name;
        std::map<std::string, std::optional<std::string>> expected;
    };
    WriteFixture probe;  // paths only
    auto rebase = [&](const std::string& p, const WriteFixture& f) {
        return joinPath(f.root, p.substr(probe.root.size() + 1));
    };
    const Case cases[] = {
        {"other bytes", {{probe.a, "what was read"}}},
        {"appeared since reading", {{probe.a, std::nullopt}}},
        {"vanished since reading", {{probe.c, ""}, {probe.b, "was there"}}},
    };
    for (const Case& c : cases) {
        WriteFixture f;
        std::map<std::string, std::optional<std::string>> expected;
        for (const auto& [p, v] : c.expected)
            expected[rebase(p, f)] = v;
        auto before = snapshot(f.root);
        int calls = 0;
        Error err = writeDesktopUpdates(f.root, f.contents, expected,
                                        [&](const std::string& s, const std::string& t) {
                                            ++calls;
                                            return atomicReplace(s, t);
                                        });
        EXPECT_TRUE(err.is("DESKTOP_CONFIG_CHANGED")) << c.name << ": " << err.text();
        EXPECT_EQ(calls, 0) << c.name;
        EXPECT_EQ(snapshot(f.root), before) << c.name;
    }
    // Matching expectations let it through.
    WriteFixture f;
    std::map<std::string, std::optional<std::string>> expected = {
        {f.a, "old a"}, {f.b, std::nullopt}, {f.c, ""}};
    ASSERT_FALSE(writeDesktopUpdates(f.root, f.contents, expected, atomicReplace));
    EXPECT_EQ(readFile(f.b), "new b\n");
}

TEST(ClaudeDesktop, TargetOutsideTheDataFolderIsRefused) {
    WriteFixture f;
    test::TempDir elsewhere;
    std::string outside = elsewhere.file("x.json");
    writeFile(outside, "keep");
    Error err = writeDesktopUpdates(f.root, {{f.a, "new"}, {outside, "new"}}, {}, atomicReplace);
    EXPECT_TRUE(err.is("DESKTOP_CONFIG_PATH")) << err.text();
    EXPECT_EQ(readFile(outside), "keep");
    EXPECT_EQ(readFile(f.a), "old a");
    EXPECT_FALSE(exists(f.a + ".rollback.tmp"));
    EXPECT_EQ(test::listDir(f.root).size(), 4u);  // a.json, c.json, lib, quorvel-backups
}

TEST(ClaudeDesktop, CommandTexts) {
    enum Step { ok, notFound, failed };
    struct Case {
        const char* name;
        bool badIndex;
        Step restart;
        std::string text;
        bool restartCalled;
        int replacesThatWork = -1;  // -1: all of them
        bool locked = false;
        bool unchanged = false;
    };
    DesktopFixture f;  // one folder for every case: the texts name it
    const Case cases[] = {
        {"saved and restarted", false, ok, "Claude Desktop 配置已保存，并已重启。", true},
        {"not installed", false, notFound, "配置已保存，未找到 Claude Desktop，请先从一键安装中安装。", true},
        {"restart failed", false, failed, "配置已保存，请手动重启 Claude Desktop。", true},
        {"write refused: nothing restarted", true, ok,
         "Claude Desktop 配置写入失败，请检查应用是否已安装及配置目录权限。", false, -1, false, true},
        {"rollback failed: the backups named, no claim that nothing changed", false, ok,
         "Claude Desktop 配置写入失败，且未能全部恢复原配置，请保留 " + joinPath(f.root, "quorvel-backups") +
             " 中的备份。",
         false, 1},
        {"another run holds the lock", false, ok,
         "Claude Desktop 配置被占用，或上次异常退出留下了锁；请查看使用说明。", false, -1, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(u8(f.root));
        f.writeAll();
        if (c.badIndex) writeFile(f.index, "{\"entries\":[{\"id\":1,\"name\":\"x\"}]}");
        if (c.locked) writeFile(joinPath(f.root, kConfigLockFile), "");
        auto before = snapshot(f.root);
        bool restartCalled = false;
        int replaces = 0;
        ReplaceFile replace = [&](const std::string& from, const std::string& to) {
            if (c.replacesThatWork >= 0 && replaces++ >= c.replacesThatWork) return Error::code("busy");
            return atomicReplace(from, to);
        };
        std::string text = runClaudeDesktopConfiguration(kKey, replace, [&] {
            restartCalled = true;
            return c.restart == ok ? Error{} : exitError(c.restart == notFound ? 2 : 1);
        });
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(restartCalled, c.restartCalled);
        EXPECT_EQ(snapshot(f.root) == before, c.unchanged);  // written unless refused
    }
}

}  // namespace
}  // namespace kestrive
