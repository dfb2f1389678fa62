#include "app/pictures.h"

#include <shellapi.h>

#include <cstring>

#include "kestrive/settings.h"
#include "platform/image.h"

namespace kestrive::app {

namespace {

static_assert(sizeof(bitmapHeader) == sizeof(BITMAPINFOHEADER));

constexpr int kPreviewWidth = 600, kPreviewHeight = 325;
constexpr int kSupportX = 204, kSupportY = 104, kSupportWidth = 298, kSupportHeight = 380;
constexpr DWORD kPreviewExStyle = WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW;                      // 0x08000080
constexpr DWORD kPreviewStyle = WS_POPUP | SS_BITMAP;                                       // 0x8000000E
constexpr DWORD kSupportStyle = SS_BITMAP | SS_CENTERIMAGE;                                 // 0x020E
constexpr UINT kShowPreview = SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_SHOWWINDOW;  // 0x55
constexpr int kPreviewGap = 8;

void deleteBitmap(HBITMAP& bmp) {
    if (bmp) ::DeleteObject(bmp);
    bmp = nullptr;
}

HBITMAP attach(HWND control, HBITMAP bmp) {
    ::SendMessageW(control, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(bmp));
    return reinterpret_cast<HBITMAP>(::SendMessageW(control, STM_GETIMAGE, IMAGE_BITMAP, 0));
}

}  // namespace

Result<HBITMAP> pictureBitmap(std::string_view encoded, int baseWidth, int baseHeight, double scale) {
    const int w = scaledPixels(baseWidth, scale), h = scaledPixels(baseHeight, scale);
    auto pixels = imageDIB(encoded, w, h);
    if (pixels.err) return {nullptr, pixels.err};

    BITMAPINFO info{};
    const bitmapHeader header = dibHeader(w, h);
    std::memcpy(&info.bmiHeader, &header, sizeof header);
    void* bits = nullptr;
    HBITMAP bmp = ::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bmp) return {nullptr, Error::code("SUPPORT_BITMAP")};
    if (!bits) {
        ::DeleteObject(bmp);
        return {nullptr, Error::code("SUPPORT_BITMAP")};
    }
    std::memcpy(bits, pixels.value.data(), pixels.value.size());
    return {bmp, {}};
}

void createAPIExamplePreview(Pictures& pics, HWND main, HWND exampleButton, double scale) {
    pics.main = main;
    pics.scale = scale;
    pics.exampleButton = exampleButton;
    const int w = scaledPixels(kPreviewWidth, scale), h = scaledPixels(kPreviewHeight, scale);
    if (checkPicture(apiExamplePng(), w, h).err) return;  // no preview, no message
    HWND popup = ::CreateWindowExW(kPreviewExStyle, L"STATIC", L"", kPreviewStyle, 0, 0, w, h, main, nullptr,
                                   ::GetModuleHandleW(nullptr), nullptr);
    if (!popup) return;
    pics.preview = popup;
    ::SetTimer(main, kPreviewTimer, kPreviewPeriodMs, nullptr);
}

bool preparePreview(Pictures& pics) {
    if (!pics.preview) return false;
    if (pics.previewBitmap) return true;
    auto bmp = pictureBitmap(apiExamplePng(), kPreviewWidth, kPreviewHeight, pics.scale);
    if (bmp.err) {
        ::DestroyWindow(pics.preview);
        pics.preview = nullptr;
        return false;
    }
    ::SendMessageW(pics.preview, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(bmp.value));
    pics.previewBitmap = bmp.value;
    return true;
}

void updateAPIExamplePreview(Pictures& pics, bool previewAllowed) {
    if (!pics.preview) return;
    POINT pt{};
    RECT button{};
    const bool inside = ::GetCursorPos(&pt) && ::GetWindowRect(pics.exampleButton, &button) &&
                        pt.x >= button.left && pt.x < button.right && pt.y >= button.top &&
                        pt.y < button.bottom;
    if (previewAllowed && inside && ::GetForegroundWindow() == pics.main) {
        if (!preparePreview(pics)) return;
        // Hangs below the button, right edges aligned.
        ::SetWindowPos(pics.preview, nullptr, button.right - scaledPixels(kPreviewWidth, pics.scale),
                       button.bottom + kPreviewGap, 0, 0, kShowPreview);
    } else {
        ::ShowWindow(pics.preview, SW_HIDE);
    }
}

Error createSupportImage(Pictures& pics, HWND main, double scale, const ControlMaker& make) {
    pics.main = main;
    pics.scale = scale;
    const int w = scaledPixels(kSupportWidth, scale), h = scaledPixels(kSupportHeight, scale);
    if (auto checked = checkPicture(supportJpeg(), w, h); checked.err) return checked.err;
    HWND control =
        make ? make("STATIC", kSupportStyle, kSupportX, kSupportY, kSupportWidth, kSupportHeight) : nullptr;
    if (!control) return Error::code("SUPPORT_CONTROL");
    pics.support = control;
    return {};
}

Error showSupportImage(Pictures& pics, const ControlDropper& drop) {
    if (!pics.support || pics.supportBitmap) return {};
    auto bmp = pictureBitmap(supportJpeg(), kSupportWidth, kSupportHeight, pics.scale);
    Error err = bmp.err;
    if (!err) {
        HBITMAP shown = attach(pics.support, bmp.value);
        if (shown == bmp.value) {
            pics.supportBitmap = bmp.value;
            return {};
        }
        // The control kept a copy or nothing.
        deleteBitmap(shown);
        deleteBitmap(bmp.value);
        err = Error::code("SUPPORT_ATTACH");
    }
    HWND control = pics.support;
    pics.support = nullptr;
    if (drop) drop(control);
    ::DestroyWindow(control);
    return err;
}

bool pictureMessage(Pictures& pics, UINT msg, bool previewAllowed) {
    if (msg != WM_TIMER) return false;
    updateAPIExamplePreview(pics, previewAllowed);
    return true;
}

Error copyContact(HWND owner, std::string_view id) {
    const auto text = wide(id);
    if (!text) return Error::code("CLIPBOARD");
    if (!::OpenClipboard(owner)) return lastError();
    struct Close {
        ~Close() { ::CloseClipboard(); }
    } close;
    ::EmptyClipboard();
    const std::size_t bytes = (text->size() + 1) * sizeof(wchar_t);
    HGLOBAL mem = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (!mem) return lastError();
    void* p = ::GlobalLock(mem);
    if (!p) {
        Error err = lastError();
        ::GlobalFree(mem);
        return err;
    }
    std::memcpy(p, text->c_str(), bytes);
    ::GlobalUnlock(mem);
    if (!::SetClipboardData(CF_UNICODETEXT, mem)) {
        ::GlobalFree(mem);
        return Error::code("CLIPBOARD");
    }
    return {};  // the memory is the clipboard's now
}

Error openExternal(HWND owner, std::string_view target) {
    const auto w = wide(target);
    if (!w) return Error::code("OPEN_FAILED");
    HINSTANCE r = ::ShellExecuteW(owner, L"open", w->c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    if (reinterpret_cast<INT_PTR>(r) > 32) return {};
    return Error::code("OPEN_FAILED");
}

Error openAPIExample(HWND owner, const Result<std::string>& cacheFolder) {
    if (cacheFolder.err) return cacheFolder.err;
    auto path = savePictureCopy(cacheFolder.value, "api-example.png", apiExamplePng());
    if (path.err) return path.err;
    return openExternal(owner, path.value);
}

std::string copyContactCommand(HWND main) {
    if (copyContact(main, settings::kSupportWeChat))
        return std::string("复制未完成，微信号：") + settings::kSupportWeChat;
    return "微信号已复制。";
}

std::string openSiteCommand(HWND main) {
    if (openExternal(main, settings::kApiBaseUrl))
        return std::string("请在浏览器打开 ") + settings::kApiBaseUrl;
    return {};
}

std::string openAPIExampleCommand(HWND main, const Result<std::string>& cacheFolder) {
    if (openAPIExample(main, cacheFolder)) return "获取 API 示例图片未能打开，请检查系统图片查看器。";
    return {};
}

void freePictures(Pictures& pics) {
    deleteBitmap(pics.supportBitmap);
    deleteBitmap(pics.previewBitmap);
}

}  // namespace kestrive::app
