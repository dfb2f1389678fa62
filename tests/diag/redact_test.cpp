#include "diag/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrive::diag {
namespace {

const std::string kKey = "sk-relay-Q7d2Lm9xWv4Tz8Kp1Hf6";  // mask "**** 1Hf6"
const std::string kOther = "cr-7Yt4Pq2Wz9Xk5Lm3";          // a saved key without the "sk-" look
const std::vector<std::string> kKeys = {kKey, kOther};

// A copy as the bundle makes it: the format's redaction, then the text rules.
std::string copy(Document document, const std::string& text, bool toml = false) {
    Redacted r = toml ? redactToml(text, kKeys) : redactJson(text, document, kKeys);
    EXPECT_FALSE(r.err) << r.err.text();
    return scrubSecrets(r.text, kKeys, false);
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
          "requests_max_retries = 4", "[mcp_servers.github]", "GITHUB_TOKEN = \"<已隐藏>\"",
          "X-Team = \"<已隐藏>\"", "codex-models.json"},
         {kKey, "bob", "pw@", "key=abc", "header-secret-55", "npx-secret-cmd", "arg-secret-77",
          "ghp_mcpsecret123", "# key"}},
        {"TOML escapes and a key split across lines",
         Document::codexConfig,
         true,
         // \u0073 is "s"; the multi-line string joins its two lines at the backslash.
         "model = \"\\u0073k-relay-Q7d2Lm9xWv4Tz8Kp1Hf6\"\n"
         "note = \"\"\"sk-relay-Q7d2Lm9x\\\n    Wv4Tz8Kp1Hf6\"\"\"\n"
         "literal = 'cr-7Yt4Pq2Wz9Xk5Lm3'\n",
         {"model = \"**** 1Hf6\"", "note = \"**** 1Hf6\"", "literal = \"**** 5Lm3\""},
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
          "\"ANTHROPIC_BASE_URL\": \"https://relay.example\"", "\"MY_OWN\": \"<已隐藏>\"",
          "\"command\": \"<已隐藏>\"", "claude-code-settings.json"},
         {kKey, "own-secret-9", "secret-hook-cmd", "git push", "token=abc"}},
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
          "\"inferenceGatewayApiKey\": \"**** 5Lm3\"", "\"DB_TOKEN\": \"<已隐藏>\"", "\"**** 1Hf6\": true"},
         {kKey, kOther, "mcp-env-secret-31", "\"node\""}},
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
              "OPENAI_API_KEY（文本）\ntokens（对象）\ntokens.id_token（文本）\ntokens.n（数字）\n"
              "last_refresh（null）\n");
    EXPECT_TRUE(memberList("[1]").err.is("JSON_NOT_OBJECT"));
}

TEST(DiagRedact, FreeTextLosesCredentials) {
    const std::string log =
        "2026-12-14T10:00:00Z ticket=t1ck3t-0a9b8c7d6e5f, token: \"tok-plain-42\"\n"
        "Authorization: Bearer eyJhbGciOi.payload.sig\n"
        "unknown key sk-proj-abcdefghijklmnop and task-runner sk-short\n"
        // a saved key broken over two lines, with indentation
        "key was sk-relay-Q7d2Lm\r\n    9xWv4Tz8Kp1Hf6 end\n"
        "escaped {\"v\":\"cr-7Yt4Pq2Wz9Xk5Lm3\"}\n";
    const std::string out = scrubSecrets(log, kKeys, true);
    for (const char* gone :
         {"t1ck3t", "tok-plain-42", "eyJhbGciOi", "sk-proj-abcdefghijklmnop", "Q7d2Lm", "9xWv4", "cr-7Yt4"})
        EXPECT_EQ(out.find(gone), std::string::npos) << gone << "\n" << out;
    for (const char* kept : {"task-runner sk-short", "key was **** 1Hf6 end", "\"v\":\"**** 5Lm3\"",
                             "Bearer <已隐藏>", "ticket=<已隐藏>"})
        EXPECT_NE(out.find(kept), std::string::npos) << kept << "\n" << out;
    // Without the free-text rule, only keys, "sk-" values and bearer tokens go.
    EXPECT_NE(scrubSecrets("token=plain-9", kKeys, false).find("plain-9"), std::string::npos);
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
                     {"C:\\Users\\Li Lei", "%USERPROFILE%"}};
    paths.names = {"Li Lei"};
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
}

}  // namespace
}  // namespace kestrive::diag
