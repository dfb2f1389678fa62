// Drives a running Kestrive from outside, through window messages only: finds
// the main window by class, lists the controls, clicks by command ID, types,
// answers message boxes and reads texts. Windows only.
#pragma once

#include <string>
#include <vector>

#include "platform/win32.h"

namespace kestrive::acceptance {

struct Paths {
    std::wstring program;      // Kestrive.exe
    std::wstring testProgram;  // Kestrive-test.exe
    std::wstring artifacts;    // screenshots
    std::wstring controls;     // controls.tsv, the designed window
};
const Paths& paths();

struct ControlInfo {
    HWND hwnd = nullptr;
    int id = 0;
    std::string className;
    std::string text;
    bool visible = false;
    RECT rect{};  // client coordinates of the main window
};

// A private profile (LOCALAPPDATA, USERPROFILE) removed when the object ends.
struct Profile {
    std::wstring root;
    Profile();
    ~Profile();
    Profile(const Profile&) = delete;
    Profile& operator=(const Profile&) = delete;
    std::wstring localAppData() const { return root + L"\\local"; }
    std::wstring userProfile() const { return root + L"\\home"; }
    std::wstring stateFile() const { return localAppData() + L"\\Quorvel\\Kestrive\\state.dpapi"; }
};

struct App {
    PROCESS_INFORMATION process{};
    HWND main = nullptr;
    App() = default;
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    ~App();
    // Starts the program with the profile; false when it could not start.
    bool start(const std::wstring& exe, const Profile& profile);
    // Waits for the main window of this process; null after the timeout.
    HWND waitForWindow(int timeoutMs = 20000);
    bool waitForExit(int timeoutMs);
    void kill();
    DWORD pid() const { return process.dwProcessId; }
};

std::string windowText(HWND hwnd);
std::vector<ControlInfo> controls(HWND main);
const ControlInfo* byId(const std::vector<ControlInfo>& list, int id);
// The status line: the frame text at the bottom.
std::string statusText(HWND main);
// Posts a click of the command ID, then waits for the window thread once. A
// sent message may be answered before the posted click is taken from the
// queue, so a test that must know the command ran waits for what it shows
// (its status text, a message box).
void click(HWND main, int id);
// A page button's click, sent as the button itself sends it: it returns once
// the page is complete, even when showing it takes a while (the support
// picture is decoded on its page's first showing). A sent message could
// otherwise be answered before the posted command is taken from the queue.
void navigate(HWND main, int id);
// Waits until the window thread is idle again.
void settle(HWND main);
void setEditText(HWND main, int id, const std::string& value);
// Sends the characters one by one, as typing would.
void typeChars(HWND main, int id, const std::string& ascii);

struct MessageBoxInfo {
    HWND hwnd = nullptr;
    std::string text;
    std::string caption;
};
// The message box the process shows, or none after the timeout.
MessageBoxInfo waitForMessageBox(DWORD pid, int timeoutMs = 10000);
// Presses the button (IDOK, IDYES, IDNO) and waits for the box to go.
void answer(const MessageBoxInfo& box, int button);

// Polls until the status line shows the text; false after the timeout.
bool waitForStatus(HWND main, const std::string& expected, int timeoutMs = 10000);

// Sets the named release event of a test-hook command.
void release(int hookId);

// The folder `levels` above the driver program (1: its own folder).
std::wstring aboveDriver(int levels);

std::string clipboardText();
// Decrypts the state file with the current user's DPAPI key; empty on failure.
std::string readStateJson(const Profile& profile);
bool fileExists(const std::wstring& path);
void writeBytes(const std::wstring& path, const std::string& bytes);
std::string readBytes(const std::wstring& path);

struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;  // rows top down, 3 bytes a pixel
};
// The main window's client area as shown on the screen; empty on failure.
Picture captureClient(HWND main);
// Captures the window from the screen into a PNG file.
bool screenshot(HWND main, const std::wstring& file);
// Waits for a Kestrive window started by someone else to be shown and idle,
// then captures it; false when none appeared in time.
bool screenshotRunning(const std::wstring& file, int timeoutMs);
// Starts the program with a fresh private profile and captures its client
// area once idle (the install page) into a PNG file: the README's picture.
bool pictureOfFreshStart(const std::wstring& exe, const std::wstring& file);

}  // namespace kestrive::acceptance
