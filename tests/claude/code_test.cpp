#include <gtest/gtest.h>

#include <filesystem>

#include "claude/code.h"
#include "claude/paths.h"
#include "kestrive/settings.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/tempdir.h"

namespace kestrive {
namespace {

namespace fs = std::filesystem;
using test::exists;
using test::listDir;
using test::readFile;
using test::writeFile;

#ifdef _WIN32
constexpr char kHomeVar[] = "USERPROFILE";
#else
constexpr char kHomeVar[] = "HOME";
#endif

fs::path u8(const std::string& s) {
    return fs::path(std::u8string(s.begin(), s.end()));
}

std::string expectedSettings(const std::string& escapedKey) {
    return std::string("{\n  \"$schema\": \"") + settings::kSchemaUrl +
           "\",\n  \"effortLevel\": \"high\",\n  \"env\": {\n    \"ANTHROPIC_AUTH_TOKEN\": \"" + escapedKey +
           "\",\n    \"ANTHROPIC_BASE_URL\": \"" + settings::kApiBaseUrl +
           "\",\n    \"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC\": \"1\"\n  }\n}\n";
}

TEST(ClaudeCode, SettingsContent) {
    Result<std::string> s = claudeSettings("sk-<a>&b");
    ASSERT_FALSE(s.err);
    EXPECT_EQ(s.value, expectedSettings("sk-\\u003ca\\u003e\\u0026b"));

    struct Case {
        const char* name;
        std::string key;
        bool ok;
    };
    const Case cases[] = {
        {"8192 bytes", std::string(8192, 'k'), true},
        {"8193 bytes", std::string(8193, 'k'), false},
        {"inner space", "sk-a b", false},
        {"inner tab", "sk-a\tb", false},
        {"trailing line feed", "sk-ab\n", false},
        {"no-break space",
         "sk-a\xC2\xA0"
         "b",
         false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        Result<std::string> r = claudeSettings(c.key);
        if (c.ok) {
            EXPECT_FALSE(r.err) << c.name;
        } else {
            EXPECT_TRUE(r.err.is("CONFIG_INPUT")) << c.name << ": " << r.err.text();
        }
    }
}

TEST(ClaudeCode, ConfigurationFolder) {
    test::TempDir dir;
    const std::string home = dir.file("home");
    const std::string sep(1, kPathSeparator);
    struct Case {
        const char* name;
        std::string configDir, home;
        std::string want;   // empty: error
        const char* error;  // when want is empty
    };
    const Case cases[] = {
        {"unset", "", home, joinPath(home, ".claude"), ""},
        {"tilde and slash", "~/cc", home, joinPath(home, "cc"), ""},
        {"tilde and backslash", "~\\cc", home, joinPath(home, "cc"), ""},
        {"absolute, cleaned", dir.path + sep + "a" + sep + sep + "." + sep + ".." + sep + "cc" + sep, home,
         joinPath(dir.path, "cc"), ""},
        {"relative", "cc" + sep + "x", home, "", "CONFIG_PATH"},
        {"tilde alone is a relative name", "~", home, "", "CONFIG_PATH"},
        {"home unknown", "", "", "", "PROFILE_FOLDER"},
        {"home unknown even with an absolute folder", dir.file("cc"), "", "", "PROFILE_FOLDER"},
    };
    for (const Case& c : cases) {
        test::ScopedEnv a("CLAUDE_CONFIG_DIR", c.configDir), h(kHomeVar, c.home);
        Result<std::string> r = claudeDir();
        if (c.want.empty()) {
            EXPECT_TRUE(r.err.is(c.error)) << c.name << ": " << r.err.text();
        } else {
            EXPECT_FALSE(r.err) << c.name << ": " << r.err.text();
            EXPECT_EQ(r.value, c.want) << c.name;
        }
    }
}

TEST(ClaudeCode, ErrorMessages) {
    struct Case {
        std::string error;
        const char* code;
    };
    const Case cases[] = {
        {"CONFIG_ROLLBACK_FAILED", "CONFIG_ROLLBACK_FAILED"},
        {"CONFIG_WRITE_FAILED: CONFIG_ROLLBACK_FAILED", "CONFIG_ROLLBACK_FAILED"},
        {"CONFIG_LOCKED", "CONFIG_LOCKED"},
        {"CONFIG_CHANGED", "CONFIG_CHANGED"},
        {"CLAUDE_CONFIG_READ: CONFIG_NOT_REGULAR", "CLAUDE_CONFIG_READ"},
        {"CONFIG_WRITE_FAILED: CLAUDE_CONFIG_REMOVE: Permission denied", "CLAUDE_CONFIG_REMOVE"},
        {"CONFIG_WRITE_FAILED: CLAUDE_CONFIG_REBUILD: No space left", "CLAUDE_CONFIG_REBUILD"},
        // Earlier codes in the list win wherever they stand in the text.
        {"CLAUDE_CONFIG_READ: CONFIG_CHANGED", "CONFIG_CHANGED"},
        {"CLAUDE_CONFIG_REBUILD: CONFIG_LOCKED", "CONFIG_LOCKED"},
        {"CONFIG_PATH", "VS03"},
        {"CONFIG_DIRECTORY_LINK", "VS03"},
        {"CONFIG_WRITE_FAILED: CONFIG_VERIFY", "VS03"},
        {"PROFILE_FOLDER", "VS03"},
    };
    for (const Case& c : cases) {
        std::string text = claudeConfigErrorMessage(Error::code(c.error));
        EXPECT_NE(text.find(std::string("（编号：") + c.code + "）"), std::string::npos)
            << c.error << " -> " << text;
        EXPECT_EQ(text.rfind("）"), text.size() - std::string("）").size()) << c.error;
    }
    EXPECT_EQ(claudeConfigErrorMessage(Error::code("CONFIG_LOCKED")),
              "配置目录被锁定，原配置未修改。请检查是否有另一个配置程序正在运行。（编号：CONFIG_LOCKED）");
    EXPECT_EQ(claudeConfigErrorMessage(Error::code("CONFIG_PATH")),
              "配置备份或写入失败，请检查 .claude 目录权限、磁盘空间及备份。（编号：VS03）");
}

TEST(ClaudeCode, NotFoundIsExitCodeTwoOnly) {
    EXPECT_TRUE(vsCodeNotFound(exitError(2)));
    EXPECT_FALSE(vsCodeNotFound(exitError(1)));
    EXPECT_FALSE(vsCodeNotFound(exitError(3)));
    EXPECT_FALSE(vsCodeNotFound(Error::code("PROCESS_TIMEOUT")));
    EXPECT_FALSE(vsCodeNotFound(Error::code("APP_SYSTEM_PATH")));
    EXPECT_FALSE(vsCodeNotFound(Error{}));
}

// A Claude folder in a private home, with the settings file as a user left it.
struct ClaudeFixture {
    test::TempDir dir;
    std::string folder = dir.file("claude-config");
    test::ScopedEnv env{"CLAUDE_CONFIG_DIR", folder};
    test::ScopedEnv home{kHomeVar, dir.path};
    std::string settings = joinPath(folder, "settings.json");
    const std::string key = "sk-ant-quorvel-0123456789";
    const std::string old =
        "{\"permissions\":{\"allow\":[\"Bash(npm run:*)\"]},\"model\":\"opus\",\"hooks\":{}}\n";

    ClaudeFixture() { fs::create_directories(u8(folder)); }
    // Names in the folder other than the backup folder.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& n : listDir(folder))
            if (n != "quorvel-backups" && n != "settings.json") names.push_back(n);
        return names;
    }
    // The files of the one backup folder, by name (its change record aside).
    std::map<std::string, std::string> backups() const {
        std::map<std::string, std::string> files;
        std::string base = joinPath(folder, "quorvel-backups");
        for (const auto& stamp : listDir(base))
            for (const auto& n : listDir(joinPath(base, stamp)))
                if (n != kChangeRecordFile) files[n] = readFile(joinPath(joinPath(base, stamp), n));
        return files;
    }
};

TEST(ClaudeCode, WritesTheSettingsFile) {
    for (bool existed : {false, true}) {
        ClaudeFixture f;
        if (existed) writeFile(f.settings, f.old);
        std::string note = "unset";
        ASSERT_FALSE(applyClaude(f.key, atomicReplace, &note)) << existed;
        EXPECT_EQ(note, "") << existed;
        if (existed) {
            // The customer's permissions and hooks stay, after the generated members; the model does not.
            std::string generated = expectedSettings(f.key);
            std::string want = generated.substr(0, generated.rfind('}')) +
                               ",\"permissions\":{\"allow\":[\"Bash(npm run:*)\"]},\"hooks\":{}}";
            EXPECT_EQ(writeJson(parseJson(readFile(f.settings)).value), writeJson(parseJson(want).value));
        } else {
            EXPECT_EQ(readFile(f.settings), expectedSettings(f.key));
        }
        EXPECT_TRUE(f.leftovers().empty()) << existed;  // no lock, temporary or rollback file
        auto saved = f.backups();
        if (existed) {
            EXPECT_EQ(saved.size(), 1u);
            EXPECT_EQ(saved["settings.json"], f.old);  // the user's keys live on only here
        } else {
            EXPECT_TRUE(saved.empty());
            EXPECT_TRUE(exists(joinPath(f.folder, "quorvel-backups")));
        }
    }
}

TEST(ClaudeCode, FailuresLeaveTheOldFile) {
    enum class Fault { none, move, remove, moveAndRecreate, damage, damageThenRestoreMove, changedAfterRead };
    struct Case {
        const char* name;
        Fault fault;
        bool existed;
        const char* error;        // whole text
        const char* messageCode;  // in the user's text
    };
    const Case cases[] = {
        {"move fails, old file put back", Fault::move, true,
         "CONFIG_WRITE_FAILED: CLAUDE_CONFIG_REBUILD: MOVE_INJECTED", "CLAUDE_CONFIG_REBUILD"},
        {"move fails, no old file", Fault::move, false,
         "CONFIG_WRITE_FAILED: CLAUDE_CONFIG_REBUILD: MOVE_INJECTED", "CLAUDE_CONFIG_REBUILD"},
        {"old file cannot be deleted", Fault::remove, true,
         "CONFIG_WRITE_FAILED: CLAUDE_CONFIG_REMOVE: REMOVE_INJECTED", "CLAUDE_CONFIG_REMOVE"},
        {"move and recreate fail", Fault::moveAndRecreate, true,
         "CONFIG_WRITE_FAILED: CONFIG_ROLLBACK_FAILED", "CONFIG_ROLLBACK_FAILED"},
        {"read-back differs, rolled back", Fault::damage, true, "CONFIG_WRITE_FAILED: CONFIG_VERIFY", "VS03"},
        {"read-back differs, new file removed", Fault::damage, false, "CONFIG_WRITE_FAILED: CONFIG_VERIFY",
         "VS03"},
        // The rollback's own move fails but re-creating the old file works: restored.
        {"read-back differs, old file re-created", Fault::damageThenRestoreMove, true,
         "CONFIG_WRITE_FAILED: CONFIG_VERIFY", "VS03"},
        {"changed by another program after reading", Fault::changedAfterRead, true, "CONFIG_CHANGED",
         "CONFIG_CHANGED"},
    };
    for (const Case& c : cases) {
        ClaudeFixture f;
        if (c.existed) writeFile(f.settings, f.old);
        const std::string other = "{\"written\":\"by another program\"}\n";
        GuardedFileOps ops;
        int reads = 0;
        bool moved = false;
        ops.read = [&](const std::string& path, std::uint64_t cap) {
            if (c.fault == Fault::changedAfterRead && path == f.settings && reads++ == 1)
                writeFile(f.settings, other);
            return regularRead(path, cap);
        };
        ops.replace = [&](const std::string& from, const std::string& to) -> Error {
            bool ours = to == f.settings && !moved;
            if (ours && (c.fault == Fault::move || c.fault == Fault::moveAndRecreate))
                return Error::code("MOVE_INJECTED");
            if (to == f.settings && moved && c.fault == Fault::damageThenRestoreMove)
                return Error::code("MOVE_INJECTED");
            Error err = atomicReplace(from, to);
            if (ours && (c.fault == Fault::damage || c.fault == Fault::damageThenRestoreMove)) {
                moved = true;
                writeFile(to, "damaged");
            }
            return err;
        };
        ops.remove = [&](const std::string& path) {
            return (c.fault == Fault::remove && path == f.settings) ? Error::code("REMOVE_INJECTED")
                                                                    : removeFile(path);
        };
        ops.create = [&](const std::string& path, std::string_view bytes) {
            return (c.fault == Fault::moveAndRecreate && path == f.settings) ? Error::code("CREATE_INJECTED")
                                                                             : createPrivate(path, bytes);
        };
        Error err = applyClaudeWith(f.key, ops);
        EXPECT_EQ(err.text(), c.error) << c.name;
        std::string message = claudeConfigErrorMessage(err);
        EXPECT_NE(message.find(std::string("（编号：") + c.messageCode + "）"), std::string::npos) << c.name;
        if (c.fault == Fault::changedAfterRead) {
            EXPECT_EQ(readFile(f.settings), other) << c.name;
        } else if (c.fault == Fault::moveAndRecreate) {
            EXPECT_FALSE(exists(f.settings)) << c.name;  // the case the backups are kept for
        } else if (c.existed) {
            EXPECT_EQ(readFile(f.settings), f.old) << c.name;
        } else {
            EXPECT_FALSE(exists(f.settings)) << c.name;
        }
        EXPECT_TRUE(f.leftovers().empty()) << c.name;
        if (c.existed && c.fault != Fault::changedAfterRead) {
            EXPECT_EQ(f.backups()["settings.json"], f.old) << c.name;
        }
    }
}

TEST(ClaudeCode, RefusedBeforeAnythingIsWritten) {
    {
        ClaudeFixture f;  // a lock left behind by a killed run
        writeFile(f.settings, f.old);
        writeFile(joinPath(f.folder, ".quorvel-config.lock"), "");
        EXPECT_TRUE(applyClaude(f.key).is("CONFIG_LOCKED"));
        EXPECT_EQ(readFile(f.settings), f.old);
        EXPECT_TRUE(exists(joinPath(f.folder, ".quorvel-config.lock")));
        EXPECT_FALSE(exists(joinPath(f.folder, "quorvel-backups")));
    }
    {
        ClaudeFixture f;
        fs::create_directory(u8(f.settings));
        Error err = applyClaude(f.key);
        EXPECT_EQ(err.text(), "CLAUDE_CONFIG_READ: CONFIG_NOT_REGULAR");
        EXPECT_TRUE(fs::is_directory(u8(f.settings)));
        EXPECT_FALSE(exists(joinPath(f.folder, "quorvel-backups")));
    }
    {
        ClaudeFixture f;  // a damaged file announcing 900 GB
        test::makeSparse(f.settings, 900ull << 30);
        EXPECT_EQ(applyClaude(f.key).text(), "CLAUDE_CONFIG_READ: CONFIG_TOO_LARGE");
        EXPECT_FALSE(exists(joinPath(f.folder, "quorvel-backups")));
    }
    {
        ClaudeFixture f;
        ASSERT_TRUE(applyClaude(std::string(8193, 'k')).is("CONFIG_INPUT"));
        EXPECT_TRUE(listDir(f.folder).empty());
    }
}

TEST(ClaudeCode, SettingsFileAsLinkIsRefused) {
    ClaudeFixture f;
    writeFile(f.dir.file("real.json"), f.old);
    std::error_code ec;
    fs::create_symlink(u8(f.dir.file("real.json")), u8(f.settings), ec);
    if (ec) GTEST_SKIP() << "links cannot be made here: " << ec.message();
    EXPECT_EQ(applyClaude(f.key).text(), "CLAUDE_CONFIG_READ: CONFIG_NOT_REGULAR");
    EXPECT_EQ(readFile(f.dir.file("real.json")), f.old);
}

TEST(ClaudeCode, VSCodeCommandTexts) {
    enum Step { ok, notFound, failed };
    auto result = [](Step s) { return s == ok ? Error{} : exitError(s == notFound ? 2 : 1); };
    struct Case {
        const char* name;
        std::string key;
        Step stop, restart;
        bool locked;
        std::string text;
        bool written, stopCalled, restartCalled;
        std::optional<std::string> existing = std::nullopt;
    };
    const std::string key = "sk-ant-quorvel-0123456789";
    const Case cases[] = {
        {"all well", key, ok, ok, false, "旧配置已备份，新配置已写入，VS Code 已重新启动。", true, true,
         true},
        {"VS Code was not running anywhere", key, notFound, notFound, false,
         "新配置已保存，未找到 VS Code，请先安装。", true, true, true},
        {"restart failed", key, ok, failed, false, "新配置已保存，请手动启动 VS Code。（编号：VS02）", true,
         true, true},
        {"cannot close", key, failed, ok, false,
         "无法关闭 VS Code，原配置未修改。请保存工作并检查运行权限。（编号：VS01）", false, true, false},
        {"key with a space", "sk-a b", ok, ok, false, "请先保存完整的 Claude API，原配置未修改。", false,
         false, false},
        {"key of 8193 bytes", std::string(8193, 'k'), ok, ok, false,
         "请先保存完整的 Claude API，原配置未修改。", false, false, false},
        {"existing file not JSON: replaced, and the text says so", key, ok, ok, false,
         "旧配置已备份，新配置已写入，VS Code 已重新启动。（原配置无法解析，未保留自定义设置，已备份。）",
         true, true, true, "{\"permissions\": "},
        {"existing file nested as deep as the reader goes: kept", key, ok, ok, false,
         "旧配置已备份，新配置已写入，VS Code 已重新启动。", true, true, true,
         "{\"permissions\":{\"deny\":" + std::string(kJsonMaxDepth - 2, '[') +
             std::string(kJsonMaxDepth - 2, ']') + "}}"},
        {"existing file nested one deeper: replaced, and the text says so", key, ok, ok, false,
         "旧配置已备份，新配置已写入，VS Code 已重新启动。（原配置无法解析，未保留自定义设置，已备份。）",
         true, true, true,
         "{\"permissions\":{\"deny\":" + std::string(kJsonMaxDepth - 1, '[') +
             std::string(kJsonMaxDepth - 1, ']') + "}}"},
        {"empty existing file: nothing to keep, nothing to say", key, ok, ok, false,
         "旧配置已备份，新配置已写入，VS Code 已重新启动。", true, true, true, ""},
        {"a credential in env: left out, and the text names it", key, ok, failed, false,
         "新配置已保存，请手动启动 VS Code。（编号：VS02）（未保留原配置中决定请求去向或凭据的变量 "
         "CLAUDE_CODE_OAUTH_TOKEN，已备份。）",
         true, true, true, "{\"env\":{\"CLAUDE_CODE_OAUTH_TOKEN\":\"sk-ant-oat01-x\"}}"},
        {"folder locked: VS Code stays closed", key, ok, ok, true,
         "配置目录被锁定，原配置未修改。请检查是否有另一个配置程序正在运行。（编号：CONFIG_LOCKED）", false,
         true, false},
    };
    for (const Case& c : cases) {
        ClaudeFixture f;
        if (c.locked) writeFile(joinPath(f.folder, ".quorvel-config.lock"), "");
        if (c.existing) writeFile(f.settings, *c.existing);
        bool stopCalled = false, restartCalled = false;
        std::string text = runVSCodeConfiguration(
            c.key,
            [&] {
                stopCalled = true;
                return result(c.stop);
            },
            [&] {
                restartCalled = true;
                return result(c.restart);
            },
            atomicReplace);
        EXPECT_EQ(text, c.text) << c.name;
        EXPECT_EQ(exists(f.settings), c.written) << c.name;
        EXPECT_EQ(stopCalled, c.stopCalled) << c.name;
        EXPECT_EQ(restartCalled, c.restartCalled) << c.name;
    }
}

}  // namespace
}  // namespace kestrive
