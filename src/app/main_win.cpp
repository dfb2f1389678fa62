// Program entry: start-up in its fixed order, the message loop and the exit
// clean-up. Each step runs only when the previous one succeeded.
#include <objbase.h>

#include "app/jobs.h"
#include "app/session.h"
#include "assets/builtin.h"
#include "codex/catalogue.h"
#include "keystore/statefile.h"
#include "update/cache.h"
#include "update/release.h"

namespace kestrive::app {

namespace {

// ShellExecuteW may hand its work to shell extensions that need COM on the
// calling thread; the window thread is a single-threaded apartment for its life.
struct ComApartment {
    bool joined = SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
    ~ComApartment() {
        if (joined) ::CoUninitialize();
    }
};

// Undoes what start-up set up, in reverse order, however far it got.
struct CleanUp {
    ~CleanUp() {
        Session& s = session();
        freePictures(s.pics);
        if (s.bodyFont) ::DeleteObject(s.bodyFont);
        if (s.titleFont) ::DeleteObject(s.titleFont);
        for (auto& [rgb, b] : s.brushes)
            ::DeleteObject(b);
        s.brushes.clear();
        if (s.mutex) ::CloseHandle(s.mutex);
    }
};

HFONT makeFont(int size, int weight, double scale) {
    return ::CreateFontW(fontHeight(size, scale), 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                         OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                         DEFAULT_PITCH | FF_DONTCARE, L"Microsoft YaHei UI");
}

void makeFonts(Session& s) {
    if (s.bodyFont) ::DeleteObject(s.bodyFont);
    if (s.titleFont) ::DeleteObject(s.titleFont);
    s.bodyFont = makeFont(15, 400, s.scale);
    s.titleFont = makeFont(24, 600, s.scale);
}

// Only these two procedures may be missing on older systems.
double systemScale() {
    HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
    using SetContext = BOOL(WINAPI*)(HANDLE);
    using GetDpi = UINT(WINAPI*)();
    auto setContext = user32 ? reinterpret_cast<SetContext>(reinterpret_cast<void*>(
                                   ::GetProcAddress(user32, "SetProcessDpiAwarenessContext")))
                             : nullptr;
    if (setContext)
        setContext(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-2)));  // system aware
    else
        ::SetProcessDPIAware();
    auto getDpi =
        user32
            ? reinterpret_cast<GetDpi>(reinterpret_cast<void*>(::GetProcAddress(user32, "GetDpiForSystem")))
            : nullptr;
    UINT dpi = getDpi ? getDpi() : 0;
    return dpi ? dpi / 96.0 : 1.0;
}

bool loadBuiltin(Session& s) {
    auto rows = validateProfiles(builtinProfilesGz());
    if (rows.err) {
        notice("内置模型数据无效。", MB_OK | MB_ICONERROR);
        return false;
    }
    auto release = verifyEnvelope(builtinEnvelope(), releasePublicKey());
    if (release.err) {
        notice("内置版本信息无效。", MB_OK | MB_ICONERROR);
        return false;
    }
    s.rows = std::move(rows.value);
    s.release = std::move(release.value);
    return true;
}

// A cached record at least as new as the current one replaces the built-in data; errors are silent.
void adoptCache(Session& s) {
    auto folder = cacheDirectory();
    if (folder.err) return;
    CachedProfiles cached = cachedProfiles(folder.value, releasePublicKey());
    if (cached.err || cached.release.Revision < s.release.Revision) return;
    s.rows = std::move(cached.rows);
    s.release = std::move(cached.release);
    s.templateFromCache = true;
}

// The primary screen's work area, above the taskbar; the whole screen when
// the system does not tell.
ScreenArea workArea() {
    RECT r{};
    if (::SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0) && r.right > r.left && r.bottom > r.top)
        return {r.left, r.top, r.right - r.left, r.bottom - r.top};
    return {0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
}

}  // namespace

int runProgram() {
    // The window thread is the process's main thread for the whole run.
    ComApartment com;  // released last, after the clean-up below
    Session& s = session();
    CleanUp cleanUp;

    s.mutex = ::CreateMutexW(nullptr, FALSE, L"Local\\Quorvel.Kestrive.v1");
    if (!s.mutex) {
        notice("无法创建程序会话。", MB_OK | MB_ICONERROR);
        return 0;
    }
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        notice("配置工具已经打开，请切换到已有窗口。", MB_OK | MB_ICONINFORMATION);
        return 0;
    }

    if (!loadBuiltin(s)) return 0;
    adoptCache(s);

    Result<State> loaded = loadState();
    const bool stateFailed = static_cast<bool>(loaded.err);
    s.state = stateFailed ? normalizeState(State{}).value : std::move(loaded.value);

    s.scale = systemScale();
    makeFonts(s);

    HINSTANCE module = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = windowProc;
    wc.hInstance = module;
    wc.hIcon = ::LoadIconW(nullptr, IDI_APPLICATION);
    wc.hIconSm = ::LoadIconW(nullptr, IDI_APPLICATION);
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = brush(0xFFFFFF);
    wc.lpszClassName = L"QuorvelKestriveV2";
    if (!::RegisterClassExW(&wc)) {
        notice("无法创建窗口。", MB_OK | MB_ICONERROR);
        return 0;
    }

    WindowFit fit = fitWindow(s.scale, workArea());
    if (fit.scale != s.scale) {
        s.scale = fit.scale;
        makeFonts(s);
    }

    auto title = wide("Quorvel · Kestrive");
    s.window = ::CreateWindowExW(WS_EX_COMPOSITED, wc.lpszClassName, widePtr(title),
                                 WS_OVERLAPPEDWINDOW | WS_VSCROLL | WS_CLIPCHILDREN | WS_CLIPSIBLINGS, fit.x,
                                 fit.y, fit.width, fit.height, nullptr, nullptr, module, nullptr);
    if (!s.window) return 0;

    buildControls();
    refresh(true);
    showPage(5);
    if (stateFailed) status("无法读取本机密钥，请在 API 配置中重新保存。");

    ::ShowWindow(s.window, SW_SHOWNORMAL);
    ::UpdateWindow(s.window);

    MSG msg;
    while (true) {
        BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0 || got == -1) break;
        if (::IsDialogMessageW(s.window, &msg)) continue;
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    return 0;
}

}  // namespace kestrive::app

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // Load system libraries only from System32, never from the program's folder.
    ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    return kestrive::app::runProgram();
}
