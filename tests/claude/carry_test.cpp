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

TEST(ClaudeCarry, LeavesOutWhatClaudeCodeWouldReadOtherwiseAndNamesIt) {
    const std::string generated =
        "{\"$schema\":\"s\",\"effortLevel\":\"high\",\"env\":{\"ANTHROPIC_AUTH_TOKEN\":\"sk-new\","
        "\"ANTHROPIC_BASE_URL\":\"http://relay\",\"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC\":\"1\"}}";
    const std::string generatedEnv =
        R"J("env":{"ANTHROPIC_AUTH_TOKEN":"sk-new","ANTHROPIC_BASE_URL":"http://relay",
            "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC":"1")J";
    struct Case {
        const char* name;
        std::string existing;
        std::string want;
        std::string note;
    };
    const Case cases[] = {
        {"an empty file is nothing to keep", "", generated, ""},
        {"nor is white space", " \r\n\t", generated, ""},
        {"members and env values of another type than Claude Code reads",
         R"J({"permissions":"oops","hooks":null,"statusLine":[],"outputStyle":5,"cleanupPeriodDays":"30",
             "includeCoAuthoredBy":"false","alwaysThinkingEnabled":true,"spinnerTipsEnabled":false,
             "enabledPlugins":{"a@b":true},"env":{"MCP_TIMEOUT":60000,"HTTPS_PROXY":"http://proxy:8080"}})J",
         R"J({"$schema":"s","effortLevel":"high",)J" + generatedEnv +
             R"J(,"HTTPS_PROXY":"http://proxy:8080"},"alwaysThinkingEnabled":true,"spinnerTipsEnabled":false,
             "enabledPlugins":{"a@b":true}})J",
         "（未保留原配置中类型不符的设置 permissions、hooks、statusLine、outputStyle、cleanupPeriodDays 等 7 "
         "项，已备份。）"},
        {"Claude Code's and the cloud providers' variables go, a few local ones stay",
         R"J({"env":{"CLAUDE_CODE_OAUTH_TOKEN":"t","CLAUDE_CODE_SUBAGENT_MODEL":"m","anthropic_model":"m",
             "AWS_BEARER_TOKEN_BEDROCK":"t","CLAUDE_CODE_GIT_BASH_PATH":"C:\\Git\\bin\\bash.exe",
             "HTTPS_PROXY":"http://proxy:8080","ANTHROPIC_AUTH_TOKEN":"sk-stale","AZURE_CLIENT_SECRET":"s",
             "claude_code_shell":"pwsh"}})J",
         R"J({"$schema":"s","effortLevel":"high",)J" + generatedEnv +
             R"J(,"CLAUDE_CODE_GIT_BASH_PATH":"C:\\Git\\bin\\bash.exe","HTTPS_PROXY":"http://proxy:8080",
             "claude_code_shell":"pwsh"}})J",
         "（未保留原配置中决定请求去向或凭据的变量 CLAUDE_CODE_OAUTH_TOKEN、CLAUDE_CODE_SUBAGENT_MODEL、"
         "anthropic_model、AWS_BEARER_TOKEN_BEDROCK、AZURE_CLIENT_SECRET，已备份。）"},
        {"both kinds, and a name the note does not show",
         R"J({"env":{"GOOGLE_CLOUD_PROJECT":"p","CLOUD_ML_REGION":"r","VERTEX_REGION_CLAUDE_4":"r",
             "ANTHROPIC_\u0001":"x"},"permissions":{"allow":[]},"statusLine":"x"})J",
         R"J({"$schema":"s","effortLevel":"high",)J" + generatedEnv + R"J(},"permissions":{"allow":[]}})J",
         "（未保留原配置中类型不符的设置 statusLine；决定请求去向或凭据的变量 GOOGLE_CLOUD_PROJECT、"
         "CLOUD_ML_REGION、VERTEX_REGION_CLAUDE_4 等 4 项，已备份。）"},
        {"env that is not an object", R"J({"env":"x","permissions":{}})J",
         R"J({"$schema":"s","effortLevel":"high",)J" + generatedEnv + R"J(},"permissions":{}})J",
         "（未保留原配置中类型不符的设置 env，已备份。）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CarriedSettings out = carryClaudeSettings(generated, c.existing);
        EXPECT_FALSE(out.notKept);
        EXPECT_EQ(canonical(out.text), canonical(c.want)) << out.text;
        EXPECT_EQ(carriedSettingsNote(out), c.note);
    }
}

TEST(ClaudeCarry, NumbersAsClaudeCodeReadsThem) {
    // JSON.parse reads 1e400 as Infinity; so does Claude Code, so the value is kept.
    CarriedSettings out =
        carryClaudeSettings(R"({"env":{}})", R"({"cleanupPeriodDays":1e400,"model":-1e400})");
    EXPECT_FALSE(out.notKept);
    EXPECT_EQ(out.text, "{\n  \"env\": {},\n  \"cleanupPeriodDays\": 1e999\n}\n");
    EXPECT_EQ(carriedSettingsNote(out), "");
}

TEST(ClaudeCarry, WhatCannotBeParsedIsReplacedWhole) {
    Result<std::string> generated = claudeSettings("sk-new");
    ASSERT_FALSE(generated.err);
    const std::string cases[] = {
        "{\"permissions\": {\"allow\": [\"x\"]}",  // cut short
        "[{\"permissions\": {}}]",
        "\"text\"",
        "{\"permissions\":{},\"pad\":\"" + std::string(kClaudeCarryMaxBytes, 'x') + "\"}",
    };
    for (const std::string& existing : cases) {
        SCOPED_TRACE(existing.substr(0, 40));
        CarriedSettings out = carryClaudeSettings(generated.value, existing);
        EXPECT_TRUE(out.notKept);
        EXPECT_EQ(out.text, generated.value);
        EXPECT_EQ(carriedSettingsNote(out), "（原配置无法解析，未保留自定义设置，已备份。）");
    }
    CarriedSettings none = carryClaudeSettings(generated.value, std::nullopt);
    EXPECT_FALSE(none.notKept);
    EXPECT_EQ(none.text, generated.value);
}

}  // namespace
}  // namespace kestrive
