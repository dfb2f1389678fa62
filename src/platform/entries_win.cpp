// Win32 twin of entries.h. The entry is opened itself (never a link's
// target) for its attributes only, so a cloud placeholder is not fetched.
#include "platform/win32.h"

#include <utility>

#include "platform/entries.h"

namespace kestrive {

namespace {

constexpr DWORD kRecallOnOpen = 0x00040000;        // FILE_ATTRIBUTE_RECALL_ON_OPEN
constexpr DWORD kPinned = 0x00080000;              // FILE_ATTRIBUTE_PINNED
constexpr DWORD kUnpinned = 0x00100000;            // FILE_ATTRIBUTE_UNPINNED
constexpr DWORD kRecallOnDataAccess = 0x00400000;  // FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS
constexpr DWORD kCloudTagMask = 0xFFFF0FFF;        // the cloud tags differ in bits 12-15 only
constexpr DWORD kCloudTag = 0x9000001A;            // IO_REPARSE_TAG_CLOUD

LocalTime localTimeOf(const FILETIME& utc) {
    LocalTime t;
    SYSTEMTIME system{}, local{};
    if (!::FileTimeToSystemTime(&utc, &system)) return t;
    if (!::SystemTimeToTzSpecificLocalTime(nullptr, &system, &local)) local = system;
    t.year = local.wYear;
    t.month = local.wMonth;
    t.day = local.wDay;
    t.hour = local.wHour;
    t.minute = local.wMinute;
    t.second = local.wSecond;
    return t;
}

}  // namespace

EntryDetails entryDetails(const std::string& path) {
    EntryDetails d;
    auto w = wide(path);
    HandleCloser h(::CreateFileW(
        widePtr(w), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) {
        DWORD code = ::GetLastError();
        if (!(w && missingWin32Code(code))) d.err = winError(code);
        return d;
    }
    if (::GetFileType(h.h) != FILE_TYPE_DISK) {
        d.kind = EntryKind::special;
        return d;
    }
    BY_HANDLE_FILE_INFORMATION basic{};
    if (!::GetFileInformationByHandle(h.h, &basic)) {
        d.err = lastError();
        return d;
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(h.h, FileAttributeTagInfo, &tag, sizeof tag)) {
        tag.FileAttributes = basic.dwFileAttributes;
        tag.ReparseTag = 0;
    }
    const DWORD a = tag.FileAttributes;
    d.kind = classifyWin32Entry(a, tag.ReparseTag);
    d.size = (static_cast<std::uint64_t>(basic.nFileSizeHigh) << 32) | basic.nFileSizeLow;
    d.modified = localTimeOf(basic.ftLastWriteTime);
    const bool cloudTag = (a & FILE_ATTRIBUTE_REPARSE_POINT) && (tag.ReparseTag & kCloudTagMask) == kCloudTag;
    d.offline = (a & (kRecallOnDataAccess | kRecallOnOpen | FILE_ATTRIBUTE_OFFLINE)) != 0;
    d.cloud = cloudTag || d.offline || (a & (kPinned | kUnpinned)) != 0;
    return d;
}

}  // namespace kestrive
