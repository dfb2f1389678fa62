#include "claude/code.h"

#include <string_view>

#include "claude/carry.h"
#include "claude/paths.h"
#include "keystore/state.h"
#include "kestrive/settings.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace kestrive {

Result<std::string> claudeSettings(const std::string& key) {
    if (!keyFormatValid(key)) return {{}, Error::code("CONFIG_INPUT")};
    JsonValue env = JsonValue::makeObject();
    env.add("ANTHROPIC_AUTH_TOKEN", JsonValue::makeString(key));
    env.add("ANTHROPIC_BASE_URL", JsonValue::makeString(settings::kApiBaseUrl));
    env.add("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", JsonValue::makeString("1"));
    JsonValue root = JsonValue::makeObject();
    root.add("$schema", JsonValue::makeString(settings::kSchemaUrl));
    root.add("effortLevel", JsonValue::makeString("high"));
    root.add("env", std::move(env));
    return {writeJson(root, JsonStyle{.indent = true, .sortKeys = true}) + "\n", {}};
}

ReplaceFile claudeRebuild(std::optional<std::string> previous, const GuardedFileOps& ops) {
    return
        [previous = std::move(previous), ops](const std::string& source, const std::string& target) -> Error {
            if (previous) {
                if (Error err = ops.remove(target)) return Error::wrap("CLAUDE_CONFIG_REMOVE", err);
            }
            Error moved = ops.replace(source, target);
            if (!moved) return {};
            if (previous) {
                if (ops.create(target, *previous)) return Error::code("CONFIG_ROLLBACK_FAILED");
                // Used as the rollback, the source holds the old settings: putting
                // them back is the restore itself, done.
                ReadResult wanted = ops.read(source, kConfigFileMaxBytes);
                if (!wanted.err && wanted.bytes == previous) return {};
            }
            return Error::wrap("CLAUDE_CONFIG_REBUILD", moved);
        };
}

Error applyClaude(const std::string& key, const ReplaceFile& replace, std::string* note) {
    GuardedFileOps ops;
    ops.replace = replace;
    return applyClaudeWith(key, ops, note);
}

Error applyClaudeWith(const std::string& key, const GuardedFileOps& ops, std::string* note) {
    Result<std::string> content = claudeSettings(key);
    if (content.err) return content.err;
    Result<std::string> folder = claudeDir();
    if (folder.err) return folder.err;
    ReadResult current = ops.read(joinPath(folder.value, "settings.json"), kConfigFileMaxBytes);
    if (current.err) return Error::wrap("CLAUDE_CONFIG_READ", current.err);
    CarriedSettings carried = carryClaudeSettings(content.value, current.bytes);
    if (note) *note = carriedSettingsNote(carried);
    GuardedFileOps rebuild = ops;
    rebuild.replace = claudeRebuild(current.bytes, ops);
    return applyConfigurationWith(folder.value, {{"settings.json", carried.text}},
                                  ExpectedFiles{{"settings.json", current.bytes}}, rebuild,
                                  ChangeNote{"configure", ""});
}

bool vsCodeNotFound(const Error& err) {
    std::optional<std::uint32_t> code = exitCodeOf(err);
    return code && *code == 2;
}

std::string claudeConfigErrorMessage(const Error& err) {
    static constexpr std::pair<std::string_view, std::string_view> kMessages[] = {
        {"CONFIG_ROLLBACK_FAILED", "配置写入和恢复未完成，请保留 .claude/quorvel-backups 中的备份。"},
        {"CONFIG_LOCKED", "配置目录被锁定，原配置未修改。请检查是否有另一个配置程序正在运行。"},
        {"CONFIG_CHANGED", "原配置在操作期间发生变化，本次重建已停止。"},
        {"CLAUDE_CONFIG_READ", "无法读取旧配置，原配置未修改。请检查文件权限。"},
        {"CLAUDE_CONFIG_REMOVE", "旧配置已备份，但无法删除原文件。请检查文件占用和权限。"},
        {"CLAUDE_CONFIG_REBUILD", "新配置写入失败，旧配置已恢复。请检查磁盘空间和权限。"},
    };
    for (const auto& [code, text] : kMessages)
        if (err.has(code)) return std::string(text) + "（编号：" + std::string(code) + "）";
    return "配置备份或写入失败，请检查 .claude 目录权限、磁盘空间及备份。（编号：VS03）";
}

std::string runVSCodeConfiguration(const std::string& key, const std::function<Error()>& stop,
                                   const std::function<Error()>& restart, const ReplaceFile& replace) {
    if (!keyFormatValid(key)) return "请先保存完整的 Claude API，原配置未修改。";
    Error stopped = stop();
    if (stopped && !vsCodeNotFound(stopped))
        return "无法关闭 VS Code，原配置未修改。请保存工作并检查运行权限。（编号：VS01）";
    std::string note;
    if (Error err = applyClaude(key, replace, &note)) return claudeConfigErrorMessage(err);
    Error restarted = restart();
    if (!restarted) return "旧配置已备份，新配置已写入，VS Code 已重新启动。" + note;
    if (vsCodeNotFound(restarted)) return "新配置已保存，未找到 VS Code，请先安装。" + note;
    return "新配置已保存，请手动启动 VS Code。（编号：VS02）" + note;
}

}  // namespace kestrive
