// Win32 side of sysinfo.h.
#include "platform/win32.h"
// after windows.h
#include <objbase.h>
#include <shlobj.h>

#include <string>

#include "platform/sysinfo.h"

namespace kestrive {

namespace {

std::string registryText(HKEY root, const wchar_t* key, const wchar_t* value) {
    wchar_t buffer[256];
    DWORD size = sizeof buffer;
    if (::RegGetValueW(root, key, value, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) return {};
    return narrow(buffer);
}

DWORD registryNumber(HKEY root, const wchar_t* key, const wchar_t* value) {
    DWORD number = 0;
    DWORD size = sizeof number;
    if (::RegGetValueW(root, key, value, RRF_RT_REG_DWORD, nullptr, &number, &size) != ERROR_SUCCESS)
        return 0;
    return number;
}

// RtlGetVersion tells the truth where GetVersionEx answers for the manifest.
std::string windowsVersion() {
    using RtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    auto get = ntdll ? reinterpret_cast<RtlGetVersion>(
                           reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")))
                     : nullptr;
    OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    if (!get || get(&v) != 0) return {};
    const wchar_t* key = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    std::string text = std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) + "." +
                       std::to_string(v.dwBuildNumber);
    if (DWORD ubr = registryNumber(HKEY_LOCAL_MACHINE, key, L"UBR")) text += "." + std::to_string(ubr);
    std::string display = registryText(HKEY_LOCAL_MACHINE, key, L"DisplayVersion");
    if (display.empty()) display = registryText(HKEY_LOCAL_MACHINE, key, L"ReleaseId");
    if (!display.empty()) text += " (" + display + ")";
    return text;
}

unsigned localeNumber(LCTYPE type) {
    DWORD number = 0;
    if (!::GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, type | LOCALE_RETURN_NUMBER,
                          reinterpret_cast<LPWSTR>(&number), sizeof number / sizeof(wchar_t)))
        return 0;
    return number;
}

std::string uiLanguage() {
    wchar_t name[LOCALE_NAME_MAX_LENGTH];
    if (!::LCIDToLocaleName(::GetUserDefaultUILanguage(), name, LOCALE_NAME_MAX_LENGTH, 0)) return {};
    return narrow(name);
}

}  // namespace

SystemInfo systemInfo() {
    SystemInfo info;
    info.windows = windowsVersion();
    info.uiLanguage = uiLanguage();
    info.ansiCodePage = localeNumber(LOCALE_IDEFAULTANSICODEPAGE);
    info.oemCodePage = localeNumber(LOCALE_IDEFAULTCODEPAGE);
    info.screenWidth = ::GetSystemMetrics(SM_CXSCREEN);
    info.screenHeight = ::GetSystemMetrics(SM_CYSCREEN);
    RECT work{};
    if (::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0)) {
        info.workLeft = work.left;
        info.workTop = work.top;
        info.workWidth = work.right - work.left;
        info.workHeight = work.bottom - work.top;
    }
    return info;
}

// The user's package repository lists every installed package by full name.
std::vector<std::string> storePackages(const std::string& name, const std::string& publisherId) {
    std::vector<std::string> out;
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER,
                        L"Software\\Classes\\Local Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\"
                        L"AppModel\\Repository\\Packages",
                        0, KEY_READ, &key) != ERROR_SUCCESS)
        return out;
    const std::string prefix = name + "_";
    const std::string suffix = "__" + publisherId;
    wchar_t sub[256];
    for (DWORD i = 0;; ++i) {
        DWORD length = 256;
        LONG r = ::RegEnumKeyExW(key, i, sub, &length, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_MORE_DATA) continue;
        if (r != ERROR_SUCCESS) break;
        std::string full = narrow(std::wstring_view(sub, length));
        if (full.size() > prefix.size() + suffix.size() && full.compare(0, prefix.size(), prefix) == 0 &&
            full.compare(full.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(full);
    }
    ::RegCloseKey(key);
    return out;
}

Result<std::string> desktopFolder() {
    PWSTR path = nullptr;
    // FOLDERID_Desktop, written out so that no GUID library is needed.
    static const KNOWNFOLDERID desktop = {
        0xB4BFCC3A, 0xDB2C, 0x424C, {0xB0, 0x29, 0x7F, 0xE9, 0x9A, 0x87, 0xC6, 0x41}};
    HRESULT hr = ::SHGetKnownFolderPath(desktop, 0, nullptr, &path);
    std::string folder = SUCCEEDED(hr) && path ? narrow(path) : std::string();
    ::CoTaskMemFree(path);
    if (folder.empty()) return {{}, Error::code("DESKTOP_FOLDER")};
    return {folder, {}};
}

std::string shortPathName(const std::string& path) {
    auto w = wide(path);
    if (!w) return {};
    DWORD size = ::GetShortPathNameW(w->c_str(), nullptr, 0);
    if (size == 0) return {};
    std::wstring buffer(size, L'\0');
    DWORD written = ::GetShortPathNameW(w->c_str(), buffer.data(), size);
    if (written == 0 || written >= size) return {};
    buffer.resize(written);
    std::string shortForm = narrow(buffer);
    return shortForm == path ? std::string() : shortForm;
}

// The shell's own call for "open the folder, select the file"; it needs COM
// on the calling thread, which a job's thread does not have yet.
Error showInFolder(const std::string& file) {
    auto w = wide(file);
    if (!w) return Error::code("SHOW_FILE: PATH");
    HRESULT joined = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    HRESULT hr = E_FAIL;
    if (PIDLIST_ABSOLUTE item = ::ILCreateFromPathW(w->c_str())) {
        hr = ::SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
        ::ILFree(item);
    }
    if (SUCCEEDED(joined)) ::CoUninitialize();
    if (FAILED(hr)) return Error::wrap("SHOW_FILE", winError(static_cast<DWORD>(hr)));
    return {};
}

}  // namespace kestrive
