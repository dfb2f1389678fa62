// "检查并更新" (503) end to end: Kestrive.exe under Wine against the local
// shop, which run.sh starts on the compiled-in update origins with a record
// newer than the built-in one (its label in KESTRIVE_ACCEPTANCE_UPDATE_VERSION).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acceptance/driver.h"
// after windows.h
#include <winioctl.h>

#include "kestrive/settings.h"
#include "platform/text.h"

namespace kestrive::acceptance {
namespace {

std::string envText(const wchar_t* name) {
    wchar_t value[256];
    DWORD n = ::GetEnvironmentVariableW(name, value, 256);
    if (n == 0 || n >= 256) return {};
    return fromUtf16(std::u16string(reinterpret_cast<const char16_t*>(value), n));
}

std::string versionLine(HWND main) {
    for (const ControlInfo& c : controls(main))
        if (c.text.rfind("配置版本", 0) == 0) return c.text;
    return "(none)";
}

std::vector<std::wstring> namesIn(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE h = ::FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(name);
    } while (::FindNextFileW(h, &found));
    ::FindClose(h);
    return names;
}

// The version line shown by a fresh start with the profile.
std::string versionAtStart(const Profile& profile) {
    App app;
    if (!app.start(paths().program, profile)) return "(not started)";
    HWND main = app.waitForWindow();
    return main ? versionLine(main) : "(no window)";
}

TEST(Update, NewerRecordIsAdoptedCachedAndReadAtStartUp) {
    const std::string offered = envText(L"KESTRIVE_ACCEPTANCE_UPDATE_VERSION");
    if (offered.empty()) GTEST_SKIP() << "needs the local shop with a newer record (run.sh starts it)";
    const std::string builtin = std::string("配置版本  ") + settings::kVersionLabel;
    Profile profile;
    const std::wstring cache = profile.localAppData() + L"\\Quorvel\\Kestrive\\updates";
    {
        App app;
        ASSERT_TRUE(app.start(paths().program, profile));
        HWND main = app.waitForWindow();
        ASSERT_TRUE(main);
        EXPECT_EQ(versionLine(main), builtin);
        click(main, 503);
        EXPECT_TRUE(waitForStatus(main, "配置模板已更新，下次切换模型时生效。", 60000)) << statusText(main);
        EXPECT_EQ(versionLine(main), "配置版本  " + offered);
    }
    std::wstring catalogue;
    for (const std::wstring& name : namesIn(cache))
        if (name.size() == 64 + 8 && name.substr(64) == L".json.gz") catalogue = cache + L"\\" + name;
    ASSERT_TRUE(fileExists(cache + L"\\current.json"));
    ASSERT_FALSE(catalogue.empty()) << "no catalogue under its digest in the cache";
    EXPECT_EQ(namesIn(cache).size(), 2u);  // no temporaries left

    EXPECT_EQ(versionAtStart(profile), "配置版本  " + offered);

    // A damaged catalogue, then a damaged record: the built-in data, silently.
    writeBytes(catalogue, "damaged");
    EXPECT_EQ(versionAtStart(profile), builtin);
    writeBytes(cache + L"\\current.json", "{\"payload\":");
    EXPECT_EQ(versionAtStart(profile), builtin);
}

// Field condition: a damaged "current.json" announcing 900 GB in the update
// cache (a sparse file). Once it ended the program at every start; it is a
// damaged cache like any other: the window comes up with the built-in data.
TEST(Update, HugeCacheFileLeavesTheBuiltInData) {
    Profile profile;
    const std::wstring cache = profile.localAppData() + L"\\Quorvel\\Kestrive\\updates";
    writeBytes(cache + L"\\placeholder", "");
    HANDLE file = ::CreateFileW((cache + L"\\current.json").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD ignored = 0;
    ::DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
    LARGE_INTEGER size;
    size.QuadPart = 900LL << 30;
    const bool sized = ::SetFilePointerEx(file, size, nullptr, FILE_BEGIN) && ::SetEndOfFile(file);
    ::CloseHandle(file);
    ASSERT_TRUE(sized) << "no sparse file of 900 GB here";

    EXPECT_EQ(versionAtStart(profile), std::string("配置版本  ") + settings::kVersionLabel);
}

}  // namespace
}  // namespace kestrive::acceptance
