// The install page's four installer buttons (506, 507, 508, 511): each run
// asks for a ticket, writes its launcher and waits for its console window on
// a task of its own, beside jobs and the other products' runs.
#include <string>

#include "app/jobs.h"
#include "app/session.h"
#include "install/run.h"
#include "keystore/state.h"

namespace kestrive::app {

namespace {

void installProduct(const std::string& product, const std::string& route) {
    std::string key = trimWhiteSpace(editValue(session().installKey));
    if (Error invalid = validateInstall(product, route, key)) {
        notice(invalid.text(), MB_ICONWARNING);
        return;
    }
    if (notice("安装器可能关闭并重新启动对应应用。请先保存工作，再继续安装。", MB_YESNO | MB_ICONQUESTION) !=
        IDYES)
        return;
    // The button is disabled while its product runs; a click that came
    // through anyway starts nothing.
    if (session().installing.count(product)) return;
    startInstall(product, product + " 安装已启动，另一个安装可以同时进行。", [product, route, key] {
        installResult r;
        r.product = product;
        r.text = runInstall(product, "windows", route, key);
        return r;
    });
}

const CommandRegistration installCommands[] = {
    {506, [] { installProduct("codex", "server"); }},
    {507, [] { installProduct("codex", "lanzou"); }},
    {508, [] { installProduct("vscode", "server"); }},
    {511, [] { installProduct("claude", "server"); }},
};

}  // namespace

}  // namespace kestrive::app
