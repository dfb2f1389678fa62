// The start-up floor of Kestrive's window: the same window, the same child
// controls of the same classes and styles from the same control table, the
// same two fonts and the same message loop, and nothing else (no catalogue,
// no release record, no key state, no pictures, no crypto library). The
// start-up benchmark runs it beside Kestrive.exe; what Kestrive needs beyond
// this is its own cost.
#include <string>
#include <vector>

#include "app/layout.h"
#include "platform/win32.h"

namespace {

using namespace kestrive;
using namespace kestrive::app;

constexpr wchar_t kFloorClass[] = L"KestriveStartupFloor";
constexpr COLORREF kWhite = RGB(0xFF, 0xFF, 0xFF);

// wWinMain creates these and deletes them after the loop ends; floorProc and child only use them.
// whiteBrush is also the class background, so it must exist before RegisterClassExW.
HFONT bodyFont = nullptr;
HFONT titleFont = nullptr;
HBRUSH whiteBrush = nullptr;
HBRUSH fillBrush = nullptr;

// The height comes from fontHeight for the given size and scale; all else is fixed, so the two
// fonts differ only in size and weight.
HFONT makeFont(int size, int weight, double scale) {
    return ::CreateFontW(fontHeight(size, scale), 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                         OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                         DEFAULT_PITCH | FF_DONTCARE, L"Microsoft YaHei UI");
}

// Makes the process DPI aware before any window exists, preferring the context setter when user32
// exports it and the older call otherwise, then returns system DPI over 96: 144 DPI gives 1.5.
double systemScale() {
    HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
    using SetContext = BOOL(WINAPI*)(HANDLE);
    using GetDpi = UINT(WINAPI*)();
    auto setContext = reinterpret_cast<SetContext>(
        reinterpret_cast<void*>(::GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
    if (setContext)
        setContext(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-2)));
    else
        ::SetProcessDPIAware();
    auto getDpi =
        reinterpret_cast<GetDpi>(reinterpret_cast<void*>(::GetProcAddress(user32, "GetDpiForSystem")));
    // A missing GetDpiForSystem or a result of 0 leaves the scale at 1.0.
    const UINT dpi = getDpi ? getDpi() : 0;
    return dpi ? dpi / 96.0 : 1.0;
}

// Texts of the same lengths as the built-in catalogue's, so that the labels
// cost what Kestrive's cost.
std::vector<Profile> fixedRows() {
    // Only ID, Label and Default are set, which is all the control table is given here.
    std::vector<Profile> rows(4);
    const char* ids[] = {"default", "claude", "gemini", "grok"};
    const char* labels[] = {"OpenAI", "Claude", "Gemini", "Grok"};
    const char* defaults[] = {"gpt-5.5", "claude-opus-4-8", "gemini-3.5-flash", "grok-4.7"};
    for (int i = 0; i < 4; ++i) {
        rows[static_cast<std::size_t>(i)].ID = ids[i];
        rows[static_cast<std::size_t>(i)].Label = labels[i];
        rows[static_cast<std::size_t>(i)].Default = defaults[i];
    }
    return rows;
}

// Handles only what the window's look needs: quitting on destroy, the white background,
// owner-drawn buttons and transparent static text; everything else goes to the default procedure.
LRESULT CALLBACK floorProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_DESTROY:
            ::PostQuitMessage(0);
            return 0;
        // Returning 1 reports the background as erased, so the default handler does not paint it
        // again.
        case WM_ERASEBKGND: {
            RECT client{};
            ::GetClientRect(window, &client);
            ::FillRect(reinterpret_cast<HDC>(wParam), &client, whiteBrush);
            return 1;
        }
        case WM_DRAWITEM: {
            // Owner-drawn buttons need at least a fill and their label.
            const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
            // Only buttons are drawn here; any other item returns 0 as not handled.
            if (!item || item->CtlType != ODT_BUTTON) return 0;
            RECT area = item->rcItem;
            ::FillRect(item->hDC, &area, fillBrush);
            ::SetBkMode(item->hDC, TRANSPARENT);
            ::SelectObject(item->hDC, bodyFont);
            // GetWindowTextW stops at the buffer size with its terminator, so labels longer than
            // 127 characters are cut.
            wchar_t label[128] = {};
            ::GetWindowTextW(item->hwndItem, label, 128);
            ::DrawTextW(item->hDC, label, -1, &area, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
            return 1;
        }
        // Static controls draw text without their own background and fill with white, so labels
        // sit on the window's white.
        case WM_CTLCOLORSTATIC:
            ::SetBkMode(reinterpret_cast<HDC>(wParam), TRANSPARENT);
            return reinterpret_cast<LRESULT>(whiteBrush);
        default:
            break;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

// Makes one visible child from a table entry, scaling its position and size, using its id as the
// control id, and gives titles the title font and every other kind the body font.
HWND child(HWND main, double scale, const ControlSpec& c, const wchar_t* cls, DWORD style) {
    auto label = wide(c.text);
    HWND h = ::CreateWindowExW(0, cls, widePtr(label), style | WS_CHILD | WS_VISIBLE, scaled(c.x, scale),
                               scaled(c.y, scale), scaled(c.w, scale), scaled(c.h, scale), main,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(c.id)),
                               ::GetModuleHandleW(nullptr), nullptr);
    if (h)
        ::SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(c.kind == Kind::title ? titleFont : bodyFont),
                       TRUE);
    return h;
}

}  // namespace

// Scale, fonts and brushes come first because the class background and each control's font need
// them as they are created.
int WINAPI wWinMain(HINSTANCE module, HINSTANCE, PWSTR, int) {
    double scale = systemScale();
    bodyFont = makeFont(15, 400, scale);
    titleFont = makeFont(24, 600, scale);
    whiteBrush = ::CreateSolidBrush(kWhite);
    fillBrush = ::CreateSolidBrush(RGB(0xE5, 0xE7, 0xE9));

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = floorProc;
    wc.hInstance = module;
    wc.hIcon = ::LoadIconW(nullptr, IDI_APPLICATION);
    wc.hIconSm = ::LoadIconW(nullptr, IDI_APPLICATION);
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = whiteBrush;
    wc.lpszClassName = kFloorClass;
    if (!::RegisterClassExW(&wc)) return 1;

    RECT work{};
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    // fitWindow can return a smaller scale to fit the work area; the fonts made for the old scale
    // are then remade so text matches the scaled controls.
    const WindowFit fit =
        fitWindow(scale, ScreenArea{work.left, work.top, work.right - work.left, work.bottom - work.top});
    if (fit.scale != scale) {
        scale = fit.scale;
        ::DeleteObject(bodyFont);
        ::DeleteObject(titleFont);
        bodyFont = makeFont(15, 400, scale);
        titleFont = makeFont(24, 600, scale);
    }
    // WS_EX_COMPOSITED paints the window and its children double-buffered.
    HWND main = ::CreateWindowExW(WS_EX_COMPOSITED, kFloorClass, L"Kestrive start-up floor",
                                  WS_OVERLAPPEDWINDOW | WS_VSCROLL | WS_CLIPCHILDREN | WS_CLIPSIBLINGS, fit.x,
                                  fit.y, fit.width, fit.height, nullptr, nullptr, module, nullptr);
    if (!main) return 1;

    // Every control Kestrive makes when its support picture loads; only the
    // first page (the install page) and the frame stay visible.
    constexpr int kFirstPage = 5;
    // Each table kind maps to one window class and style.
    for (const ControlSpec& c : controlTable(fixedRows(), "http://127.0.0.1:18080", "kestrive-support")) {
        HWND h = nullptr;
        switch (c.kind) {
            case Kind::label:
                // Support-fallback labels are skipped, as when the support picture loads.
                if (c.role == Role::supportFallback) continue;
                h = child(main, scale, c, L"STATIC", SS_LEFT);
                break;
            case Kind::title:
                h = child(main, scale, c, L"STATIC", SS_LEFT);
                break;
            case Kind::rule:
                h = child(main, scale, c, L"STATIC", SS_ETCHEDHORZ);
                break;
            case Kind::button:
                h = child(main, scale, c, L"BUTTON", WS_TABSTOP | BS_OWNERDRAW);
                break;
            case Kind::keyBox:
                h = child(main, scale, c, L"EDIT", WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL | ES_PASSWORD);
                if (h) ::SendMessageW(h, EM_LIMITTEXT, static_cast<WPARAM>(c.limit), 0);
                break;
            case Kind::picture:
                h = child(main, scale, c, L"STATIC", SS_BITMAP | SS_CENTERIMAGE);
                break;
        }
        // Controls of the frame and the first page stay shown; those of other pages are created
        // but hidden.
        if (h && c.page != kFrame && c.page != kFirstPage) ::ShowWindow(h, SW_HIDE);
        // The preview popup beside the example button, without its picture.
        if (h && c.role == Role::exampleButton)
            ::CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW, L"STATIC", L"", WS_POPUP | SS_BITMAP, 0, 0,
                              scaled(600, scale), scaled(325, scale), main, nullptr, module, nullptr);
    }

    ::ShowWindow(main, SW_SHOWNORMAL);
    ::UpdateWindow(main);

    // Runs until GetMessageW returns 0 for the WM_QUIT posted on WM_DESTROY, or -1 on error; fonts
    // and brushes are deleted only after that.
    MSG msg;
    while (true) {
        const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0 || got == -1) break;
        // IsDialogMessageW gives Tab and arrow keys dialog navigation among the controls; a
        // message it handles must not be dispatched again.
        if (::IsDialogMessageW(main, &msg)) continue;
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    ::DeleteObject(bodyFont);
    ::DeleteObject(titleFont);
    ::DeleteObject(whiteBrush);
    ::DeleteObject(fillBrush);
    return 0;
}
