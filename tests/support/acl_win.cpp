/*
 * Test helpers that read the current user's SID and a path's DACL as narrow SDDL text, plus a Wine
 * probe. Both readers ask Windows for the needed size with a null buffer, allocate a string of
 * that size, then fetch into it.
 */
#include "support/acl_win.h"

#include <gtest/gtest.h>

#include "platform/win32.h"
// after windows.h
#include <sddl.h>

namespace kestrive::test {

std::string userSid() {
    HANDLE token = nullptr;
    EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    HandleCloser closer(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    // The first GetTokenInformation call only reports the size; the string then serves as raw
    // storage for the TOKEN_USER.
    std::string buffer(size, '\0');
    EXPECT_TRUE(::GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
    LocalMem text;
    EXPECT_TRUE(::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid,
                                         reinterpret_cast<LPWSTR*>(&text.p)));
    return narrow(static_cast<wchar_t*>(text.p));
}

std::string daclOf(const std::string& path) {
    auto w = wide(path);
    DWORD need = 0;
    ::GetFileSecurityW(widePtr(w), DACL_SECURITY_INFORMATION, nullptr, 0, &need);
    std::string sd(need, '\0');
    // Read failures return the literal "error" so callers can compare it like any other DACL
    // string.
    if (!::GetFileSecurityW(widePtr(w), DACL_SECURITY_INFORMATION, sd.data(), need, &need)) return "error";
    LocalMem text;
    if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd.data(), SDDL_REVISION_1,
                                                                DACL_SECURITY_INFORMATION,
                                                                reinterpret_cast<LPWSTR*>(&text.p), nullptr))
        return "error";
    return narrow(static_cast<wchar_t*>(text.p));
}

// Wine keeps the entries of an access list but not its "protected" flag.
bool underWine() {
    // The probe looks for an export that only Wine's ntdll provides.
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

}  // namespace kestrive::test
