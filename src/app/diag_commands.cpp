// "导出诊断信息" (519) on the support page: the window side. The job gets
// copies of what the summary tells about the session; the bundle itself is
// made by the diag module.
#include "app/jobs.h"
#include "app/session.h"
#include "diag/bundle.h"
#include "kestrive/settings.h"
#include "platform/text.h"

namespace kestrive::app {

namespace {

// GetDpiForWindow exists from Windows 10 1607 on; the screen's DPI before it.
unsigned windowDpi() {
    using GetDpiForWindow = UINT(WINAPI*)(HWND);
    HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
    auto forWindow = user32 ? reinterpret_cast<GetDpiForWindow>(
                                  reinterpret_cast<void*>(::GetProcAddress(user32, "GetDpiForWindow")))
                            : nullptr;
    if (forWindow)
        if (UINT dpi = forWindow(mainWindow())) return dpi;
    HDC screen = ::GetDC(nullptr);
    if (!screen) return 0;
    int dpi = ::GetDeviceCaps(screen, LOGPIXELSX);
    ::ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<unsigned>(dpi) : 0;
}

void exportDiagnostics() {
    const Session& s = session();
    diag::SummaryInput in;
    in.programVersion = "V18-r7";
    in.programLabel = settings::kVersionLabel;
    in.programRevision = settings::kApplicationRevision;
    in.templateVersion = s.release.Version;
    in.templateRevision = s.release.Revision;
    in.templateFromCache = s.templateFromCache;
    in.dpi = windowDpi();
    in.scale = s.scale;
    in.state = s.state;
    const auto& checks = currentChecks();
    for (std::string_view family : kFamilies)
        if (auto found = checks.find(std::string(family)); found != checks.end())
            in.checks.push_back(found->second);
    job(diag::kExportBusyText, [in = std::move(in)]() mutable {
        in.system = systemInfo();
        in.tools = diag::detectTools();
        in.now = localNow();
        jobResult r;
        r.text = diag::runDiagnosticExport(in, diag::systemExportOps());
        if (in.state.Credentials)
            for (auto& [family, credential] : *in.state.Credentials)
                wipe(credential.API);
        return r;
    });
}

const CommandRegistration exportCommand{519, exportDiagnostics};

}  // namespace

}  // namespace kestrive::app
