// Claude configuration (504 VS Code, 512 Claude Desktop): the window side
// takes the saved "claude" key, the work runs as a job.
#include <optional>
#include <string>

#include "app/jobs.h"
#include "app/session.h"
#include "claude/code.h"
#include "claude/desktop.h"
#include "lifecycle/lifecycle.h"
#include "platform/files.h"

namespace kestrive::app {

namespace {

constexpr int kAPIPage = 1;

std::optional<std::string> savedClaudeKey() {
    const State& state = currentState();
    if (!state.Credentials) return std::nullopt;
    auto found = state.Credentials->find("claude");
    if (found == state.Credentials->end()) return std::nullopt;
    return found->second.API;
}

// Without a saved key the user is sent to the API page; otherwise the work
// runs as a job on a copy of the key and its text goes to the status line.
void withClaudeKey(std::string busyText, std::string (*work)(const std::string& key)) {
    std::optional<std::string> key = savedClaudeKey();
    if (!key) {
        showPage(kAPIPage);
        return;
    }
    job(std::move(busyText), [key = std::move(*key), work] {
        jobResult r;
        r.text = work(key);
        return r;
    });
}

void configureVSCode() {
    withClaudeKey("正在关闭 VS Code 并备份、重建 Claude Code 配置...", [](const std::string& key) {
        return runVSCodeConfiguration(key, stopVSCode, restartVSCode, atomicReplace);
    });
}

void configureClaudeDesktop() {
    withClaudeKey("正在配置 Claude Desktop 桌面版...", [](const std::string& key) {
        return runClaudeDesktopConfiguration(key, atomicReplace, restartClaudeDesktop);
    });
}

const CommandRegistration claudeCommands[] = {
    {504, configureVSCode},
    {512, configureClaudeDesktop},
};

}  // namespace

}  // namespace kestrive::app
