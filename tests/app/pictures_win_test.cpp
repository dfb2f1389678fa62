#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <objbase.h>

#include "app/pictures.h"
#include "kestrive/settings.h"

namespace kestrive::app {
namespace {

// A plain top-level window standing in for the main window, on a thread
// with COM as the window thread has it (the picture decoder needs it).
struct TestWindow {
    HWND hwnd = nullptr;
    HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    TestWindow() {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = ::DefWindowProcW;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.lpszClassName = L"KestrivePicturesTest";
        ::RegisterClassExW(&wc);  // a second registration fails harmlessly
        hwnd = ::CreateWindowExW(0, wc.lpszClassName, L"t", WS_OVERLAPPEDWINDOW, 100, 100, 980, 720, nullptr,
                                 nullptr, wc.hInstance, nullptr);
    }
    ~TestWindow() {
        if (hwnd) ::DestroyWindow(hwnd);
        if (SUCCEEDED(com)) ::CoUninitialize();
    }
    HWND child(const wchar_t* cls, DWORD style, int x, int y, int w, int h) const {
        return ::CreateWindowExW(0, cls, L"", WS_CHILD | WS_VISIBLE | style, x, y, w, h, hwnd, nullptr,
                                 ::GetModuleHandleW(nullptr), nullptr);
    }
};

// Wine without a display makes no windows: the plain Wine run skips these
// tests, and the wine.pictures test runs them again on Xvfb, where a missing
// window is a failure.
#define NEED_WINDOW(w)                                                                         \
    if (!(w).hwnd) {                                                                           \
        if (std::getenv("KESTRIVE_WINDOW_TESTS")) FAIL() << "no window: " << ::GetLastError(); \
        GTEST_SKIP() << "no display for windows; run by wine.pictures on Xvfb";                \
    }

std::wstring clipboardText(HWND owner) {
    std::wstring text;
    if (!::OpenClipboard(owner)) return L"<not opened>";
    if (HANDLE h = ::GetClipboardData(CF_UNICODETEXT)) {
        if (auto* p = static_cast<const wchar_t*>(::GlobalLock(h))) {
            text = p;
            ::GlobalUnlock(h);
        }
    }
    ::CloseClipboard();
    return text;
}

struct DibShape {
    LONG width = 0, height = 0, stride = 0;
    WORD bits = 0;
};
DibShape shapeOf(HBITMAP bmp) {
    DIBSECTION ds{};
    if (::GetObjectW(bmp, sizeof ds, &ds) != sizeof ds) return {};
    return {ds.dsBm.bmWidth, ds.dsBm.bmHeight, ds.dsBm.bmWidthBytes, ds.dsBm.bmBitsPixel};
}

TEST(Pictures, CopyContact) {
    TestWindow w;
    NEED_WINDOW(w);
    ASSERT_FALSE(copyContact(w.hwnd, "Fendral-客服 01")) << "copy";
    EXPECT_EQ(clipboardText(w.hwnd), L"Fendral-客服 01");

    EXPECT_EQ(copyContactCommand(w.hwnd), "微信号已复制。");
    EXPECT_EQ(clipboardText(w.hwnd), *wide(settings::kSupportWeChat));

    // Another program holds the clipboard open: the copy fails and the status
    // line gives the ID for copying by hand.
    std::atomic<int> stage{0};
    std::thread holder([&] {
        TestWindow other;
        if (::OpenClipboard(other.hwnd)) {
            stage = 1;
            while (stage != 2)
                ::Sleep(5);
            ::CloseClipboard();
        } else {
            stage = -1;
        }
    });
    while (stage == 0)
        ::Sleep(5);
    ASSERT_EQ(stage, 1);
    EXPECT_TRUE(copyContact(w.hwnd, "x"));
    EXPECT_EQ(copyContactCommand(w.hwnd), std::string("复制未完成，微信号：") + settings::kSupportWeChat);
    stage = 2;
    holder.join();
}

TEST(Pictures, SupportImage) {
    TestWindow w;
    NEED_WINDOW(w);
    struct Case {
        const char* name;
        const wchar_t* cls;  // null: the control cannot be made
        double scale;
        const char* err;
        LONG width, height, stride;
    } cases[] = {
        {"static", L"STATIC", 1.0, "", 298, 380, 896},
        {"static scaled", L"STATIC", 1.5, "", 447, 570, 1344},
        {"no control", nullptr, 1.0, "SUPPORT_CONTROL", 0, 0, 0},
        {"control without images", L"EDIT", 1.0, "SUPPORT_ATTACH", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pictures pics;
        HWND made = nullptr, dropped = nullptr;
        std::string madeClass;
        DWORD madeStyle = 0;
        int madeRect[4] = {};
        auto make = [&](const char* cls, DWORD style, int x, int y, int width, int height) -> HWND {
            madeClass = cls;
            madeStyle = style;
            madeRect[0] = x, madeRect[1] = y, madeRect[2] = width, madeRect[3] = height;
            if (!c.cls) return nullptr;
            made = w.child(c.cls, style, x, y, width, height);
            return made;
        };
        Error err = createSupportImage(pics, w.hwnd, c.scale, make);
        EXPECT_EQ(madeClass, "STATIC");
        EXPECT_EQ(madeStyle, 0x020Eu);
        EXPECT_EQ(madeRect[0], 204);
        EXPECT_EQ(madeRect[1], 104);
        EXPECT_EQ(madeRect[2], 298);
        EXPECT_EQ(madeRect[3], 380);
        EXPECT_EQ(pics.support, made);
        EXPECT_EQ(pics.supportBitmap, nullptr);  // decoded when its page is first shown
        // The control is still there when the page drops it.
        bool aliveWhenDropped = false;
        if (!err)
            err = showSupportImage(pics, [&](HWND h) {
                dropped = h;
                aliveWhenDropped = ::IsWindow(h);
            });
        EXPECT_EQ(err.text(), c.err);
        if (!err) {
            EXPECT_EQ(pics.support, made);
            EXPECT_EQ(reinterpret_cast<HBITMAP>(::SendMessageW(made, STM_GETIMAGE, IMAGE_BITMAP, 0)),
                      pics.supportBitmap);
            DibShape s = shapeOf(pics.supportBitmap);
            EXPECT_EQ(s.width, c.width);
            EXPECT_EQ(s.height, c.height);
            EXPECT_EQ(s.stride, c.stride);
            EXPECT_EQ(s.bits, 24);
            EXPECT_EQ(dropped, nullptr);
            // Shown once: a second showing keeps the same bitmap.
            const HBITMAP first = pics.supportBitmap;
            EXPECT_FALSE(showSupportImage(pics, nullptr));
            EXPECT_EQ(pics.supportBitmap, first);
        } else {
            EXPECT_EQ(pics.support, nullptr);
            EXPECT_EQ(pics.supportBitmap, nullptr);
            EXPECT_EQ(dropped, made);  // taken out of the page again...
            if (made) {
                EXPECT_TRUE(aliveWhenDropped);
                EXPECT_FALSE(::IsWindow(made));  // ...and destroyed
            }
            EXPECT_FALSE(showSupportImage(pics, nullptr));  // gone for good
        }
        freePictures(pics);
        EXPECT_EQ(pics.supportBitmap, nullptr);
    }
}

TEST(Pictures, PreviewFollowsPointerOnlyWhenAllowed) {
    TestWindow w;
    NEED_WINDOW(w);
    HWND button = w.child(L"BUTTON", 0, 748 - 200, 212, 198, 36);
    Pictures pics;
    createAPIExamplePreview(pics, w.hwnd, button, 1.0);
    ASSERT_TRUE(pics.preview);
    EXPECT_EQ(pics.previewBitmap, nullptr);  // decoded when first to be shown
    auto expectBitmap = [&] {
        DibShape s = shapeOf(pics.previewBitmap);
        EXPECT_EQ(s.width, 600);
        EXPECT_EQ(s.height, 325);
        EXPECT_EQ(s.stride, 1800);
        EXPECT_EQ(reinterpret_cast<HBITMAP>(::SendMessageW(pics.preview, STM_GETIMAGE, IMAGE_BITMAP, 0)),
                  pics.previewBitmap);
    };
    EXPECT_EQ(::GetWindow(pics.preview, GW_OWNER), w.hwnd);
    EXPECT_EQ(static_cast<DWORD>(::GetWindowLongPtrW(pics.preview, GWL_EXSTYLE)) & 0x08000080u, 0x08000080u);
    EXPECT_FALSE(::IsWindowVisible(pics.preview));

    EXPECT_FALSE(pictureMessage(pics, WM_PAINT, true));
    EXPECT_TRUE(pictureMessage(pics, WM_TIMER, false));  // not to be shown: nothing decoded
    EXPECT_EQ(pics.previewBitmap, nullptr);

    ::ShowWindow(w.hwnd, SW_SHOWNORMAL);
    ::SetForegroundWindow(w.hwnd);
    RECT rc{};
    ::GetWindowRect(button, &rc);
    ::SetCursorPos(rc.left + 5, rc.top + 5);
    POINT pt{};
    if (::GetForegroundWindow() != w.hwnd || !::GetCursorPos(&pt) || pt.x != rc.left + 5 ||
        pt.y != rc.top + 5) {
        ASSERT_TRUE(preparePreview(pics));
        expectBitmap();
        freePictures(pics);
        GTEST_SKIP() << "no foreground window or pointer control in this session";
    }
    // Over the button on the install page: decoded, shown below it, right edges aligned.
    EXPECT_TRUE(pictureMessage(pics, WM_TIMER, true));
    expectBitmap();
    EXPECT_TRUE(::IsWindowVisible(pics.preview));
    RECT pr{};
    ::GetWindowRect(pics.preview, &pr);
    EXPECT_EQ(pr.right, rc.right);
    EXPECT_EQ(pr.top, rc.bottom + 8);
    EXPECT_EQ(pr.right - pr.left, 600);

    // Another page or a running job hides it at the next tick.
    EXPECT_TRUE(pictureMessage(pics, WM_TIMER, false));
    EXPECT_FALSE(::IsWindowVisible(pics.preview));

    // The pointer leaving the button hides it too.
    updateAPIExamplePreview(pics, true);
    EXPECT_TRUE(::IsWindowVisible(pics.preview));
    ::SetCursorPos(rc.right, rc.top + 5);  // right edge is outside
    updateAPIExamplePreview(pics, true);
    EXPECT_FALSE(::IsWindowVisible(pics.preview));
    freePictures(pics);
}

TEST(Pictures, OpenFailures) {
    EXPECT_TRUE(openExternal(nullptr, "C:\\kestrive-no-such-folder\\nothing.png").is("OPEN_FAILED"));
    // The cache folder's error comes back unchanged and gives the status text.
    Result<std::string> noCache{{}, Error::code("KEY_PATH")};
    EXPECT_TRUE(openAPIExample(nullptr, noCache).is("KEY_PATH"));
    EXPECT_EQ(openAPIExampleCommand(nullptr, noCache), "获取 API 示例图片未能打开，请检查系统图片查看器。");
}

}  // namespace
}  // namespace kestrive::app
