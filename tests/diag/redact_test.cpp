#include "diag/redact.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace kestrive::diag {
namespace {

const std::string kKey = "sk-relay-Q7d2Lm9xWv4Tz8Kp1Hf6";  // mask "**** 1Hf6"
const std::string kOther = "cr-7Yt4Pq2Wz9Xk5Lm3";          // a saved key without the "sk-" look
const std::vector<std::string> kKeys = {kKey, kOther};

// A copy as the bundle makes it: the format's redaction, then the text rules.
std::string copy(Document document, const std::string& text, bool toml = false) {
    Redacted r = toml ? redactToml(text, kKeys) : redactJson(text, document, kKeys);
    EXPECT_FALSE(r.err) << r.err.text();
    return scrubSecrets(r.text, kKeys);
}

struct Case {
    const char* name;
    Document document;
    bool toml;
    std::string text;
    std::vector<std::string> shown;   // must stand in the copy
    std::vector<std::string> hidden;  // must not
};

TEST(DiagRedact, CopiesKeepOnlyTheAllowList) {
    const Case cases[] = {
        {"codex relay config",
         Document::codexConfig,
         true,
         "# key " + kKey +
             " in a comment\n"
             "model = \"gpt-5.5\"\nmodel_provider = \"Open\"\ndisable_response_storage = true\n"
             "model_catalog_json = \"C:/Users/li/.codex/codex-models.json\"\n"
             "[model_providers.Open]\nname = \"Open\"\nbase_url = "
             "\"https://bob:pw@relay.example/v1?key=abc#x\"\n"
             "experimental_bearer_token = \"" +
             kKey +
             "\"\nrequests_max_retries = 4\n"
             "http_headers = { \"X-Team\" = \"header-secret-55\" }\n"
             "[mcp_servers.github]\ncommand = \"npx-secret-cmd\"\nargs = [\"--token\", \"arg-secret-77\"]\n"
             "env = { GITHUB_TOKEN = \"ghp_mcpsecret123\" }\n",
         {"model = \"gpt-5.5\"", "model_provider = \"Open\"", "disable_response_storage = true",
          "base_url = \"https://relay.example/v1\"", "experimental_bearer_token = \"**** 1Hf6\"",
          "requests_max_retries = 4", "[mcp_servers.\"<已隐藏>\"]", "env = { \"<已隐藏>\" = \"<已隐藏>\" }",
          "http_headers = { \"<已隐藏>\" = \"<已隐藏>\" }", "[model_providers.Open]",
          "model_catalog_json = \"C:/Users/li/.codex/codex-models.json\""},
         {kKey, "bob", "pw@", "key=abc", "header-secret-55", "npx-secret-cmd", "arg-secret-77",
          "ghp_mcpsecret123", "# key", "github", "GITHUB_TOKEN", "X-Team"}},
        {"TOML escapes and a key split across lines",
         Document::codexConfig,
         true,
         // \u0073 is "s"; the multi-line string joins its two lines at the backslash.
         "model = \"\\u0073k-relay-Q7d2Lm9xWv4Tz8Kp1Hf6\"\n"
         "review_model = \"\"\"sk-relay-Q7d2Lm9x\\\n    Wv4Tz8Kp1Hf6\"\"\"\n"
         "profile = 'cr-7Yt4Pq2Wz9Xk5Lm3'\n",
         {"model = \"**** 1Hf6\"", "review_model = \"**** 1Hf6\"", "profile = \"**** 5Lm3\""},
         {kKey, kOther, "Q7d2Lm9x"}},
        {"Claude Code settings",
         Document::claudeSettings,
         false,
         "{\"$schema\":\"https://json.schemastore.org/claude-code-settings.json\",\"effortLevel\":\"high\","
         "\"model\":\"claude-opus-4\",\"cleanupPeriodDays\":30,\"includeCoAuthoredBy\":false,"
         "\"env\":{\"ANTHROPIC_AUTH_TOKEN\":\"\\u0073k-relay-Q7d2Lm9xWv4Tz8Kp1Hf6\","
         "\"ANTHROPIC_BASE_URL\":\"https://relay.example?token=abc\",\"MY_OWN\":\"own-secret-9\"},"
         "\"hooks\":{\"PreToolUse\":[{\"matcher\":\"Bash\",\"hooks\":[{\"type\":\"command\","
         "\"command\":\"curl -H secret-hook-cmd\"}]}]},"
         "\"permissions\":{\"allow\":[\"Bash(git push:*)\"]}}",
         {"\"effortLevel\": \"high\"", "\"model\": \"claude-opus-4\"", "\"cleanupPeriodDays\": 30",
          "\"includeCoAuthoredBy\": false", "\"ANTHROPIC_AUTH_TOKEN\": \"**** 1Hf6\"",
          "\"ANTHROPIC_BASE_URL\": \"https://relay.example\"", "\"<已隐藏>\": \"<已隐藏>\"",
          "\"command\": \"<已隐藏>\"", "claude-code-settings.json", "\"PreToolUse\": ["},
         {kKey, "own-secret-9", "secret-hook-cmd", "git push", "token=abc", "MY_OWN"}},
        {"Claude Desktop files and a key as a member name",
         Document::claudeDesktop,
         false,
         "{\"deploymentMode\":\"3p\",\"appliedId\":\"11111111-2222-4333-8444-555555555555\","
         "\"entries\":[{\"id\":\"11111111-2222-4333-8444-555555555555\",\"name\":\"Quorvel API\"}],"
         "\"inferenceGatewayBaseUrl\":\"https://"
         "relay.example\",\"inferenceGatewayApiKey\":\"cr-7Yt4Pq2Wz9Xk5Lm3\","
         "\"mcpServers\":{\"db\":{\"command\":\"node\",\"env\":{\"DB_TOKEN\":\"mcp-env-secret-31\"}}},"
         "\"sk-relay-Q7d2Lm9xWv4Tz8Kp1Hf6\":true}",
         {"\"deploymentMode\": \"3p\"", "\"name\": \"Quorvel API\"",
          "\"appliedId\": \"11111111-2222-4333-8444-555555555555\"",
          "\"inferenceGatewayBaseUrl\": \"https://relay.example\"",
          "\"inferenceGatewayApiKey\": \"**** 5Lm3\"", "\"<已隐藏>\": \"<已隐藏>\"", "\"**** 1Hf6\": true"},
         {kKey, kOther, "mcp-env-secret-31", "\"node\"", "DB_TOKEN", "\"db\""}},
        {"a token as a name, in every kind of name",
         Document::codexConfig,
         true,
         "\"ghp_AsKey11Gh1Ij2Kl3Mn4Op5Qr6\" = 1\n"
         "http_headers = { ghp_AsInline22Kl3Mn4Op5Qr6 = 2, second = 3 }\n"
         "[model_providers.ghp_AsProvider33Mn4Op5Qr6]\nname = \"ghp_AsValue44Op5Qr6St7\"\n"
         "[ghp_AsTable55Qr6St7Uv8.inner]\nx = 1\n",
         {"\"<已隐藏>\" = 1", "http_headers = { \"<已隐藏 2>\" = 3, \"<已隐藏>\" = 2 }",
          "[model_providers.\"<已隐藏>\"]", "name = \"<已隐藏>\"", "[\"<已隐藏 2>\".\"<已隐藏>\"]"},
         {"ghp_"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = copy(c.document, c.text, c.toml);
        for (const std::string& s : c.shown)
            EXPECT_NE(out.find(s), std::string::npos) << s << "\n" << out;
        for (const std::string& s : c.hidden)
            EXPECT_EQ(out.find(s), std::string::npos) << s << "\n" << out;
        EXPECT_FALSE(holdsKey(out, kKeys)) << out;
    }
}

TEST(DiagRedact, UnreadableDocumentsGiveOnlyAReason) {
    const std::string brokenToml = "model = \"" + kKey + "\n";
    Redacted toml = redactToml(brokenToml, kKeys);
    EXPECT_TRUE(toml.err.has("TOML_SYNTAX: line 1"));
    Redacted json = redactJson("{\"k\": \"" + kKey + "\" x}", Document::claudeSettings, kKeys);
    EXPECT_TRUE(json.err.is("JSON_SYNTAX"));
    for (const Redacted* r : {&toml, &json}) {
        EXPECT_TRUE(r->text.empty());
        EXPECT_EQ(r->err.text().find("Q7d2"), std::string::npos) << r->err.text();
    }
}

TEST(DiagRedact, AuthJsonListsMemberNamesOnly) {
    Redacted r = memberList("{\"OPENAI_API_KEY\":\"" + kKey +
                            "\",\"tokens\":{\"id_token\":\"eyJ-secret\",\"n\":1},\"last_refresh\":null}");
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.text,
              "OPENAI_API_KEY（文本）\ntokens（对象）\ntokens.id_token（文本）\ntokens.<已隐藏>（数字）\n"
              "last_refresh（null）\n");
    EXPECT_TRUE(memberList("[1]").err.is("JSON_NOT_OBJECT"));
}

TEST(DiagRedact, FreeTextKeepsOnlyWhatItCanTellIsSafe) {
    UserPaths paths;
    paths.folders = {{"C:\\Users\\Li Lei", "%USERPROFILE%"}};
    paths.names = {"Li Lei"};
    const struct {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"the updater's own lines",
         "2026-12-14T10:00:00.1234567Z Updater started.\r\n2026-12-14T10:00:01Z Parent process exited.\r\n"
         "2026-12-14T10:00:02Z FAILED:UPDATE_PROGRAM_ARCHIVE\r\n",
         "2026-12-14T10:00:00.1234567Z Updater started.\r\n2026-12-14T10:00:01Z Parent process exited.\r\n"
         "2026-12-14T10:00:02Z FAILED:UPDATE_PROGRAM_ARCHIVE\r\n"},
        {"a .NET message: its words go, its path and short numbers stay",
         "2026-12-14T10:00:03Z Error: Exception calling \"Move\" with \"2\" argument(s): \"Access to the "
         "path "
         "'C:\\Users\\Li Lei\\AppData\\Local\\Quorvel\\Kestrive\\updates\\extract-"
         "0123456789abcdef0123456789abcdef' is denied.\"",
         "2026-12-14T10:00:03Z Error: <已隐藏> <已隐藏> \"<已隐藏>\" <已隐藏> \"2\" <已隐藏>(<已隐藏>): "
         "\"<已隐藏> "
         "<已隐藏> <已隐藏> <已隐藏> '%USERPROFILE%\\AppData\\Local\\Quorvel\\Kestrive\\updates\\<已隐藏>' "
         "<已隐藏> <已隐藏>.\""},
        {"a path with spaces and a sentence's stop",
         "Could not delete C:\\Program Files (x86)\\Kestrive\\Kestrive.exe.old.7.",
         "Could not delete C:\\Program Files (x86)\\Kestrive\\Kestrive.exe.old.7."},
        {"credentials of every kind, whole runs",
         "token=t1ck3t-0a9b8c7d6e5f, downloadTicket：Tk8Qw2 Authorization: token abc123 "
         "https://bob:pw/x?y#z@relay.example/v1 123456 1234567",
         "<已隐藏>, <已隐藏>：<已隐藏> <已隐藏>: <已隐藏> <已隐藏> <已隐藏> 123456 <已隐藏>"},
        {"a saved key becomes its mask, also split over lines",
         "key was sk-relay-Q7d2Lm\r\n    9xWv4Tz8Kp1Hf6 end {\"v\":\"cr-7Yt4Pq2Wz9Xk5Lm3\"}",
         "<已隐藏> <已隐藏> **** 1Hf6 <已隐藏> {\"<已隐藏>\":\"**** 5Lm3\"}"},
        {"escapes and full-width letters are no way past", "\\u0073k-abc ｓｋ－ａｂｃ Li%20Lei",
         "<已隐藏> <已隐藏> <已隐藏>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(freeTextCopy(c.in, kKeys, paths), c.out) << c.name;
    // The program's own texts keep their words: only keys, "sk-" values and bearer tokens go.
    EXPECT_EQ(scrubSecrets("token=plain-9 task-runner x%3Dsk-abcdefgh Bearer abc.def", kKeys),
              "token=plain-9 task-runner x%3D<已隐藏> Bearer <已隐藏>");
}

// A name split by an escaped line break inside a kept path reads as the key
// to the last check (found by the fuzz target): that line goes, the others stay.
TEST(DiagRedact, FreeTextHidesALineTheLastCheckWouldFlag) {
    const std::vector<std::string> keys = {"zk9Wq"};
    const std::string out =
        freeTextCopy("Updater started.\r\nC:\\Ussez\\rk9Wq\\x\r\nUpdater started.", keys, {});
    EXPECT_FALSE(holdsKey(out, keys)) << out;
    EXPECT_EQ(out, "Updater started.\r\n<已隐藏>\r\nUpdater started.");
}

// Every line the updater script writes to its log or result file comes
// through as it is: the script is read, not a copy of its texts.
TEST(DiagRedact, FreeTextKeepsEveryFixedLineOfTheUpdater) {
    const std::string text =
        test::readFile(std::string(KESTRIVE_SOURCE_DIR) + "/src/assets/update/program-update.ps1");
    ASSERT_NE(text.find("Write-Log"), std::string::npos);
    std::vector<std::string> lines;
    // 'literal' in a Write-Log, Add-LogLine, Write-Result, Stop-Update or throw line.
    const std::regex call(
        "(Write-Log|Add-LogLine|Write-Result|Stop-Update|throw|FailureCode =)[ (]*'([^']*)'");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator(); ++it)
        lines.push_back((*it)[2]);
    // throw "... '$name'": the fixed parts around the variable.
    const std::regex quoted("throw \"([^\"$]*)'\\$name'([^\"]*)\"");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), quoted); it != std::sregex_iterator();
         ++it) {
        lines.push_back((*it)[1]);
        if ((*it)[2].length()) lines.push_back((*it)[2]);
    }
    ASSERT_GE(lines.size(), 20u);
    for (const std::string& line : lines) {
        const std::string logged = "2026-12-14T10:00:00.0000000Z " + line;
        EXPECT_EQ(freeTextCopy(logged, kKeys, UserPaths{}), logged);
        EXPECT_EQ(freeTextCopy("FAILED:" + line, kKeys, UserPaths{}), "FAILED:" + line);
    }
}

// The bundle's last check: it must flag a saved key in every form a text can
// hold it, and nothing else.
TEST(DiagRedact, LastCheckFindsAKeyInEveryEncoding) {
    const struct {
        const char* name;
        std::string text;
        bool flagged;
    } cases[] = {
        {"plain", "x " + kKey + " y", true},
        {"split with indentation", "sk-relay-Q7d2Lm\r\n    9xWv4Tz8Kp1Hf6", true},
        {"split with a time stamp", "sk-relay-Q7d2Lm\r\n2026-12-14T10:00:02.1234567Z 9xWv4Tz8Kp1Hf6", true},
        {"TOML line-ending backslash", "\"\"\"sk-relay-Q7d2Lm9x\\\n    Wv4Tz8Kp1Hf6\"\"\"", true},
        {"\\u escapes", "\\u0073\\u006b-relay-Q7d2Lm9xWv4Tz8Kp1Hf6", true},
        {"\\U escapes", "\\U00000073k-relay-Q7d2Lm9xWv4Tz8Kp1Hf6", true},
        {"URL-encoded", "%73k%2Drelay%2DQ7d2Lm9xWv4Tz8Kp1Hf6", true},
        {"URL-encoded twice", "sk%252Drelay%252DQ7d2Lm9xWv4Tz8Kp1Hf6", true},
        {"JSON inside URL-encoding", "%5Cu0073k-relay-Q7d2Lm9xWv4Tz8Kp1Hf6", true},
        {"zero bytes between", std::string("sk-relay-Q7d2\0Lm9xWv4Tz8Kp1Hf6", 30), true},
        {"a key JSON escapes", "\"" + std::string("cr-7Yt4Pq2Wz9Xk5Lm3") + "\"", true},
        {"the mask", "**** 1Hf6 and **** 5Lm3", false},
        {"a key less its last character", "sk-relay-Q7d2Lm9xWv4Tz8Kp1Hf", false},
        {"a key with one character changed", "sk-relay-Q7d2Lm9xWv4Tz8Kp1Hf7", false},
        {"split by a word, not a line break", "sk-relay-Q7d2Lm and 9xWv4Tz8Kp1Hf6", false},
        {"empty", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(holdsKey(c.text, kKeys), c.flagged) << c.name;
    const std::vector<std::string> escapes = {"cr-\"Q7\\d2</Lm9&xWv4"};
    EXPECT_TRUE(holdsKey("{\"v\":\"cr-\\\"Q7\\\\d2\\u003c\\/Lm9\\u0026xWv4\"}", escapes));
    EXPECT_TRUE(holdsKey("cr-\"Q7\\d2</Lm9&xWv4", escapes));
    EXPECT_FALSE(holdsKey("cr-\\\"Q7\\d2", escapes));
    EXPECT_FALSE(holdsKey(kKey, {"abc"})) << "keys under four bytes are not searched for";
}

TEST(DiagRedact, TextOfEveryEncoding) {
    const std::string ascii = "key = \"" + kKey + "\"";
    std::string le = "\xFF\xFE", be = "\xFE\xFF", bare;
    for (char c : ascii) {
        le += std::string{c, '\0'};
        be += std::string{'\0', c};
        bare += std::string{c, '\0'};
    }
    const struct {
        std::string bytes;
        const char* encoding;
    } cases[] = {{le, "UTF-16LE"},
                 {be, "UTF-16BE"},
                 {bare, "UTF-16LE"},
                 {"\xEF\xBB\xBF" + ascii, "UTF-8 BOM"},
                 {ascii, "UTF-8"}};
    for (const auto& c : cases) {
        DecodedText d = decodeFileText(c.bytes);
        EXPECT_EQ(d.text, ascii) << c.encoding;
        EXPECT_EQ(d.encoding, c.encoding);
    }
    EXPECT_EQ(decodeFileText("a\xFF"
                             "b")
                  .text,
              "a\xEF\xBF\xBD"
              "b");
}

TEST(DiagRedact, UserNamesInEveryPathForm) {
    UserPaths paths;
    paths.folders = {{"C:\\Users\\Li Lei\\AppData\\Local", "%LOCALAPPDATA%"},
                     {"C:\\Users\\Li Lei", "%USERPROFILE%"},
                     {"C:\\Users\\LILEI~1", "%USERPROFILE%"}};
    paths.names = {"Li Lei", "LILEI~1"};
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"C:\\Users\\Li Lei\\.codex\\config.toml", "%USERPROFILE%\\.codex\\config.toml"},
        {"c:/users/li lei/.codex/codex-models.json", "%USERPROFILE%/.codex/codex-models.json"},
        {"\"C:\\\\Users\\\\Li Lei\\\\AppData\\\\Local\\\\Claude-3p\"", "\"%LOCALAPPDATA%\\\\Claude-3p\""},
        {"D:\\backup\\Li Lei\\x and \\\\server\\Li Lei",
         "D:\\backup\\%USERNAME%\\x and \\\\server\\%USERNAME%"},
        // another folder that merely starts like the user's
        {"C:\\Users\\Li Leigh\\x", "C:\\Users\\Li Leigh\\x"},
        {"file:///C:/Users/Li%20Lei/.codex", "file:///%USERPROFILE%/.codex"},
        {"C%3A%5CUsers%5CLi+Lei%5CAppData%5CLocal%5Cx", "%LOCALAPPDATA%%5Cx"},
        {"C%253A%255CUsers%255Cli%2520lei", "%USERPROFILE%"},
        {"C:\\Users\\LILEI~1\\AppData", "%USERPROFILE%\\AppData"},
        {"D:\\LILEI~1 and D:%5CLi%20Lei%5C", "D:\\%USERNAME% and D:%5C%USERNAME%%5C"},
        {"Li Lei wrote this", "Li Lei wrote this"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(replaceUserPaths(c.in, paths), c.out);
}

TEST(DiagRedact, UrlsLoseUserInfoAndQuery) {
    EXPECT_EQ(sanitizedUrl("https://u:p@relay.example:8443/v1?k=1#f"), "https://relay.example:8443/v1");
    EXPECT_EQ(sanitizedUrl("http://127.0.0.1:18570"), "http://127.0.0.1:18570");
    EXPECT_EQ(sanitizedUrl("relay.example/v1"), "");
    EXPECT_EQ(sanitizedUrl("https://relay example"), "");
    // A password with "/", "?" or "#": everything before the last "@" goes.
    for (const char* url : {"https://bob:pa/ss@relay.example/v1", "https://bob:pa?ss@relay.example/v1",
                            "https://bob:pa#ss@relay.example/v1", "https://bob:p@a/s?s#x@relay.example/v1"})
        EXPECT_EQ(sanitizedUrl(url), "https://relay.example/v1") << url;
    // What cannot be a host and port is no URL to show.
    for (const char* url :
         {"https://bob:pw%40relay.example/v1", "https://relay.example:x1/v1",
          "https://relay.example/v1/ghp_Gh1Ij2Kl3Mn4Op5Qr6St7Uv8", "https://re_lay.example"})
        EXPECT_EQ(sanitizedUrl(url), "") << url;
}

}  // namespace
}  // namespace kestrive::diag
