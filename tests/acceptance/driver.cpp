/*
 * Drives the program's window from the test process. Profile makes a private folder under the temp
 * path, and App starts the program with LOCALAPPDATA, USERPROFILE and APPDATA pointed into it,
 * then finds its main window by class. The free functions read child controls by enumerating them,
 * and they act by posting or sending WM_COMMAND, WM_SETTEXT or WM_CHAR, mostly followed by settle.
 * Waits poll every 50 ms up to a timeout. Pictures are copied from the screen with BitBlt and
 * written as PNG through stb_image_write. The tests declare Profile before App, so the process is
 * killed before its folder is removed.
 */
#include "acceptance/driver.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <map>
#include <thread>

#include "keystore/statefile.h"
#include "platform/system.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace kestrive::acceptance {

namespace {

// topWindows and FindWindowW search for this class.
constexpr wchar_t kMainClass[] = L"QuorvelKestriveV2";

void pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ready is checked before each sleep, so a condition that is already true returns at once. Waited
// time counts 50 ms per sleep, not clock time. With a timeout of 120 ms, checks run at 0, 50, 100
// and 150, and the fourth returns false.
template <class F>
bool poll(int timeoutMs, F ready) {
    for (int waited = 0;; waited += 50) {
        if (ready()) return true;
        if (waited >= timeoutMs) return false;
        pause(50);
    }
}

// On failure n is 0, which gives an empty string.
std::wstring className(HWND hwnd) {
    wchar_t buffer[256] = {};
    int n = ::GetClassNameW(hwnd, buffer, 256);
    return std::wstring(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Top-level windows of a process with the given class.
std::vector<HWND> topWindows(DWORD pid, const wchar_t* cls) {
    // The state goes through LPARAM because the callback is a lambda with no captures, turned into
    // a function pointer. A null cls matches any class; only visible windows are kept.
    struct Search {
        DWORD pid;
        const wchar_t* cls;
        std::vector<HWND> found;
    } search{pid, cls, {}};
    ::EnumWindows(
        [](HWND hwnd, LPARAM param) -> BOOL {
            auto* s = reinterpret_cast<Search*>(param);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(hwnd, &owner);
            if (owner == s->pid && (!s->cls || className(hwnd) == s->cls) && ::IsWindowVisible(hwnd))
                s->found.push_back(hwnd);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// The destructor deletes only folders whose path carries this marker.
bool isOurFolder(const std::wstring& path) {
    return path.find(L"kestrive-acceptance-") != std::wstring::npos;
}

}  // namespace

// The process id and a random number below 1e9 keep parallel test processes, and several profiles
// in one process, in separate folders.
Profile::Profile() {
    wchar_t temp[MAX_PATH + 1] = {};
    ::GetTempPathW(MAX_PATH, temp);
    root = std::wstring(temp) + L"kestrive-acceptance-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
           std::to_wstring(randomU64() % 1000000000ULL);
    std::filesystem::create_directories(localAppData());
    std::filesystem::create_directories(userProfile());
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
Profile::~Profile() {
    std::error_code ec;
    if (isOurFolder(root)) std::filesystem::remove_all(root, ec);
}

// Killing here means no program outlives its App.
App::~App() {
    kill();
}

bool App::start(const std::wstring& exe, const Profile& profile) {
    // The child's environment: ours with a private profile in place of the real one.
    std::map<std::wstring, std::wstring> env;
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* p = block; p && *p; p += wcslen(p) + 1) {
        std::wstring entry(p);
        // The search starts at index 1 because Windows keeps hidden entries such as "=C:=C:\\dir"
        // whose names begin with '='.
        auto eq = entry.find(L'=', 1);
        if (eq == std::wstring::npos) continue;
        std::wstring name = entry.substr(0, eq);
        std::wstring upper = name;
        // Environment names are case-insensitive, so they are compared in upper case.
        std::transform(upper.begin(), upper.end(), upper.begin(), ::towupper);
        // These six are dropped and only the first three are set again, so the child sees none of
        // the other three.
        if (upper == L"LOCALAPPDATA" || upper == L"USERPROFILE" || upper == L"APPDATA" ||
            upper == L"CODEX_HOME" || upper == L"CLAUDE_CONFIG_DIR" || upper == L"CLAUDE_USER_DATA_DIR")
            continue;
        // The map keeps one value per name and emits them in name order.
        env[name] = entry.substr(eq + 1);
    }
    if (block) ::FreeEnvironmentStringsW(block);
    env[L"LOCALAPPDATA"] = profile.localAppData();
    env[L"USERPROFILE"] = profile.userProfile();
    env[L"APPDATA"] = profile.root + L"\\roaming";
    // Each entry is written as name=value followed by NUL, and an extra NUL ends the block;
    // CREATE_UNICODE_ENVIRONMENT marks the block as wide.
    std::wstring environment;
    for (const auto& [name, value] : env)
        environment += name + L"=" + value + L'\0';
    environment += L'\0';

    // The path is quoted for spaces. The buffer is non-const because CreateProcessW may write into
    // the command line.
    std::wstring commandLine = L"\"" + exe + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    return ::CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                            CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &startup, &process) != 0;
}

// main is kept as a member, so a later call finds it set and returns at once. Null comes back when
// no visible window of the class appears in time.
HWND App::waitForWindow(int timeoutMs) {
    poll(timeoutMs, [&] {
        auto found = topWindows(pid(), kMainClass);
        if (!found.empty()) main = found.front();
        return main != nullptr;
    });
    if (main) {
        ::WaitForInputIdle(process.hProcess, 10000);
        settle(main);
    }
    return main;
}

// Returns false when no process was started or the timeout passes first.
bool App::waitForExit(int timeoutMs) {
    return process.hProcess &&
           ::WaitForSingleObject(process.hProcess, static_cast<DWORD>(timeoutMs)) == WAIT_OBJECT_0;
}

// The process is terminated only while it still runs. Resetting process makes a second call, or
// the destructor, do nothing.
void App::kill() {
    if (!process.hProcess) return;
    if (::WaitForSingleObject(process.hProcess, 0) != WAIT_OBJECT_0) {
        ::TerminateProcess(process.hProcess, 1);
        ::WaitForSingleObject(process.hProcess, 5000);
    }
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
    process = {};
}

// SendMessageTimeoutW caps a hung window at 5 s, and a timeout on the length returns empty. The
// resize drops the NUL and caps the text at the first length, in case the text grew between the
// two messages.
std::string windowText(HWND hwnd) {
    DWORD_PTR length = 0;
    if (!::SendMessageTimeoutW(hwnd, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL, 5000, &length)) return {};
    std::wstring buffer(length + 1, L'\0');
    DWORD_PTR got = 0;
    ::SendMessageTimeoutW(hwnd, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()),
                          SMTO_NORMAL, 5000, &got);
    buffer.resize(std::min<std::size_t>(got, length));
    return narrow(buffer);
}

// EnumChildWindows also visits nested children. Each rect is mapped into main's client
// coordinates.
std::vector<ControlInfo> controls(HWND main) {
    struct Collect {
        HWND main;
        std::vector<ControlInfo> out;
    } collect{main, {}};
    ::EnumChildWindows(
        main,
        [](HWND hwnd, LPARAM param) -> BOOL {
            auto* c = reinterpret_cast<Collect*>(param);
            ControlInfo info;
            info.hwnd = hwnd;
            info.id = ::GetDlgCtrlID(hwnd);
            info.className = narrow(className(hwnd));
            info.text = windowText(hwnd);
            info.visible = ::IsWindowVisible(hwnd) != 0;
            ::GetWindowRect(hwnd, &info.rect);
            ::MapWindowPoints(nullptr, c->main, reinterpret_cast<POINT*>(&info.rect), 2);
            c->out.push_back(info);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&collect));
    return collect.out;
}

// The pointer refers into list and is valid only while list lives.
const ControlInfo* byId(const std::vector<ControlInfo>& list, int id) {
    for (const ControlInfo& c : list)
        if (c.id == id) return &c;
    return nullptr;
}

// The status line is found by position: a Static whose client top-left is (204, 620). The fallback
// text never equals an expected status, so waits on it time out.
std::string statusText(HWND main) {
    for (const ControlInfo& c : controls(main))
        if (c.rect.left == 204 && c.rect.top == 620 && c.className == "Static") return c.text;
    return "(no status line)";
}

// Returns once main's thread has handled a sent WM_NULL, or after 10 s.
void settle(HWND main) {
    DWORD_PTR ignored = 0;
    ::SendMessageTimeoutW(main, WM_NULL, 0, 0, SMTO_NORMAL, 10000, &ignored);
}

// This is the message a button click sends. PostMessageW returns without waiting for the handler,
// so a message box it opens does not block the test; navigate sends instead.
void click(HWND main, int id) {
    ::PostMessageW(main, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                   reinterpret_cast<LPARAM>(::GetDlgItem(main, id)));
    settle(main);
}

void navigate(HWND main, int id) {
    DWORD_PTR ignored = 0;
    ::SendMessageTimeoutW(main, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                          reinterpret_cast<LPARAM>(::GetDlgItem(main, id)), SMTO_NORMAL, 10000, &ignored);
    settle(main);
}

// WM_SETTEXT sets the whole text at once; typeChars posts WM_CHAR for each character with a repeat
// count of 1.
void setEditText(HWND main, int id, const std::string& value) {
    auto w = wide(value);
    DWORD_PTR ignored = 0;
    ::SendMessageTimeoutW(::GetDlgItem(main, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(w->c_str()),
                          SMTO_NORMAL, 5000, &ignored);
    settle(main);
}

void typeChars(HWND main, int id, const std::string& ascii) {
    HWND edit = ::GetDlgItem(main, id);
    for (char c : ascii)
        ::PostMessageW(edit, WM_CHAR, static_cast<WPARAM>(c), 1);
    settle(main);
}

// #32770 is the dialog class. The 100 ms pause lets the box fill in before its caption and first
// Static text are read.
MessageBoxInfo waitForMessageBox(DWORD pid, int timeoutMs) {
    MessageBoxInfo box;
    poll(timeoutMs, [&] {
        auto found = topWindows(pid, L"#32770");
        if (!found.empty()) box.hwnd = found.front();
        return box.hwnd != nullptr;
    });
    if (!box.hwnd) return box;
    pause(100);
    box.caption = windowText(box.hwnd);
    ::EnumChildWindows(
        box.hwnd,
        [](HWND hwnd, LPARAM param) -> BOOL {
            auto* b = reinterpret_cast<MessageBoxInfo*>(param);
            if (className(hwnd) == L"Static" && b->text.empty()) b->text = windowText(hwnd);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&box));
    return box;
}

// Waits up to 5 s for the box to be destroyed.
void answer(const MessageBoxInfo& box, int button) {
    ::PostMessageW(box.hwnd, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED),
                   reinterpret_cast<LPARAM>(::GetDlgItem(box.hwnd, button)));
    poll(5000, [&] { return !::IsWindow(box.hwnd); });
}

bool waitForStatus(HWND main, const std::string& expected, int timeoutMs) {
    return poll(timeoutMs, [&] { return statusText(main) == expected; });
}

// An auto-reset event, so one wait in the program takes the signal. The handles stay open for the
// life of the process, since a named event goes away when its last handle closes.
void release(int hookId) {
    static std::vector<HANDLE> kept;  // an event set before the program opens it must stay alive
    auto name = wide("Local\\Quorvel.Kestrive.TestRelease." + std::to_string(hookId));
    HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, name->c_str());
    if (!event) return;
    ::SetEvent(event);
    kept.push_back(event);
}

std::string clipboardText() {
    // The clipboard is retried for up to 3 s while another process holds it; failure returns
    // empty.
    if (!poll(3000, [] { return ::OpenClipboard(nullptr) != 0; })) return {};
    std::string out;
    if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
        if (auto* text = static_cast<const wchar_t*>(::GlobalLock(data))) {
            out = narrow(text);
            ::GlobalUnlock(data);
        }
    }
    ::CloseClipboard();
    return out;
}

// Returns empty when the file is missing or seal reports an error.
std::string readStateJson(const Profile& profile) {
    std::ifstream in(std::filesystem::path(profile.stateFile()), std::ios::binary);
    if (!in) return {};
    std::string blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto opened = seal(blob, true);
    return opened.err ? std::string() : opened.value;
}

// Cuts levels trailing parts off this executable's path: C:\b\tests\driver.exe with 2 becomes
// C:\b\tests, then C:\b.
std::wstring aboveDriver(int levels) {
    wchar_t self[MAX_PATH];
    DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, n);
    for (int up = 0; up < levels; ++up)
        path = path.substr(0, path.find_last_of(L"\\/"));
    return path;
}

bool fileExists(const std::wstring& path) {
    return std::filesystem::exists(std::filesystem::path(path));
}

// Creates missing parent folders and replaces any existing content.
void writeBytes(const std::wstring& path, const std::string& bytes) {
    std::filesystem::path p(path);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

namespace {

// A rectangle of the screen, as RGB bytes.
Picture captureScreen(const RECT& r) {
    Picture pic;
    const int w = r.right - r.left, h = r.bottom - r.top;
    if (w <= 0 || h <= 0) return pic;
    HDC screen = ::GetDC(nullptr);
    HDC memory = ::CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = w;
    // A negative height gives a top-down DIB, so rows come out in screen order.
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bitmap = ::CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap && bits) {
        HGDIOBJ old = ::SelectObject(memory, bitmap);
        // This copies what is on screen, so any window overlapping the rectangle shows in the
        // picture.
        const bool copied = ::BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY) != 0;
        ::SelectObject(memory, old);
        if (copied) {
            pic.width = w;
            pic.height = h;
            pic.rgb.resize(static_cast<std::size_t>(w) * h * 3);
            const auto* src = static_cast<const unsigned char*>(bits);
            // The DIB holds BGRX bytes; the loop reorders each pixel to RGB and drops the fourth
            // byte.
            for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i) {
                pic.rgb[i * 3] = src[i * 4 + 2];
                pic.rgb[i * 3 + 1] = src[i * 4 + 1];
                pic.rgb[i * 3 + 2] = src[i * 4];
            }
        }
    }
    if (bitmap) ::DeleteObject(bitmap);
    ::DeleteDC(memory);
    ::ReleaseDC(nullptr, screen);
    return pic;
}

}  // namespace

// The client area is mapped to screen coordinates so that captureScreen can copy it.
Picture captureClient(HWND main) {
    RECT r{};
    if (!::GetClientRect(main, &r)) return {};
    ::MapWindowPoints(main, nullptr, reinterpret_cast<POINT*>(&r), 2);
    return captureScreen(r);
}

// The whole window including its frame goes into the PNG, with a row stride of width × 3.
bool screenshot(HWND main, const std::wstring& file) {
    RECT r{};
    if (!::GetWindowRect(main, &r)) return false;
    Picture pic = captureScreen(r);
    if (pic.rgb.empty()) return false;
    std::string name = narrow(file);
    return stbi_write_png(name.c_str(), pic.width, pic.height, 3, pic.rgb.data(), pic.width * 3) != 0;
}

bool screenshotRunning(const std::wstring& file, int timeoutMs) {
    HWND main = nullptr;
    if (!poll(timeoutMs, [&] {
            // Any window of the class is accepted, not one tied to a process id.
            main = ::FindWindowW(kMainClass, nullptr);
            return main && ::IsWindowVisible(main);
        }))
        return false;
    settle(main);
    pause(1000);  // the first paint of every control
    settle(main);
    return screenshot(main, file);
}

bool pictureOfFreshStart(const std::wstring& exe, const std::wstring& file) {
    Profile profile;
    App app;
    if (!app.start(exe, profile)) return false;
    HWND main = app.waitForWindow();
    if (!main) return false;
    pause(1000);  // the first paint of every control
    settle(main);
    const Picture pic = captureClient(main);
    if (pic.rgb.empty()) return false;
    // The level is a global of stb_image_write, so it stays set for later writes in this process.
    stbi_write_png_compression_level = 9;  // this one is committed: smaller is worth the time
    std::string name = narrow(file);
    return stbi_write_png(name.c_str(), pic.width, pic.height, 3, pic.rgb.data(), pic.width * 3) != 0;
}

}  // namespace kestrive::acceptance
