// A Codex switch and the Claude Code configuration through the window, over
// files that hold the customer's own settings: the settings stay (compared as
// parsed values) and the backup holds each file as it was.
#include <gtest/gtest.h>

#include "platform/toml.h"

#include <filesystem>
#include <string>

#include "acceptance/driver.h"
#include "acceptance/standin.h"
#include "assets/builtin.h"
#include "codex/catalogue.h"
#include "platform/files.h"
#include "platform/json.h"

namespace kestrive::acceptance {
namespace {

std::string read(const std::wstring& path) {
    ReadResult r = regularRead(narrow(path));
    EXPECT_TRUE(!r.err && r.bytes) << narrow(path);
    return r.bytes ? *r.bytes : std::string();
}

// The one file of that name in the folder's one backup run.
std::string backedUp(const std::wstring& folder, const std::wstring& name) {
    std::vector<std::filesystem::path> runs;
    for (const auto& entry : std::filesystem::directory_iterator(folder + L"\\quorvel-backups"))
        runs.push_back(entry.path());
    EXPECT_EQ(runs.size(), 1u);
    return runs.empty() ? std::string() : read((runs[0] / name).wstring());
}

constexpr char kKey[] = "sk-claude-acceptance-0123456789";

// Starts Kestrive and saves the "claude" key.
HWND startWithClaudeKey(App& app, const Profile& profile) {
    if (!app.start(paths().program, profile)) return nullptr;
    HWND main = app.waitForWindow();
    if (!main) return nullptr;
    click(main, 402);
    setEditText(main, 302, kKey);
    click(main, 202);
    return main;
}

const char kCodexConfig[] =
    "model = \"o3\"\n"
    "profile = \"work\"\n"
    "approval_policy = \"never\"\n"
    "[mcp_servers.docs]\n"
    "command = \"npx\"\n"
    "args = [\"-y\", \"@acme/docs-mcp\"]\n"
    "env = { DOCS_TOKEN = \"t-1\" }\n"
    "[projects.'C:\\Users\\张三\\repo']\n"
    "trust_level = \"trusted\"\n"
    "[profiles.work]\n"
    "model = \"o3\"\n";

TEST(Carry, CodexSwitchKeepsTheCustomersSettings) {
    Profile profile;
    StandIn standIn(L"0", profile);
    if (!standIn.ready) GTEST_SKIP() << "the stand-in replaces powershell.exe only inside a Wine prefix";
    const std::wstring codex = profile.userProfile() + L"\\.codex";
    std::filesystem::create_directories(codex);
    writeBytes(codex + L"\\config.toml", kCodexConfig);
    auto catalogue = validateProfiles(builtinProfilesGz());
    ASSERT_FALSE(catalogue.err);
    const std::string model = catalogue.value[1].Default;  // the "claude" row

    App app;
    HWND main = startWithClaudeKey(app, profile);
    ASSERT_TRUE(main);
    click(main, 403);
    click(main, 102);
    ASSERT_TRUE(waitForStatus(main, "已切换至 " + model + "，ChatGPT 已重新启动。", 60000))
        << statusText(main);

    std::string config = read(codex + L"\\config.toml");
    toml::parse_result parsed = parseToml(config);
    ASSERT_TRUE(parsed) << config;
    const toml::table& t = parsed.table();
    EXPECT_EQ(t["model"].value<std::string>(), model);
    EXPECT_FALSE(t["profile"]);
    EXPECT_EQ(t["approval_policy"].value<std::string>(), "never");
    toml::parse_result kept =
        parseToml("command = \"npx\"\nargs = [\"-y\", \"@acme/docs-mcp\"]\nenv = { DOCS_TOKEN = \"t-1\" }\n");
    ASSERT_TRUE(kept);
    ASSERT_TRUE(t["mcp_servers"]["docs"].as_table());
    EXPECT_TRUE(*t["mcp_servers"]["docs"].as_table() == kept.table()) << config;
    EXPECT_EQ(t["projects"]["C:\\Users\\张三\\repo"]["trust_level"].value<std::string>(), "trusted");
    EXPECT_EQ(t["profiles"]["work"]["model"].value<std::string>(), "o3");
    EXPECT_EQ(backedUp(codex, L"config.toml"), kCodexConfig);
}

TEST(Carry, ClaudeCodeConfigurationKeepsTheCustomersSettings) {
    Profile profile;
    StandIn standIn(L"0", profile);
    if (!standIn.ready) GTEST_SKIP() << "the stand-in replaces powershell.exe only inside a Wine prefix";
    const std::wstring claude = profile.userProfile() + L"\\.claude";
    std::filesystem::create_directories(claude);
    const std::string old =
        "{\"model\":\"opus\",\"permissions\":{\"allow\":[\"Bash(npm run:*)\"]},"
        "\"env\":{\"ANTHROPIC_AUTH_TOKEN\":\"sk-stale\",\"HTTPS_PROXY\":\"http://proxy:8080\"},"
        "\"statusLine\":{\"type\":\"command\",\"command\":\"status.cmd\"}}";
    writeBytes(claude + L"\\settings.json", old);

    App app;
    HWND main = startWithClaudeKey(app, profile);
    ASSERT_TRUE(main);
    click(main, 404);
    click(main, 504);
    ASSERT_TRUE(waitForStatus(main, "旧配置已备份，新配置已写入，VS Code 已重新启动。", 60000))
        << statusText(main);

    Result<JsonValue> written = parseJson(read(claude + L"\\settings.json"));
    ASSERT_FALSE(written.err);
    std::vector<std::string> names;
    for (const auto& m : written.value.members)
        names.push_back(m.first);
    EXPECT_EQ(names,
              (std::vector<std::string>{"$schema", "effortLevel", "env", "permissions", "statusLine"}));
    const JsonValue* env = jsonMember(written.value, "env");
    ASSERT_TRUE(env);
    EXPECT_EQ(jsonMember(*env, "ANTHROPIC_AUTH_TOKEN")->text, kKey);
    EXPECT_EQ(jsonMember(*env, "HTTPS_PROXY")->text, "http://proxy:8080");
    Result<JsonValue> was = parseJson(old);
    EXPECT_EQ(writeJson(*jsonMember(written.value, "permissions")),
              writeJson(*jsonMember(was.value, "permissions")));
    EXPECT_EQ(writeJson(*jsonMember(written.value, "statusLine")),
              writeJson(*jsonMember(was.value, "statusLine")));
    EXPECT_EQ(backedUp(claude, L"settings.json"), old);
}

}  // namespace
}  // namespace kestrive::acceptance
