// The lifecycle PowerShell texts. Each hidden run is the shared function
// library, the line "$ErrorActionPreference='Stop'" and one main line; exit
// code 0 means handled, 2 not found (restarts only), 1 any error.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace kestrive {

// The bytes of "maintenance/app-lifecycle.ps1": UTF-8 byte-order mark, the
// function library, no main line. Written beside the visible maintenance
// scripts, which load it themselves.
std::string_view appLifecycleFile();

// Find the Codex app; none: exit 2; stop it; start it; exit 0.
const std::string& restartCodexScript();
// The same for VS Code.
const std::string& restartVSCodeScript();
// Find the Codex app; stop it if found; exit 0.
const std::string& stopCodexScript();

// The restart text without its start step; "APP_STOP_SCRIPT" unless the start
// step occurs exactly once in it.
Result<std::string> deriveStopScript(std::string_view restartText);
// The restart text with its VS Code search turned into the Claude Desktop one.
std::string deriveDesktopScript(std::string_view restartText);

// The text each of the five operations runs (lifecycle.h). The build also
// writes them out, so that the PowerShell tests run exactly these texts.
enum class LifecycleOperation { restartApp, stopCodex, restartVSCode, stopVSCode, restartClaudeDesktop };
Result<std::string> lifecycleText(LifecycleOperation operation);

}  // namespace kestrive
