#include "lifecycle/lifecycle.h"

#include "lifecycle/scripts.h"
#include "platform/base64.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/text.h"

namespace kestrive {

std::string encodedPowerShell(std::string_view text) {
    if (text.empty()) return {};
    // toUtf16 refuses NUL, which a script may still carry: convert the pieces
    // between them and keep each NUL as a code unit of its own.
    std::u16string units;
    std::size_t from = 0;
    for (;;) {
        std::size_t nul = text.find('\0', from);
        std::string_view piece =
            text.substr(from, nul == std::string_view::npos ? std::string_view::npos : nul - from);
        units += toUtf16(piece).value_or(std::u16string());
        if (nul == std::string_view::npos) break;
        units.push_back(u'\0');
        from = nul + 1;
    }
    std::string bytes;
    bytes.reserve(units.size() * 2);
    for (char16_t unit : units) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return base64Encode(bytes);
}

Error runLifecycle(std::string_view script, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string systemRoot = getEnv("SystemRoot");
    if (!isAbsolutePath(systemRoot)) return Error::code("APP_SYSTEM_PATH");
    ProcessRequest request;
    request.program = joinPath(
        joinPath(joinPath(joinPath(systemRoot, "System32"), "WindowsPowerShell"), "v1.0"), "powershell.exe");
    request.args = {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand", encodedPowerShell(script)};
    request.window = ProcessWindow::hidden;
    request.deadline = deadline;
    return runProcess(request);
}

bool lifecycleNotFound(const Error& err) {
    auto code = exitCodeOf(err);
    return code && *code == 2;
}

namespace {

Error runOperation(LifecycleOperation operation) {
    auto text = lifecycleText(operation);
    if (text.err) return text.err;
    return runLifecycle(text.value);
}

}  // namespace

Error restartApp() {
    return runOperation(LifecycleOperation::restartApp);
}

Error stopCodex() {
    return runOperation(LifecycleOperation::stopCodex);
}

Error restartVSCode() {
    return runOperation(LifecycleOperation::restartVSCode);
}

Error stopVSCode() {
    return runOperation(LifecycleOperation::stopVSCode);
}

Error restartClaudeDesktop() {
    return runOperation(LifecycleOperation::restartClaudeDesktop);
}

}  // namespace kestrive
