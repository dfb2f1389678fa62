// The window procedure: painting of the flat buttons and texts, scrolling,
// the close guard, the job and install results, and command dispatch.
#include "app/jobs.h"
#include "app/session.h"

namespace kestrive::app {

namespace {

constexpr std::uint32_t kWhite = 0xFFFFFF;

COLORREF colour(std::uint32_t rgb) {
    return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

void drawButton(const DRAWITEMSTRUCT& item) {
    Session& s = session();
    const int id = static_cast<int>(item.CtlID);
    const bool currentNavigation = isNavigation(id) && pageForNavigation(id) == s.page;
    const ButtonColours scheme = buttonColours(id, currentNavigation);
    std::uint32_t fill = scheme.fill, ink = scheme.text;
    if (item.itemState & ODS_DISABLED) {
        fill = kDisabledFill;
        ink = kMutedText;
    } else if (item.itemState & ODS_SELECTED) {
        fill = scheme.pressed;
    }
    RECT area = item.rcItem;
    ::FillRect(item.hDC, &area, brush(fill));
    ::SetBkMode(item.hDC, TRANSPARENT);
    ::SetTextColor(item.hDC, colour(ink));
    ::SelectObject(item.hDC, s.bodyFont);
    auto label = wide(s.buttonTexts[item.hwndItem]);
    if (label) ::DrawTextW(item.hDC, label->c_str(), -1, &area, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    if (item.itemState & ODS_FOCUS) {
        ::InflateRect(&area, -3, -3);
        ::DrawFocusRect(item.hDC, &area);
    }
}

LRESULT onDrawItem(LPARAM lParam) {
    if (!lParam) return 0;
    const DRAWITEMSTRUCT item = *reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
    const Session& s = session();
    if (item.CtlType != ODT_BUTTON) return 0;
    auto label = s.buttonTexts.find(item.hwndItem);
    if (label == s.buttonTexts.end() || label->second.empty()) return 0;
    drawButton(item);
    return 1;
}

void closeGuard() {
    if (working()) {
        notice(kStillWorking, MB_ICONINFORMATION);
        return;
    }
    ::DestroyWindow(session().window);
}

int trackPosition(HWND window) {
    SCROLLINFO info{};
    info.cbSize = sizeof info;
    info.fMask = SIF_TRACKPOS;
    if (!::GetScrollInfo(window, SB_VERT, &info)) return session().offset;
    return info.nTrackPos;
}

// Whether the command was handled.
bool dispatch(WPARAM wParam) {
    Session& s = session();
    const int id = LOWORD(wParam);
    const int code = HIWORD(wParam);
    if (code == EN_CHANGE && id >= 301 && id < 301 + kMaxRows && !s.refreshing) {
        markWarning(s.keyStatus[id - 301], false);
        text(s.keyStatus[id - 301], "修改后待保存");
        return true;
    }
    if (code != 0 || !canInvoke(id)) return false;
    if (isNavigation(id)) {
        showPage(pageForNavigation(id));
        return true;
    }
    const CommandHandler* handler = commandHandler(id);
    if (!handler) return false;
    (*handler)();
    return true;
}

}  // namespace

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    Session& s = session();
    switch (message) {
        case WM_DESTROY:
            ::PostQuitMessage(0);
            return 0;
        case WM_SIZE:
            updateScrollBar();
            return 0;
        case WM_CLOSE:
            closeGuard();
            return 0;
        case WM_QUERYENDSESSION:
            return queryEndSession(s.shutdown, window, working());
        case WM_ERASEBKGND: {
            RECT client{};
            ::GetClientRect(window, &client);
            ::FillRect(reinterpret_cast<HDC>(wParam), &client, brush(kWhite));
            return 1;
        }
        case WM_DRAWITEM:
            return onDrawItem(lParam);
        case WM_COMMAND:
            if (dispatch(wParam)) return 0;
            break;
        case WM_TIMER:
            if (!pictureMessage(s.pics, message, previewAllowed()))
                updateAPIExamplePreview(s.pics, previewAllowed());
            return 0;
        case WM_VSCROLL: {
            const int viewport = scrollViewportBottom();
            setScrollOffset(scrollRequestOffset(LOWORD(wParam), s.offset, viewport, pageContentBottom(),
                                                trackPosition(window)));
            return 0;
        }
        case WM_CTLCOLORSTATIC: {
            HDC dc = reinterpret_cast<HDC>(wParam);
            auto muted = s.muted.find(reinterpret_cast<HWND>(lParam));
            const bool isMuted = muted != s.muted.end() && muted->second;
            ::SetBkMode(dc, TRANSPARENT);
            const bool warned = s.warned.count(reinterpret_cast<HWND>(lParam)) > 0;
            ::SetTextColor(dc, colour(warned ? kWarningText : isMuted ? kMutedText : kPrimaryText));
            return reinterpret_cast<LRESULT>(brush(kWhite));
        }
        case WM_MOUSEWHEEL:
            setScrollOffset(wheelOffset(s.offset, GET_WHEEL_DELTA_WPARAM(wParam)));
            return 0;
        case kJobDone:
            takeJobResult();
            return 0;
        case kInstallDone:
            takeInstallResult();
            return 0;
        default:
            break;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace kestrive::app
