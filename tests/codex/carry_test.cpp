// What a switch keeps of an existing config.toml, judged by what the result
// means when parsed again, and that the template's text stays as rendered.
#include <gtest/gtest.h>

#include "platform/toml.h"

#include <sstream>

#include "codex/carry.h"

namespace kestrive {
namespace {

// The rendered template that most cases carry into. It sets approval_policy and opens
// [model_providers.Open], [projects.'C:\work\shared'] and [tui] with headers, so the cases can
// show what happens when an existing file has the same keys. In the first case the existing
// approval_policy = "never" and the trusted 'C:\work\shared' project are left out of the kept
// text, so the template's values stand.
const std::string kTemplate =
    "# the relay\n"
    "model_provider = \"Open\"\n"
    "model = \"claude-sonnet-4-5\"\n"
    "approval_policy = \"on-request\"\n"
    "\n"
    "[model_providers.Open]\n"
    "base_url = \"http://127.0.0.1:8080/v1\"\n"
    "experimental_bearer_token = \"sk-relay\"\n"
    "\n"
    "[projects.'C:\\work\\shared']\n"
    "trust_level = \"untrusted\"\n"
    "\n"
    "[tui]\n"
    "notifications = false\n";

// On a parse error this records a non-fatal failure that shows the text, then returns an empty
// table, so the calling test still reaches its comparison and prints the result.
toml::table parsed(std::string_view text) {
    toml::parse_result r = parseToml(text);
    EXPECT_TRUE(r) << text;
    return r ? std::move(r).table() : toml::table{};
}

// Prints a table with toml++'s stream operator, so a failed comparison can show the expected
// table.
std::string shown(const toml::table& t) {
    std::ostringstream out;
    out << t;
    return out.str();
}

// The result is judged by its parsed meaning, not its text, so carried values may come back quoted
// differently. In the first case the literal 'C:\Program Files\docs' is expected in its escaped
// basic-string form.
TEST(CodexCarry, KeepsTheCustomersOwnSettingsOnly) {
    struct Case {
        const char* name;
        std::string existing;
        std::string kept;  // what the result must mean besides the template
    };
    // Across these cases the following are dropped: model, model_provider, profile, the customer's
    // own provider table, a top-level experimental_bearer_token and model_reasoning_effort. The
    // fourth case holds only such keys and keeps nothing.
    const Case cases[] = {
        {"MCP server, Windows project, profiles, the customer's provider, a key the template sets",
         "model = \"o3\"\n"
         "model_provider = \"mine\"\n"
         "profile = \"work\"\n"
         "approval_policy = \"never\"\n"
         "sandbox_mode = \"workspace-write\"\n"
         "notify = [\"C:\\\\Tools\\\\notify.exe\", \"--title\", \"完成 ✓\"]\n"
         "[model_providers.mine]\n"
         "base_url = \"http://elsewhere/v1\"\n"
         "env_key = \"MY_KEY\"\n"
         "[mcp_servers.docs]\n"
         "command = \"npx\"\n"
         "args = [\"-y\", \"@acme/docs-mcp\", 'C:\\Program Files\\docs']\n"
         "env = { DOCS_TOKEN = \"t\\\"1\", \"odd name\" = \"x\" }\n"
         "[projects.'C:\\Users\\张三\\repo']\n"
         "trust_level = \"trusted\"\n"
         "[projects.'C:\\work\\shared']\n"
         "trust_level = \"trusted\"\n"
         "[profiles.work]\n"
         "model = \"o3\"\n"
         "model_provider = \"mine\"\n",
         "sandbox_mode = \"workspace-write\"\n"
         "notify = [\"C:\\\\Tools\\\\notify.exe\", \"--title\", \"完成 ✓\"]\n"
         "[mcp_servers.docs]\n"
         "command = \"npx\"\n"
         "args = [\"-y\", \"@acme/docs-mcp\", \"C:\\\\Program Files\\\\docs\"]\n"
         "env = { DOCS_TOKEN = 't\"1', \"odd name\" = \"x\" }\n"
         "[projects.\"C:\\\\Users\\\\张三\\\\repo\"]\n"
         "trust_level = \"trusted\"\n"
         "[profiles.work]\n"
         "model = \"o3\"\n"
         "model_provider = \"mine\"\n"},
        {"arrays of tables, dotted keys, inline tables at the top",
         "tui.animations = false\n"
         "tui.theme.name = \"dark\"\n"
         "history = { persistence = \"none\", max_bytes = 1048576 }\n"
         "mcp_servers = { files = { command = 'C:\\bin\\files.exe', startup_timeout_sec = 2.5 } }\n"
         "[[profiles.p.hooks]]\n"
         "run = \"a\"\n"
         "[[profiles.p.hooks]]\n"
         "run = \"b\"\n"
         "[shell_environment_policy]\n"
         "inherit = \"core\"\n"
         "set = { PATH = \"C:\\\\bin;D:\\\\x\" }\n"
         "[features]\n"
         "web_search = true\n",
         "history = { persistence = \"none\", max_bytes = 1048576 }\n"
         "mcp_servers.files = { command = 'C:\\bin\\files.exe', startup_timeout_sec = 2.5 }\n"
         "[tui.theme]\n"
         "name = \"dark\"\n"
         "[[profiles.p.hooks]]\n"
         "run = \"a\"\n"
         "[[profiles.p.hooks]]\n"
         "run = \"b\"\n"
         "[shell_environment_policy]\n"
         "inherit = \"core\"\n"
         "set = { PATH = \"C:\\\\bin;D:\\\\x\" }\n"},
        {"the rest of the allow-list",
         "sandbox_workspace_write = { network_access = true, writable_roots = ['D:\\data'] }\n"
         "windows = { sandbox = \"elevated\" }\n"
         "notice = { hide_full_access_warning = true }\n"
         "windows_wsl_setup_acknowledged = true\n"
         "file_opener = \"vscode\"\n"
         "hide_agent_reasoning = true\n"
         "show_raw_agent_reasoning = false\n"
         "model_reasoning_effort = \"high\"\n"
         "experimental_bearer_token = \"sk-stale\"\n",
         "sandbox_workspace_write = { network_access = true, writable_roots = ['D:\\data'] }\n"
         "windows = { sandbox = \"elevated\" }\n"
         "notice = { hide_full_access_warning = true }\n"
         "windows_wsl_setup_acknowledged = true\n"
         "file_opener = \"vscode\"\n"
         "hide_agent_reasoning = true\n"
         "show_raw_agent_reasoning = false\n"},
        {"nothing of the allow-list", "model = \"o3\"\n[model_providers.x]\nbase_url = \"http://x\"\n", ""},
        {"an empty file", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CarriedConfig out = carryCodexConfig(kTemplate, c.existing);
        EXPECT_FALSE(out.notKept);
        // The template must appear byte for byte inside the result, so carried settings can only
        // be added outside its text.
        EXPECT_NE(out.text.find(kTemplate), std::string::npos) << out.text;
        toml::table want = parsed(kTemplate);
        toml::table kept = parsed(c.kept);
        for (auto entry = kept.begin(); entry != kept.end(); ++entry) {
            const std::string key(entry->first.str());
            // The template's own values of the shared tables stand beside the kept ones.
            toml::table* shared = want.get_as<toml::table>(key);
            // When the template already has the key as a table, kept entries join it one level
            // down. For example, the first case's user project goes beside the template's
            // untrusted 'C:\work\shared' project, and the second case's [tui.theme] goes beside
            // tui.notifications = false.
            if (shared && entry->second.is_table()) {
                for (auto inner = entry->second.as_table()->begin(); inner != entry->second.as_table()->end();
                     ++inner)
                    inner->second.visit([&](const auto& x) { shared->insert_or_assign(inner->first, x); });
            } else {
                // Any other kept key is set at the top level and replaces a template value of the
                // same name.
                entry->second.visit([&](const auto& x) { want.insert_or_assign(key, x); });
            }
        }
        // Tables compare by content, so key order and quoting in out.text do not matter.
        EXPECT_TRUE(parsed(out.text) == want) << out.text << "\n----\n" << shown(want);
        // With nothing to carry, the output must be exactly the template, with no blank line,
        // separator or empty header added.
        if (c.kept.empty()) {
            EXPECT_EQ(out.text, kTemplate);
        }
    }
}

TEST(CodexCarry, ATableTheTemplateOpensKeepsOnlyWhatCanFollowIt) {
    // The template opened [tui] with a header: the customer's own values of it
    // cannot be written after the template, its sub-tables can.
    CarriedConfig out = carryCodexConfig(kTemplate,
                                         "[tui]\n"
                                         "notifications = true\n"
                                         "animations = false\n"
                                         "[tui.theme]\n"
                                         "name = \"dark\"\n");
    EXPECT_FALSE(out.notKept);
    toml::table result = parsed(out.text);
    // The template's false outlasts the existing true.
    EXPECT_EQ(result["tui"]["notifications"].value<bool>(), false);
    EXPECT_EQ(result["tui"]["theme"]["name"].value<std::string>(), "dark");
    // An absent node view tests false, so this shows that animations was dropped, not just
    // changed.
    EXPECT_FALSE(result["tui"]["animations"]);
}

TEST(CodexCarry, ATemplateWithAByteOrderMarkAndNoFinalLineFeed) {
    const std::string bom = "\xEF\xBB\xBF";
    const std::string body = "model = \"m\"\n[model_providers.Open]\nbase_url = \"http://relay\"";
    CarriedConfig out =
        carryCodexConfig(bom + body, "approval_policy = \"never\"\n[mcp_servers.docs]\ncommand = \"npx\"\n");
    EXPECT_FALSE(out.notKept);
    // Nothing may be written before the byte order mark.
    EXPECT_EQ(out.text.substr(0, bom.size()), bom);
    EXPECT_NE(out.text.find(body), std::string::npos);
    toml::table t = parsed(out.text);
    // approval_policy is carried here because this template does not set it, unlike kTemplate in
    // the first test.
    EXPECT_EQ(t["approval_policy"].value<std::string>(), "never");
    EXPECT_EQ(t["model_providers"]["Open"]["base_url"].value<std::string>(), "http://relay");
    EXPECT_EQ(t["mcp_servers"]["docs"]["command"].value<std::string>(), "npx");
}

// "[a.a.a...]": valid TOML, but deep enough to exhaust a thread's stack in the parser.
std::string deepHeader(int levels) {
    // deepHeader(2) gives "[a.a.a]\nx = 1\n", a header naming levels + 1 tables.
    std::string text = "[a";
    for (int i = 0; i < levels; ++i)
        text += ".a";
    return text + "]\nx = 1\n";
}

TEST(CodexCarry, AnUnparsableFileIsReplacedWhole) {
    // The fourth file is valid TOML but is kCarryMaxBytes − 20 + 1 + 16 + 14 = kCarryMaxBytes + 11
    // bytes long. The fifth has a header naming 5001 tables.
    const std::string cases[] = {
        "[mcp_servers.docs\ncommand = \"npx\"\n",
        "{\"not\": \"toml\"}",
        "a = 1\na = 2\n",
        std::string(kCarryMaxBytes - 20, '#') + "\n[mcp_servers.x]\ncommand = \"y\"\n",
        deepHeader(5000),
    };
    for (const std::string& existing : cases) {
        SCOPED_TRACE(existing.substr(0, 40));
        CarriedConfig out = carryCodexConfig(kTemplate, existing);
        EXPECT_TRUE(out.notKept);
        EXPECT_EQ(out.text, kTemplate);
        // Carrying without a template gives empty text, again with notKept set.
        CarriedConfig only = codexCarriedOnly(existing);
        EXPECT_TRUE(only.notKept);
        EXPECT_EQ(only.text, "");
    }
    // At the nesting limit such a file is read as usual (the root, the header's
    // tables and the key's).
    EXPECT_FALSE(carryCodexConfig(kTemplate, deepHeader(kTomlMaxDepth - 2)).notKept);
    // One level more is refused, so the depth limit falls exactly between these two files.
    EXPECT_TRUE(carryCodexConfig(kTemplate, deepHeader(kTomlMaxDepth - 1)).notKept);
    // A missing file is not a failure: notKept stays false and the template comes back unchanged.
    CarriedConfig none = carryCodexConfig(kTemplate, std::nullopt);
    EXPECT_FALSE(none.notKept);
    EXPECT_EQ(none.text, kTemplate);
}

// Without a template, model, profile and the Open provider with its bearer token are dropped,
// while approval_policy, mcp_servers and projects are kept.
TEST(CodexCarry, CarriedOnlyForTheAccountLogin) {
    std::string kept =
        codexCarriedOnly(
            "model = \"o3\"\nprofile = \"work\"\napproval_policy = \"never\"\n"
            "[model_providers.Open]\nexperimental_bearer_token = \"sk-relay\"\n"
            "[mcp_servers.docs]\ncommand = \"npx\"\n[projects.'C:\\repo']\ntrust_level = \"trusted\"\n")
            .text;
    toml::table want = parsed(
        "approval_policy = \"never\"\n"
        "[mcp_servers.docs]\ncommand = \"npx\"\n"
        "[projects.'C:\\repo']\ntrust_level = \"trusted\"\n");
    EXPECT_TRUE(parsed(kept) == want) << kept;
    // Only dropped keys gives empty text with notKept false. The unparsable files above give empty
    // text with notKept true.
    CarriedConfig none = codexCarriedOnly("model = \"o3\"\n[model_providers.Open]\nbase_url = \"x\"\n");
    EXPECT_FALSE(none.notKept);
    EXPECT_EQ(none.text, "");
}

}  // namespace
}  // namespace kestrive
