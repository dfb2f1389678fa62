// What the VS Code configuration keeps of an existing settings.json, compared
// as parsed values in member order.
#include <gtest/gtest.h>

#include "claude/carry.h"
#include "claude/code.h"
#include "platform/json.h"

namespace kestrive {
namespace {

// The value written back in a canonical form that keeps member order.
std::string canonical(std::string_view text) {
    Result<JsonValue> v = parseJson(text);
    EXPECT_FALSE(v.err) << text;
    return writeJson(v.value);
}

TEST(ClaudeCarry, KeepsTheCustomersOwnSettingsAfterTheGenerated) {
    const std::string generated =
        "{\"$schema\":\"s\",\"effortLevel\":\"high\",\"env\":{\"ANTHROPIC_AUTH_TOKEN\":\"sk-new\","
        "\"ANTHROPIC_BASE_URL\":\"http://relay\",\"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC\":\"1\"}}";
    struct Case {
        const char* name;
        std::string existing;
        std::string want;
    };
    const Case cases[] = {
        {"permissions, hooks, status line; model and helpers stay behind",
         R"J({"model":"opus","permissions":{"allow":["Bash(npm run:*)"],"deny":["Read(./.env)"]},
             "apiKeyHelper":"C:\\bin\\key.cmd","hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[
             {"type":"command","command":"echo \u003c"}]}]},"effortLevel":"low",
             "statusLine":{"type":"command","command":"~/.claude/status.sh"},"forceLoginMethod":"claudeai",
             "awsAuthRefresh":"x","awsCredentialExport":"y","enabledPlugins":{"a@b":true},"outputStyle":"说明",
             "includeCoAuthoredBy":false,"cleanupPeriodDays":30,"spinnerTipsEnabled":false,
             "alwaysThinkingEnabled":true,"unknownFutureSetting":1})J",
         R"J({"$schema":"s","effortLevel":"high","env":{"ANTHROPIC_AUTH_TOKEN":"sk-new",
             "ANTHROPIC_BASE_URL":"http://relay","CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC":"1"},
             "permissions":{"allow":["Bash(npm run:*)"],"deny":["Read(./.env)"]
}
,
    "hooks"
    : {"PreToolUse" : [ {"matcher" : "Bash", "hooks" : [ {"type" : "command", "command" : "echo <"} ]} ]},
      "statusLine" : {"type" : "command", "command" : "~/.claude/status.sh"},
                     "enabledPlugins" : {"a@b" : true},
                                        "outputStyle" : "说明",
                                                        "includeCoAuthoredBy" : false,
                                                                                "cleanupPeriodDays" : 30,
                                                                                "spinnerTipsEnabled"
    : false,
      "alwaysThinkingEnabled" : true
})J"},
        {"env: the customer's own variables kept, a stale token and request settings not",
         R"J({"env":{"ANTHROPIC_AUTH_TOKEN":"sk-stale","HTTPS_PROXY":"http://proxy:8080",
             "anthropic_base_url":"http://elsewhere","CLAUDE_CODE_USE_BEDROCK":"1","AWS_REGION":"us-east-1",
             "CLOUD_ML_REGION":"x","VERTEX_REGION_CLAUDE":"x","GOOGLE_APPLICATION_CREDENTIALS":"x",
             "Claude_Code_Disable_Nonessential_Traffic":"0","MCP_TIMEOUT":"60000","BASH_MAX_TIMEOUT_MS":"1"}})J",
         R"J({"$schema":"s","effortLevel":"high","env":{"ANTHROPIC_AUTH_TOKEN":"sk-new",
             "ANTHROPIC_BASE_URL":"http://relay","CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC":"1",
             "HTTPS_PROXY":"http://proxy:8080","MCP_TIMEOUT":"60000","BASH_MAX_TIMEOUT_MS":"1"}})J"},
        {"a repeated member: the last one counts, as Claude Code reads it",
         R"J({"permissions":{"allow":["old"]},"hooks":{},"permissions":{"allow":["new"]},"env":"not an object"})J",
         R"J({"$schema":"s","effortLevel":"high","env":{"ANTHROPIC_AUTH_TOKEN":"sk-new",
             "ANTHROPIC_BASE_URL":"http://relay","CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC":"1"},
             "hooks":{},"permissions":{"allow":["new"]}})J"},
        {"nothing of the allow-list", R"J({"model":"opus","apiKeyHelper":"x"})J", generated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CarriedSettings out = carryClaudeSettings(generated, c.existing);
        EXPECT_FALSE(out.notKept);
        EXPECT_EQ(canonical(out.text), canonical(c.want)) << out.text;
    }
}

TEST(ClaudeCarry, WhatCannotBeParsedIsReplacedWhole) {
    Result<std::string> generated = claudeSettings("sk-new");
    ASSERT_FALSE(generated.err);
    const std::string cases[] = {
        "{\"permissions\": {\"allow\": [\"x\"]}",  // cut short
        "[{\"permissions\": {}}]",
        "\"text\"",
        "",
        "{\"permissions\":{},\"pad\":\"" + std::string(kClaudeCarryMaxBytes, 'x') + "\"}",
    };
    for (const std::string& existing : cases) {
        SCOPED_TRACE(existing.substr(0, 40));
        CarriedSettings out = carryClaudeSettings(generated.value, existing);
        EXPECT_TRUE(out.notKept);
        EXPECT_EQ(out.text, generated.value);
    }
    CarriedSettings none = carryClaudeSettings(generated.value, std::nullopt);
    EXPECT_FALSE(none.notKept);
    EXPECT_EQ(none.text, generated.value);
}

}  // namespace
}  // namespace kestrive
