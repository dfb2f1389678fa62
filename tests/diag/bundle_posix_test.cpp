// A real bundle from a profile whose every file the bundle reads holds the
// saved keys (in UTF-8 or UTF-16) and secrets of the customer's own: nothing
// of them, of the user's name or of the state file may come out.
#include "diag/bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "diag/bundle_profile.h"
#include "platform/paths.h"
#include "platform/zip.h"
#include "support/tempdir.h"

namespace kestrive::diag {
namespace {

using test::writeFile;

// The name is built into home, the hook command and the log path. The forbidden list searches
// every entry for it, so each copy must replace the profile path and not carry it through.
const std::string kUser = "zhangwei88";
// The key starts with "sk-", so besides the literal search below the skValue pattern catches any
// piece of it that keeps six or more key characters after the prefix.
const std::string kCodexKey = "sk-fendral-default-Rt5Yh8Jk2Lm4Np6Q";
const std::string kClaudeKey = "cla-Hq3Wd9Zx7Vb2Nm5Kp8Tr";  // no "sk-": only the key rule finds it
// The ticket appears only in the update log after "ticket=". Its absence from the bundle shows
// that log values after such a marker are hidden, not just strings shaped like keys.
const std::string kTicket = "tkt8c2e4a6f0b1d3c5e7a9f2b4d6c8e0a";
// These values have no key shape and sit in headers, MCP env, a hook command and the desktop MCP
// env. They check that string values are hidden by where they stand, not by how they look.
const std::vector<std::string> kCustomerSecrets = {"ghp_mcpOwnToken31", "hdr-own-value-77", "hook-own-cmd-55",
                                                   "desktop-mcp-env-41"};

using test_profile::mkdirs;
using test_profile::utf16le;

// Fixed to kUser so that every planted path holds the name the forbidden list looks for.
struct Profile : test_profile::Profile {
    Profile() : test_profile::Profile(kUser) {}
};

// Both credentials are present, so the summary is expected to answer 是 for "default" and "claude"
// and 否 for "gemini", which has no entry. Their keys and saved times must not appear anywhere.
State savedState() {
    State s;
    s.Version = 2;
    s.Credentials = std::map<std::string, Credential>{{"default", {kCodexKey, "2026-12-01T09:41:07+08:00"}},
                                                      {"claude", {kClaudeKey, "2026-12-02T09:41:07+08:00"}}};
    // Reported in the summary's last-switched line as the "claude" family.
    s.Family = "claude";
    // The slug exists only here and in state.dpapi, so finding it in any entry would mean the
    // state reached the bundle.
    s.Model = "state-only-model-slug";
    return s;
}

SummaryInput input() {
    SummaryInput in;
    in.programVersion = "V18-r7";
    in.programLabel = "20261009-1";
    // Expected verbatim in the summary as "修订 2026100901".
    in.programRevision = 2026100901;
    in.templateVersion = "20261009-1";
    in.templateRevision = 7;
    in.state = savedState();
    // The first six fields give the stamp in the zip names that the tests expect.
    in.now = {2026, 12, 14, 19, 30, 5, 480};
    return in;
}

// Keys and secrets planted in every file the bundle reads.
void plant(const Profile& p) {
    // A comment line holding a key, a catalog path under home, a bearer token, an own header and
    // an MCP env token. The copy must keep the setting names and hide or shorten each value.
    const std::string codex = p.home + "/.codex/";
    writeFile(codex + "config.toml",
              "# " + kCodexKey +
                  "\nmodel = \"gpt-5.5\"\nmodel_provider = \"Open\"\n"
                  "model_catalog_json = \"" +
                  p.home +
                  "/.codex/codex-models.json\"\n"
                  "[model_providers.Open]\nname = \"Open\"\nbase_url = \"https://relay.example/v1\"\n"
                  "experimental_bearer_token = \"" +
                  kClaudeKey +
                  "\"\n"
                  "http_headers = { \"X-Own\" = \"hdr-own-value-77\" }\n"
                  "[mcp_servers.gh]\ncommand = \"npx\"\nenv = { GITHUB_TOKEN = \"ghp_mcpOwnToken31\" }\n");
    // Expected to come out as codex/auth.json.txt, listing only the key name and its kind, with no
    // value.
    writeFile(codex + "auth.json", "{\n  \"OPENAI_API_KEY\": \"" + kCodexKey + "\"\n}\n");
    // Listed in files.txt as a file but never copied: the expected entry names hold nothing from
    // the backups.
    writeFile(codex + "quorvel-backups/20261201-101010-0011223344556677/auth.json", kCodexKey);
    // Written as UTF-16LE with a BOM. The listing must record that encoding. The backslashes are
    // escaped once for C++ and once for JSON, so the file holds a single JSON-escaped Windows
    // path.
    writeFile(
        p.home + "/.claude/settings.json",
        utf16le("{\"env\":{\"ANTHROPIC_AUTH_TOKEN\":\"" + kClaudeKey +
                "\",\"ANTHROPIC_BASE_URL\":\"https://relay.example\"},\"hooks\":{\"Stop\":[{\"hooks\":[{"
                "\"type\":\"command\",\"command\":\"hook-own-cmd-55 C:\\\\Users\\\\" +
                kUser + "\"}]}]}}"));
    // The desktop config holds an MCP env secret and a key in a free "note" field.
    const std::string desktop = p.local + "/Claude-3p/";
    writeFile(desktop + "claude_desktop_config.json",
              "{\"deploymentMode\":\"3p\",\"mcpServers\":{\"db\":{\"command\":\"node\",\"env\":{\"T\":\""
              "desktop-mcp-env-41\"}}},\"note\":\"" +
                  kClaudeKey + "\"}");
    // The id applied here names the library file below, which is copied under the same id.
    writeFile(desktop + "configLibrary/_meta.json",
              "{\"appliedId\":\"11111111-2222-4333-8444-555555555555\",\"entries\":[{\"id\":"
              "\"11111111-2222-4333-8444-555555555555\",\"name\":\"Quorvel API\"}]}");
    writeFile(desktop + "configLibrary/11111111-2222-4333-8444-555555555555.json",
              "{\"inferenceGatewayApiKey\":\"" + kClaudeKey +
                  "\",\"inferenceGatewayBaseUrl\":\"https://relay.example\"}");
    // Kestrive's own folder, whose update log is copied and whose state file is only listed.
    const std::string kestrive = p.local + "/Quorvel/Kestrive/";
    // The state file is listed, never read into the bundle.
    writeFile(kestrive + "state.dpapi",
              "{\"api\":\"" + kCodexKey + "\",\"model\":\"state-only-model-slug\"}");
    // UTF-16 again, holding the ticket, a bearer token, a saved key, the home path and an "sk-"
    // value saved nowhere. The copy must keep "Updater started." and the home path as
    // %USERPROFILE%, yet skValue must find nothing.
    writeFile(kestrive + "updates/program-update.log",
              utf16le("2026-12-01T01:00:00Z Updater started.\r\n2026-12-01T01:00:01Z Error: ticket=" +
                      kTicket + " Authorization: Bearer eyJbearer.token.sig key " + kCodexKey + " in " +
                      p.home + "\\AppData\r\n2026-12-01T01:00:02Z sk-unsaved-0123456789abcdef\r\n"));
    // A file the bundle cannot read: listed with its reason, the bundle still made.
    ASSERT_EQ(::symlink((kestrive + "updates/program-update.log").c_str(),
                        (kestrive + "updates/program-update-result.txt").c_str()),
              0);
}

// Parses the whole file with default limits. A parse error fails the test and lets it go on with
// whatever entries came back.
std::vector<ZipEntry> openBundle(const std::string& path) {
    auto entries = readZip(test::readFile(path), ZipLimits{});
    EXPECT_FALSE(entries.err) << entries.err.text();
    return entries.value;
}

// Returns the first entry of that name, or nullptr when there is none.
const ZipEntry* entry(const std::vector<ZipEntry>& all, const std::string& name) {
    for (const ZipEntry& e : all)
        if (e.name == name) return &e;
    return nullptr;
}

// The three callbacks are desktop, temp and show, in that order. They capture p and shown by
// reference, so both must outlive the returned ExportOps. show records each path and reports
// success.
ExportOps ops(const Profile& p, std::vector<std::string>& shown) {
    return {[&p] {
                return Result<std::string>{p.desktop, {}};
            },
            [&p] {
                return Result<std::string>{p.temp, {}};
            },
            [&shown](const std::string& file) {
                shown.push_back(file);
                return Error();
            }};
}

TEST(DiagBundle, HoldsNoSecretOfAnyFileItReads) {
    Profile p;
    plant(p);
    std::vector<std::string> shown;
    // The returned text is the message meant for the user, naming where the bundle went.
    const std::string text = runDiagnosticExport(input(), ops(p, shown));
    // Desktop folder, the fixed prefix, then the stamp from in.now.
    const std::string zip = p.desktop + "/Kestrive-诊断-20261214-193005.zip";
    EXPECT_EQ(text, "诊断包已保存到桌面：" + zip);
    // show is called exactly once, with the final zip path.
    EXPECT_EQ(shown, std::vector<std::string>{zip});
    struct stat st {};
    ASSERT_EQ(::stat(zip.c_str(), &st), 0);
    // Only the owner may read or write the bundle.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A single file on the Desktop means that anything written there during the export was renamed
    // into the zip or removed.
    EXPECT_EQ(test::listDir(p.desktop).size(), 1u) << "no temporary file left";

    const std::vector<ZipEntry> all = openBundle(zip);
    std::vector<std::string> names;
    for (const ZipEntry& e : all)
        names.push_back(e.name);
    // Summary and listing come first, then the copies in this order. Backups, the state file and
    // the link have no entry.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "summary.txt", "files.txt", "codex/config.toml", "codex/auth.json.txt",
                         "claude/settings.json", "claude-desktop/claude_desktop_config.json",
                         "claude-desktop/configLibrary/_meta.json",
                         "claude-desktop/configLibrary/11111111-2222-4333-8444-555555555555.json",
                         "update/program-update.log"}));

    // Catches keys that are not in the forbidden list, such as the log's unsaved "sk-" value, and
    // any fragment of six or more characters left after the prefix.
    const std::regex skValue("sk-[A-Za-z0-9_-]{6,}");
    // A space and any character other than '<' after "Bearer" fails. A masked form that begins
    // with '<' passes, and a real token does not.
    const std::regex bearer("[Bb]earer +[^< ]");
    std::vector<std::string> forbidden = {
        kCodexKey, kClaudeKey, kTicket, kUser, "state-only-model-slug", "2026-12-01T09:41:07", "eyJbearer"};
    forbidden.insert(forbidden.end(), kCustomerSecrets.begin(), kCustomerSecrets.end());
    // Every entry, summary and listing included, goes through all three checks.
    for (const ZipEntry& e : all) {
        SCOPED_TRACE(e.name);
        for (const std::string& f : forbidden)
            EXPECT_EQ(e.data.find(f), std::string::npos) << f;
        EXPECT_FALSE(std::regex_search(e.data, skValue)) << e.data;
        EXPECT_FALSE(std::regex_search(e.data, bearer)) << e.data;
    }

    // The summary states which credentials are saved, the last family and the program revision. A
    // connection check that never ran reads 未检测.
    const std::string summary = entry(all, "summary.txt")->data;
    for (const char* line : {"ChatGPT (default)：是", "Claude (claude)：是", "Gemini (gemini)：否",
                             "上次切换的系列：Claude (claude)", "上次连接检测：未检测", "修订 2026100901"})
        EXPECT_NE(summary.find(line), std::string::npos) << line << "\n" << summary;
    // Listing lines are tab-separated: the path with home as %USERPROFILE% and local data as
    // %LOCALAPPDATA%, then its kind. The link is listed as not followed and unreadable
    // (CONFIG_NOT_REGULAR), and the absent lock file as 不存在.
    const std::string files = entry(all, "files.txt")->data;
    for (const std::string& line :
         {std::string("%USERPROFILE%/.codex/config.toml\t文件\t"),
          std::string("%LOCALAPPDATA%/Quorvel/Kestrive/state.dpapi\t文件\t"),
          std::string(
              "%USERPROFILE%/.codex/quorvel-backups/20261201-101010-0011223344556677/auth.json\t文件"),
          std::string("%LOCALAPPDATA%/Quorvel/Kestrive/updates/program-update-result.txt\t链接（未跟随）"),
          std::string("update/program-update-result.txt：%LOCALAPPDATA%/Quorvel/Kestrive/updates/"
                      "program-update-result.txt，"
                      "无法读取（CONFIG_NOT_REGULAR），未复制"),
          std::string("claude/settings.json：%USERPROFILE%/.claude/"
                      "settings.json，已复制，字符串值已隐藏（原文件编码 UTF-16LE）"),
          std::string("%USERPROFILE%/.claude/.quorvel-config.lock\t不存在")})
        EXPECT_NE(files.find(line), std::string::npos) << line << "\n" << files;
    // Copied files carry a SHA-256 line in the listing.
    EXPECT_NE(files.find("SHA-256 "), std::string::npos);
    const std::string config = entry(all, "codex/config.toml")->data;
    // The token is shown as four stars and its last four characters: kClaudeKey ends in "p8Tr".
    EXPECT_NE(config.find("experimental_bearer_token = \"**** p8Tr\""), std::string::npos) << config;
    // Paths stay readable with only the home part replaced.
    EXPECT_NE(config.find("model_catalog_json = \"%USERPROFILE%/.codex/codex-models.json\""),
              std::string::npos);
    // The whole entry is the key name plus its kind, one line.
    EXPECT_EQ(entry(all, "codex/auth.json.txt")->data, "OPENAI_API_KEY（文本）\n");
    // The log is copied as text, here from UTF-16, with its lines intact.
    const std::string log = entry(all, "update/program-update.log")->data;
    EXPECT_NE(log.find("Updater started."), std::string::npos) << log;
    EXPECT_NE(log.find("%USERPROFILE%\\AppData"), std::string::npos) << log;

    // A second export in the same second takes the next free name.
    EXPECT_EQ(runDiagnosticExport(input(), ops(p, shown)),
              "诊断包已保存到桌面：" + p.desktop + "/Kestrive-诊断-20261214-193005-2.zip");
}

// A key that passes every rule in a form none of them reads (here a file
// name in the backups, URL-encoded) is caught by the last check, which
// withholds that entry alone.
TEST(DiagBundle, AnEntryThatStillHoldsAKeyIsWithheld) {
    // Same profile as the first test, plus one file whose name smuggles a key.
    Profile p;
    plant(p);
    // %2D is the percent form of '-', so once decoded the name spells kCodexKey. Only the listing
    // carries file names from the backups folder.
    writeFile(p.home +
                  "/.codex/quorvel-backups/20261201-101010-0011223344556677/sk%2Dfendral%2Ddefault%2D"
                  "Rt5Yh8Jk2Lm4Np6Q.txt",
              "x");
    std::vector<std::string> shown;
    runDiagnosticExport(input(), ops(p, shown));
    const std::vector<ZipEntry> all = openBundle(p.desktop + "/Kestrive-诊断-20261214-193005.zip");
    // Still nine entries: a withheld entry stays in the zip, with its text replaced.
    ASSERT_EQ(all.size(), 9u);
    for (const ZipEntry& e : all)
        EXPECT_EQ(e.data == kWithheldText, e.name == "files.txt") << e.name;
}

// Nothing is planted here, so no profile file gets copied.
TEST(DiagBundle, WithoutADesktopTheTemporaryFolderServes) {
    Profile p;
    std::vector<std::string> shown;
    ExportOps o = ops(p, shown);
    // A failing Desktop lookup must make the export use the temp folder.
    o.desktop = [] { return Result<std::string>{{}, Error::code("DESKTOP_FOLDER")}; };
    // A failing show leaves the status text unchanged.
    o.show = [](const std::string&) { return Error::code("SHOW_FILE: UNSUPPORTED"); };
    SummaryInput in = input();
    // The expected line turns these fields into "可用 · 128 ms · 42 个模型 · 剩余额度 $12.34".
    KeyCheck usable;
    usable.family = "default";
    usable.outcome = KeyCheckOutcome::usable;
    usable.status = 200;
    usable.millis = 128;
    usable.models = 42;
    usable.quota.kind = QuotaKind::left;
    usable.quota.left = 12.34;
    // An unauthorized result with status 401 is expected as "密钥无效或已过期（401）".
    KeyCheck refused;
    refused.family = "claude";
    refused.outcome = KeyCheckOutcome::unauthorized;
    refused.status = 401;
    in.checks = {usable, refused};
    // The stamp comes from in.now, as on the Desktop.
    const std::string zip = p.temp + "/Kestrive-诊断-20261214-193005.zip";
    EXPECT_EQ(runDiagnosticExport(in, o), "桌面不可用，诊断包已保存到：" + zip);
    const std::vector<ZipEntry> all = openBundle(zip);
    ASSERT_EQ(all.size(), 2u) << "only the summary and the listing, with no file to copy";
    // The checks appear under the one-line keyCheckSummary text, one indented line for each
    // family, in input order.
    EXPECT_NE(all[0].data.find("上次连接检测：" + keyCheckSummary(in.checks) +
                               "\n  ChatGPT (default)：可用 · 128 ms · 42 个模型 · 剩余额度 $12.34\n"
                               "  Claude (claude)：密钥无效或已过期（401）\n"),
              std::string::npos)
        << all[0].data;
    // A Desktop that takes no more files leaves the temporary folder too.
    o.desktop = [&p] { return Result<std::string>{p.desktop, {}}; };
    // The base name and -2 through -20 are all taken, twenty files in all, so the Desktop has no
    // free name left in that range.
    std::vector<std::string> taken = {"Kestrive-诊断-20261214-193005.zip"};
    for (int n = 2; n <= 20; ++n)
        taken.push_back("Kestrive-诊断-20261214-193005-" + std::to_string(n) + ".zip");
    for (const std::string& name : taken)
        writeFile(p.desktop + "/" + name, "not ours");
    // The export falls back to temp. Its base name already holds the bundle made above, so the
    // name there gets "-2".
    EXPECT_EQ(runDiagnosticExport(in, o),
              "桌面不可用，诊断包已保存到：" + p.temp + "/Kestrive-诊断-20261214-193005-2.zip");
    // The Desktop keeps its twenty files, and the first one keeps its contents.
    EXPECT_EQ(test::listDir(p.desktop).size(), taken.size()) << "nothing left on the Desktop";
    EXPECT_EQ(test::readFile(p.desktop + "/" + taken[0]), "not ours");
    // No writable place at all: the failure text, nothing left behind.
    o.temp = [&p] { return Result<std::string>{p.root.path + "/missing", {}}; };
    // With no writable place, only the fixed failure text comes back.
    EXPECT_EQ(runDiagnosticExport(in, o), kExportFailedText);
}

// Tool versions come from files inside the profile, not from anything installed on the machine.
TEST(DiagBundle, ToolsAndTheirVersionsFromTheirOwnFiles) {
    Profile p;
    // With both program folders empty, only the profile locations planted below can be found.
    test::ScopedEnv program("ProgramFiles", "");
    test::ScopedEnv w6432("ProgramW6432", "");
    mkdirs(p.roaming + "/npm/node_modules/@openai/codex");
    // The npm global package file supplies the CLI version 0.63.0.
    writeFile(p.roaming + "/npm/node_modules/@openai/codex/package.json",
              "{\"name\":\"@openai/codex\",\"version\":\"0.63.0\"}");
    const std::string code = p.local + "/Programs/Microsoft VS Code";
    mkdirs(code + "/resources/app");
    // An executable file with just the "MZ" header stands where the editor is found.
    writeFile(code + "/Code.exe", "MZ");
    // The package file starts with a UTF-8 BOM, and the version must still be read.
    writeFile(code + "/resources/app/package.json", "\xEF\xBB\xBF{\"version\":\"1.96.2\"}");
    // Expected 2.0.14, not 2.0.9: the extension versions are compared part by part as numbers,
    // since 14 > 9. The language pack folder is no extension version.
    for (const char* folder :
         {"anthropic.claude-code-2.0.9-win32-x64", "anthropic.claude-code-2.0.14-win32-x64",
          "ms-ceintl.vscode-language-pack-zh-hans-1.96.0"})
        mkdirs(p.home + "/.vscode/extensions/" + folder);

    SummaryInput in = input();
    in.tools = detectTools();
    // summaryText is called directly, without making a bundle.
    const std::string summary = summaryText(in);
    for (const char* line :
         {"  Codex（ChatGPT 桌面版）：未检测到\n", "  Codex CLI：已安装，版本 0.63.0\n",
          "  VS Code：已安装，版本 1.96.2；Claude Code 扩展 2.0.14\n", "  Claude Desktop：未检测到\n"})
        EXPECT_NE(summary.find(line), std::string::npos) << line << "\n" << summary;

    // Without the files, nothing is claimed.
    test::ScopedEnv noAppData("APPDATA", p.root.path + "/none");
    // With all three roots pointing at a missing folder, every tool must read 未检测到.
    test::ScopedEnv noLocal("LOCALAPPDATA", p.root.path + "/none");
    test::ScopedEnv noHome("HOME", p.root.path + "/none");
    in.tools = detectTools();
    EXPECT_NE(
        summaryText(in).find("  Codex CLI：未检测到\n  VS Code：未检测到；Claude Code 扩展：未检测到\n"),
        std::string::npos);
}

}  // namespace
}  // namespace kestrive::diag
