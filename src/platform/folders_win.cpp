// Win32 twin of the folder functions. The tree removal works through folder
// handles, as the POSIX twin does through descriptors: each entry is opened
// inside its already opened folder without following a reparse point and is
// judged by its attributes and reparse tag on that handle, so a junction or
// symbolic link is removed as the link it is and never entered, even one
// swapped in while the removal runs.
#include "platform/win32.h"
// after windows.h
#include <winternl.h>

#include <vector>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/paths.h"

namespace kestrive {
namespace {

void keepFirst(Error& first, Error err) {
    if (!first && err) first = std::move(err);
}

std::string withoutTrailingSeparators(std::string path) {
    while (path.size() > rootLength(path) && isSeparator(path.back()))
        path.pop_back();
    return path;
}

// Everything a removal does to an entry: list it, judge it, clear its
// read-only flag, delete it.
constexpr ACCESS_MASK kRemovalAccess =
    DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;

// Opens `name` inside the open folder `parent`, never what a link points to:
// the name is looked up in that folder, whatever its path leads to now.
HANDLE openInFolder(HANDLE parent, const std::wstring& name, DWORD& code) {
    UNICODE_STRING text;
    text.Buffer = const_cast<wchar_t*>(name.c_str());
    text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, parent, nullptr);
    IO_STATUS_BLOCK status{};
    HANDLE child = INVALID_HANDLE_VALUE;
    NTSTATUS result = ::NtOpenFile(
        &child, kRemovalAccess, &attributes, &status, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT);
    if (!NT_SUCCESS(result)) {
        code = ::RtlNtStatusToDosError(result);
        return INVALID_HANDLE_VALUE;
    }
    return child;
}

// Marks the open entry for deletion; it goes when its last handle closes. A
// read-only file refuses that until the flag is cleared.
Error deleteOpened(HANDLE h) {
    FILE_DISPOSITION_INFO dispose{TRUE};
    if (::SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose)) return {};
    DWORD code = ::GetLastError();
    FILE_BASIC_INFO basic{};
    if (code == ERROR_ACCESS_DENIED &&
        ::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
        (basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
        FILE_BASIC_INFO cleared{};  // zero times: left as they are
        cleared.FileAttributes = basic.FileAttributes & ~FILE_ATTRIBUTE_READONLY;
        if (cleared.FileAttributes == 0) cleared.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        if (::SetFileInformationByHandle(h, FileBasicInfo, &cleared, sizeof cleared) &&
            ::SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose))
            return {};
    }
    return winError(code);
}

// The names in the open folder, listed through its handle.
Error listOpened(HANDLE folder, std::vector<std::wstring>& names) {
    std::vector<unsigned char> buffer(64 * 1024);
    for (;;) {
        if (!::GetFileInformationByHandleEx(folder, FileFullDirectoryInfo, buffer.data(),
                                            static_cast<DWORD>(buffer.size()))) {
            DWORD code = ::GetLastError();
            return code == ERROR_NO_MORE_FILES ? Error() : winError(code);
        }
        for (std::size_t at = 0;;) {
            const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(buffer.data() + at);
            std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") names.push_back(std::move(name));
            if (entry->NextEntryOffset == 0) break;
            at += entry->NextEntryOffset;
        }
    }
}

Error removeOpened(HANDLE h, DWORD attributes, DWORD reparseTag);

// Empties the open folder: every entry is opened inside it and judged on its
// own handle, so one swapped for a junction meanwhile is removed as the link
// it has become, never entered.
Error emptyOpened(HANDLE folder) {
    std::vector<std::wstring> names;
    Error first = listOpened(folder, names);
    for (const auto& name : names) {
        DWORD code = 0;
        HandleCloser child(openInFolder(folder, name, code));
        if (!child.valid()) {
            if (!missingWin32Code(code)) keepFirst(first, winError(code));
            continue;
        }
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (!::GetFileInformationByHandleEx(child.h, FileAttributeTagInfo, &tag, sizeof tag)) {
            keepFirst(first, lastError());
            continue;
        }
        keepFirst(first, removeOpened(child.h, tag.FileAttributes, tag.ReparseTag));
    }
    return first;
}

// Opened without following a reparse point, a link of either kind is deleted
// as itself through its handle, like a file; only a plain folder is entered.
Error removeOpened(HANDLE h, DWORD attributes, DWORD reparseTag) {
    Error first;
    if (win32RemovalStep(attributes, reparseTag) == RemovalStep::enterFolder) first = emptyOpened(h);
    keepFirst(first, deleteOpened(h));
    return first;
}

}  // namespace

RemovalStep win32RemovalStep(DWORD attributes, DWORD reparseTag) {
    bool isFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    switch (classifyWin32Entry(attributes, reparseTag)) {
        case EntryKind::directory:
            return RemovalStep::enterFolder;
        case EntryKind::link:
            return isFolder ? RemovalStep::removeFolderLink : RemovalStep::deleteFile;
        default:
            return RemovalStep::deleteFile;
    }
}

Result<std::string> tempDirectory() {
    Result<std::string> out;
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (;;) {
        DWORD n = ::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
        if (n == 0) {
            out.err = Error::wrap("TEMP_FOLDER", lastError());
            return out;
        }
        // Too small: n is the size needed, the terminating NUL included.
        if (n >= buffer.size()) {
            buffer.resize(n + 1);
            continue;
        }
        out.value = withoutTrailingSeparators(narrow(std::wstring_view(buffer.data(), n)));
        break;
    }
    if (!isAbsolutePath(out.value)) out.err = Error::code("TEMP_FOLDER");
    return out;
}

Error createFolderExclusive(const std::string& path) {
    LocalMem descriptor;
    if (Error err = ownerOnlyDescriptor(descriptor, true)) return err;
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.p, FALSE};
    auto w = wide(path);
    // CreateDirectoryW never opens what is there: any existing entry is ERROR_ALREADY_EXISTS.
    if (!::CreateDirectoryW(widePtr(w), &attributes)) return lastError();
    return {};
}

Error removeTree(const std::string& root) {
    std::string clean = withoutTrailingSeparators(root);
    auto w = wide(clean);
    if (!w) return Error::wrap("REMOVE_TREE", winError(ERROR_INVALID_NAME));
    // The root is opened once, itself and not what it may point to, and
    // everything below is reached through that handle.
    HandleCloser h(::CreateFileW(
        w->c_str(), kRemovalAccess, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) {
        DWORD code = ::GetLastError();
        if (missingWin32Code(code)) return {};
        return Error::wrap("REMOVE_TREE", winError(code));
    }
    if (::GetFileType(h.h) != FILE_TYPE_DISK)
        return Error::wrap("REMOVE_TREE", winError(ERROR_INVALID_PARAMETER));
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(h.h, FileAttributeTagInfo, &tag, sizeof tag))
        return Error::wrap("REMOVE_TREE", lastError());
    if (classifyWin32Entry(tag.FileAttributes, tag.ReparseTag) == EntryKind::link)
        return Error::code("REMOVE_ROOT_LINK");
    Error first = removeOpened(h.h, tag.FileAttributes, tag.ReparseTag);
    if (first) return Error::wrap("REMOVE_TREE", first);
    return {};
}

Result<std::vector<std::string>> listFolder(const std::string& folder, std::size_t cap) {
    Result<std::vector<std::string>> out;
    EntryInfo info = inspectEntry(folder);
    if (info.err || info.kind != EntryKind::directory) {
        out.err = info.err ? Error::wrap("FOLDER_LIST", info.err) : Error::code("FOLDER_LIST");
        return out;
    }
    auto w = wide(withoutTrailingSeparators(folder));
    if (!w) {
        out.err = Error::wrap("FOLDER_LIST", winError(ERROR_INVALID_NAME));
        return out;
    }
    WIN32_FIND_DATAW data{};
    HANDLE find =
        ::FindFirstFileExW((*w + L"\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        out.err = Error::wrap("FOLDER_LIST", lastError());
        return out;
    }
    do {
        std::wstring_view name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        if (out.value.size() == cap) {
            out.err = Error::code("FOLDER_LIST_CAP");
            break;
        }
        out.value.push_back(narrow(name));
    } while (::FindNextFileW(find, &data));
    if (!out.err && ::GetLastError() != ERROR_NO_MORE_FILES)
        out.err = Error::wrap("FOLDER_LIST", lastError());
    ::FindClose(find);
    return out;
}

}  // namespace kestrive
