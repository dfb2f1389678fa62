// Controls of the control table, page switching and the scrolling layout.
#include <algorithm>

#include "app/session.h"
#include "kestrive/settings.h"

namespace kestrive::app {

Session& session() {
    static Session s;
    return s;
}

namespace {

// The system's control classes paint through their parent's clipping
// (CS_PARENTDC), which Wine does not cut to a window region: without the flag
// a page control clipped to the page area paints only inside it. The class
// style is this process's own; the flag only saves a little clipping work.
void paintInsideOwnRegion(HWND h) {
    const ULONG_PTR style = ::GetClassLongPtrW(h, GCL_STYLE);
    if (style & CS_PARENTDC) ::SetClassLongPtrW(h, GCL_STYLE, static_cast<LONG_PTR>(style & ~CS_PARENTDC));
}

}  // namespace

HWND control(int page, const char* className, const std::string& value, DWORD style, int x, int y, int w,
             int h, int id) {
    Session& s = session();
    auto cls = wide(className);
    auto label = wide(value);
    HWND hwnd = ::CreateWindowExW(
        0, widePtr(cls), widePtr(label), style | WS_CHILD | WS_VISIBLE, scaled(x, s.scale),
        scaled(y, s.scale), scaled(w, s.scale), scaled(h, s.scale), s.window,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), ::GetModuleHandleW(nullptr), nullptr);
    if (!hwnd) return nullptr;
    ::SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(s.bodyFont), TRUE);
    if (page >= 0 && page < kPages) {
        paintInsideOwnRegion(hwnd);
        s.base[hwnd] = BaseRect{x, y, w, h};
        s.pages[page].push_back(hwnd);
    }
    return hwnd;
}

HWND button(int page, const std::string& label, int x, int y, int w, int h, int id) {
    Session& s = session();
    HWND hwnd = control(page, "BUTTON", label, WS_TABSTOP | BS_OWNERDRAW, x, y, w, h, id);
    if (!hwnd) return nullptr;
    s.buttons.push_back(hwnd);
    s.buttonTexts[hwnd] = label;
    s.buttonIds[hwnd] = id;
    return hwnd;
}

void text(HWND hwnd, const std::string& value) {
    auto w = wide(value);
    ::SetWindowTextW(hwnd, widePtr(w));
}

HBRUSH brush(std::uint32_t rgb) {
    Session& s = session();
    auto it = s.brushes.find(rgb);
    if (it != s.brushes.end()) return it->second;
    HBRUSH b = ::CreateSolidBrush(RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF));
    if (b) s.brushes[rgb] = b;
    return b;
}

namespace {

void remember(Session& s, const ControlSpec& c, HWND h) {
    switch (c.role) {
        case Role::statusLine:
            s.statusLine = h;
            break;
        case Role::currentConfig:
            s.currentConfig = h;
            break;
        case Role::defaultModel:
            s.defaultModel[c.row] = h;
            break;
        case Role::rowStatus:
            s.rowStatus[c.row] = h;
            break;
        case Role::switchButton:
            s.switchButton[c.row] = h;
            break;
        case Role::keyBox:
            s.keyBox[c.row] = h;
            break;
        case Role::keyStatus:
            s.keyStatus[c.row] = h;
            break;
        case Role::installKey:
            s.installKey = h;
            break;
        case Role::configVersion:
            s.configVersion = h;
            break;
        case Role::programVersion:
            s.programVersion = h;
            break;
        case Role::claudeKeyVSCode:
            s.claudeKeyVSCode = h;
            break;
        case Role::claudeKeyDesktop:
            s.claudeKeyDesktop = h;
            break;
        case Role::vscodeButton:
            s.vscodeButton = h;
            break;
        case Role::desktopButton:
            s.desktopButton = h;
            break;
        case Role::exampleButton:
            s.exampleButton = h;
            break;
        case Role::checkButton:
            s.checkButton = h;
            break;
        default:
            break;
    }
}

// The support picture's control, or false when the page needs the fallback label.
bool supportPicture(Session& s, const ControlSpec& c) {
    auto make = [&](const char* cls, DWORD style, int x, int y, int w, int h) {
        return control(c.page, cls, "", style, x, y, w, h, 0);
    };
    return !createSupportImage(s.pics, s.window, s.scale, make);
}

HWND label(Session& s, const ControlSpec& c) {
    HWND h = control(c.page, "STATIC", c.text, SS_LEFT, c.x, c.y, c.w, c.h, c.id);
    if (h) s.muted[h] = c.muted;
    return h;
}

// The support picture decodes on its page's first showing; when it fails
// there, the fallback label takes its place in the page and in the child order.
void showSupportPicture(Session& s) {
    auto drop = [&](HWND picture) {
        for (auto& list : s.pages)
            list.erase(std::remove(list.begin(), list.end(), picture), list.end());
        s.base.erase(picture);
        for (const ControlSpec& c : controlTable(s.rows, settings::kApiBaseUrl, settings::kSupportWeChat)) {
            if (c.role != Role::supportFallback) continue;
            if (HWND h = label(s, c)) {
                ::SetWindowPos(h, picture, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
                remember(s, c, h);
            }
        }
    };
    showSupportImage(s.pics, drop);
}

}  // namespace

void buildControls() {
    Session& s = session();
    bool pictureShown = false;
    for (const ControlSpec& c : controlTable(s.rows, settings::kApiBaseUrl, settings::kSupportWeChat)) {
        HWND h = nullptr;
        switch (c.kind) {
            case Kind::label:
                if (c.role == Role::supportFallback && pictureShown) continue;
                h = label(s, c);
                break;
            case Kind::title:
                h = control(c.page, "STATIC", c.text, SS_LEFT, c.x, c.y, c.w, c.h, c.id);
                if (h) ::SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(s.titleFont), TRUE);
                break;
            case Kind::rule:
                h = control(c.page, "STATIC", "", SS_ETCHEDHORZ, c.x, c.y, c.w, c.h, c.id);
                break;
            case Kind::button:
                h = button(c.page, c.text, c.x, c.y, c.w, c.h, c.id);
                break;
            case Kind::keyBox:
                h = control(c.page, "EDIT", "", WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL | ES_PASSWORD, c.x,
                            c.y, c.w, c.h, c.id);
                if (h) {
                    ::SendMessageW(h, EM_SETPASSWORDCHAR, L'*', 0);
                    ::SendMessageW(h, EM_LIMITTEXT, static_cast<WPARAM>(c.limit), 0);
                }
                break;
            case Kind::picture:
                pictureShown = supportPicture(s, c);
                break;
        }
        if (h) remember(s, c, h);
        if (c.role == Role::exampleButton && h) createAPIExamplePreview(s.pics, s.window, h, s.scale);
    }
}

bool previewAllowed() {
    const Session& s = session();
    return s.page == 5 && !s.busy;
}

void showPage(int page) {
    Session& s = session();
    if (page < 0 || page >= kPages) return;
    s.page = page;
    s.offset = 0;
    if (page == 4) showSupportPicture(s);
    updateAPIExamplePreview(s.pics, previewAllowed());
    for (int p = 0; p < kPages; ++p)
        for (HWND h : s.pages[p])
            ::ShowWindow(h, p == page ? SW_SHOW : SW_HIDE);
    for (HWND b : s.buttons)
        ::InvalidateRect(b, nullptr, TRUE);
    if (page == 4 && s.pics.support) ::InvalidateRect(s.pics.support, nullptr, TRUE);
    updateScrollBar();
}

int scrollViewportBottom() {
    const Session& s = session();
    RECT client{};
    if (!s.window || !::GetClientRect(s.window, &client)) return viewportBottom(0, s.scale);
    return viewportBottom(client.bottom, s.scale);
}

int pageContentBottom() {
    const Session& s = session();
    int bottom = 0;
    for (HWND h : s.pages[s.page]) {
        auto it = s.base.find(h);
        if (it != s.base.end()) bottom = std::max(bottom, it->second.y + it->second.h);
    }
    return bottom;
}

void setScrollOffset(int offset) {
    Session& s = session();
    s.offset = clampScrollOffset(offset, pageContentBottom(), scrollViewportBottom());
    updateScrollBar();
}

void updateScrollBar() {
    Session& s = session();
    if (!s.window) return;
    const int viewport = scrollViewportBottom();
    const int content = pageContentBottom();
    s.offset = std::min(s.offset, maxScrollOffset(content, viewport));
    SCROLLINFO info{};
    info.cbSize = sizeof info;
    info.fMask = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_TRACKPOS;
    info.nMin = 0;
    info.nMax = content;
    info.nPage = static_cast<UINT>(viewport);
    info.nPos = s.offset;
    ::SetScrollInfo(s.window, SB_VERT, &info, TRUE);
    ::ShowScrollBar(s.window, SB_VERT, content > viewport);
    layoutPageControls();
}

namespace {

// A page control crossing the page area's bottom keeps a window region of its
// part above it, so that it never paints over the frame below; the region
// goes again once the control is wholly inside. Regions are set only when
// they change: every scroll step lays the page out.
void clipToPageArea(HWND h, int top, int areaBottom) {
    RECT r{};
    if (!::GetWindowRect(h, &r)) return;
    const int width = r.right - r.left, height = r.bottom - r.top;
    const int visible = visibleHeight(top, height, areaBottom);
    RECT box{};
    const int current = ::GetWindowRgnBox(h, &box);
    if (visible == height) {
        if (current != ERROR) ::SetWindowRgn(h, nullptr, FALSE);
        return;
    }
    const bool same = visible == 0 ? current == NULLREGION
                                   : current == SIMPLEREGION && box.left == 0 && box.top == 0 &&
                                         box.right == width && box.bottom == visible;
    if (same) return;
    HRGN region = ::CreateRectRgn(0, 0, width, visible);
    // The window owns the region once it is set.
    if (region && !::SetWindowRgn(h, region, FALSE)) ::DeleteObject(region);
}

}  // namespace

void layoutPageControls() {
    Session& s = session();
    if (!s.window) return;
    const auto& list = s.pages[s.page];
    const int areaBottom = scaled(pageAreaBottom(scrollViewportBottom()), s.scale);
    constexpr UINT flags = SWP_NOSIZE | SWP_NOZORDER | SWP_NOREDRAW | SWP_NOACTIVATE;
    auto position = [&](HWND h, int& x, int& y) {
        auto it = s.base.find(h);
        if (it == s.base.end()) return false;
        x = scaled(it->second.x, s.scale);
        y = scaled(it->second.y - s.offset, s.scale);
        return true;
    };
    HDWP batch = ::BeginDeferWindowPos(static_cast<int>(list.size()));
    bool deferred = batch != nullptr;
    for (HWND h : list) {
        int x = 0, y = 0;
        if (!deferred || !position(h, x, y)) continue;
        batch = ::DeferWindowPos(batch, h, nullptr, x, y, 0, 0, flags);
        deferred = batch != nullptr;
    }
    if (deferred) {
        ::EndDeferWindowPos(batch);
    } else {
        for (HWND h : list) {
            int x = 0, y = 0;
            if (position(h, x, y)) ::SetWindowPos(h, nullptr, x, y, 0, 0, flags);
        }
    }
    for (HWND h : list) {
        int x = 0, y = 0;
        if (position(h, x, y)) clipToPageArea(h, y, areaBottom);
    }
    ::RedrawWindow(s.window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
}

}  // namespace kestrive::app
