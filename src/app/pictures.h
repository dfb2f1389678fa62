// Help pictures and the support contact: the hover preview of the API example
// on the install page, the support QR code on the support page, copying the
// WeChat ID and opening files or addresses with the system's handler.
//
// How the window uses this (window thread only):
// - Keep one `Pictures` in the session state.
// - Building page 5, right after the example button (510):
//       createAPIExamplePreview(pics, mainWindow, exampleButton, scale);
//   It also starts timer 1 (150 ms) on the main window. Failure leaves no popup.
// - Building page 4, where the table has the picture:
//       if (createSupportImage(pics, mainWindow, scale, make)) -> create the fallback label.
//   `make` is the table's `control` for page 4 with the class, style and base
//   rectangle given.
// - Showing page 4: if (showSupportImage(pics, drop)) -> the fallback label in
//   the picture's place. `drop` takes the control out of the page list again
//   while it still exists (this file destroys the window itself).
// - windowProc, WM_TIMER: pictureMessage(pics, msg, previewAllowed) returns true
//   when it handled the message (answer 0). previewAllowed = current page is 5
//   and the busy flag is clear. showPage calls updateAPIExamplePreview with the
//   same flag after changing the page, and invalidates pics.support on page 4.
//
// Both pictures are decoded when they are first to be seen, not at start-up:
// the imaging component and the two bitmaps would cost every start time and
// memory that only a visit to the support page or a pointer on the example
// button needs. The checks that need no decoder still run at start-up.
// - Commands: 505 copyContactCommand, 509 openSiteCommand, 510
//   openAPIExampleCommand(main, cacheDirectory()); each returns the status text,
//   empty when nothing is to be shown.
// - Exit clean-up: freePictures(pics).
#pragma once
#ifdef _WIN32

#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/win32.h"

namespace kestrive::app {

// Handles are null when their creation failed.
struct Pictures {
    HWND main = nullptr;
    double scale = 1.0;
    HWND exampleButton = nullptr;
    HWND preview = nullptr;
    HBITMAP previewBitmap = nullptr;
    HWND support = nullptr;
    HBITMAP supportBitmap = nullptr;
};

inline constexpr UINT_PTR kPreviewTimer = 1;
inline constexpr UINT kPreviewPeriodMs = 150;

// Creates a page control from base units; null on failure.
using ControlMaker =
    std::function<HWND(const char* className, DWORD style, int x, int y, int width, int height)>;
// Removes a control from the page registry (it is destroyed by the caller).
using ControlDropper = std::function<void(HWND)>;

// A 24-bit top-down DIB section of a picture at base size × scale, or null.
// Errors: those of imageDIB, "SUPPORT_BITMAP".
Result<HBITMAP> pictureBitmap(std::string_view encoded, int baseWidth, int baseHeight, double scale);

void createAPIExamplePreview(Pictures& pics, HWND main, HWND exampleButton, double scale);
// The preview's bitmap, made and attached on the first call; a failure takes
// the popup away, which leaves no preview. False when there is no preview.
bool preparePreview(Pictures& pics);
void updateAPIExamplePreview(Pictures& pics, bool previewAllowed);
// The control, with the picture checked as far as it can be without decoding.
// Errors: those of checkPicture, "SUPPORT_CONTROL".
Error createSupportImage(Pictures& pics, HWND main, double scale, const ControlMaker& make);
// Decodes and attaches the picture on the first call; nothing once it is shown
// or gone. On failure the control is dropped and destroyed.
// Errors: those of imageDIB, "SUPPORT_BITMAP", "SUPPORT_ATTACH".
Error showSupportImage(Pictures& pics, const ControlDropper& drop);
bool pictureMessage(Pictures& pics, UINT msg, bool previewAllowed);

// Puts `id` on the clipboard as Unicode text. Errors: system errors, "CLIPBOARD".
Error copyContact(HWND owner, std::string_view id);
// ShellExecuteW "open". Error "OPEN_FAILED".
Error openExternal(HWND owner, std::string_view target);
// Writes the example picture to cacheFolder\api-example.png and opens it.
Error openAPIExample(HWND owner, const Result<std::string>& cacheFolder);

// The command actions with their status texts ("" = leave the status line).
std::string copyContactCommand(HWND main);
std::string openSiteCommand(HWND main);
std::string openAPIExampleCommand(HWND main, const Result<std::string>& cacheFolder);

void freePictures(Pictures& pics);

}  // namespace kestrive::app

#endif
