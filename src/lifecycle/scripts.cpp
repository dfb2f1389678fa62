#include "lifecycle/scripts.h"

#include "maintenance/embedded.h"

namespace kestrive {

std::string_view appLifecycleFile() {
    return maintenanceFile("app-lifecycle.ps1");
}

// Embedded at build time (cmake/Lifecycle.cmake).
std::string_view restartCodexMain();
std::string_view restartVSCodeMain();
std::string_view stopCodexMain();

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string compose(std::string_view mainLine) {
    std::string_view library = appLifecycleFile();
    if (library.substr(0, kByteOrderMark.size()) == kByteOrderMark)
        library.remove_prefix(kByteOrderMark.size());
    std::string text(library);
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
    text += "$ErrorActionPreference='Stop'\n";
    text += mainLine;
    return text;
}

}  // namespace

const std::string& restartCodexScript() {
    static const std::string text = compose(restartCodexMain());
    return text;
}

const std::string& restartVSCodeScript() {
    static const std::string text = compose(restartVSCodeMain());
    return text;
}

const std::string& stopCodexScript() {
    static const std::string text = compose(stopCodexMain());
    return text;
}

Result<std::string> deriveStopScript(std::string_view restartText) {
    constexpr std::string_view start = "; Start-QuorvelApp $app; exit 0";
    std::size_t at = restartText.find(start);
    if (at == std::string_view::npos || restartText.find(start, at + 1) != std::string_view::npos) {
        return {{}, Error::code("APP_STOP_SCRIPT")};
    }
    std::string text(restartText);
    text.replace(at, start.size(), "; exit 0");
    return {std::move(text), {}};
}

std::string deriveDesktopScript(std::string_view restartText) {
    constexpr std::string_view search = "Find-QuorvelApp 'claude'";
    std::string text(restartText);
    std::size_t at = text.find(search);
    if (at != std::string::npos) text.replace(at, search.size(), "Find-QuorvelApp 'desktop'");
    return text;
}

Result<std::string> lifecycleText(LifecycleOperation operation) {
    switch (operation) {
        case LifecycleOperation::restartApp:
            return {restartCodexScript(), {}};
        case LifecycleOperation::stopCodex:
            return {stopCodexScript(), {}};
        case LifecycleOperation::restartVSCode:
            return {restartVSCodeScript(), {}};
        case LifecycleOperation::stopVSCode:
            return deriveStopScript(restartVSCodeScript());
        case LifecycleOperation::restartClaudeDesktop:
            break;
    }
    return {deriveDesktopScript(restartVSCodeScript()), {}};
}

}  // namespace kestrive
