// Win32 twin of the folder functions. The tree removal classifies every entry
// by its attributes and reparse tag, so a junction or symbolic link is
// removed as the link it is and never entered.
#include "platform/win32.h"

#include <vector>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/paths.h"

namespace kestrive {
namespace {

// Keeps only the earliest failure, so a removal that carries on past errors reports what went
// wrong first while every later step is still tried.
void keepFirst(Error& first, Error err) {
    if (!first && err) first = std::move(err);
}

// Drops trailing separators but stops at the root length, so a path that is only a root keeps its
// separator, and a folder path ending in two separators loses both.
std::string withoutTrailingSeparators(std::string path) {
    while (path.size() > rootLength(path) && isSeparator(path.back()))
        path.pop_back();
    return path;
}

// Deletes a file or a link that is not a folder, and an entry already gone counts as success. For
// a read-only entry that is not a reparse point, it clears just the read-only bit and tries once
// more; if that also fails, it reports the code of the first DeleteFileW.
Error deleteFileEntry(const std::wstring& path, DWORD attributes) {
    if (::DeleteFileW(path.c_str())) return {};
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return {};
    // A read-only file refuses deletion until the flag is cleared.
    if (code == ERROR_ACCESS_DENIED && (attributes & FILE_ATTRIBUTE_READONLY) &&
        !(attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY) &&
        ::DeleteFileW(path.c_str()))
        return {};
    return winError(code);
}

// Removes an empty folder or a folder link, and a missing entry counts as removed. Any other
// failure, such as a folder that still holds entries, returns the last Win32 error.
Error removeFolderEntry(const std::wstring& path) {
    if (::RemoveDirectoryW(path.c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND) return {};
    return lastError();
}

struct Found {
    std::wstring name;
    DWORD attributes = 0;
    DWORD reparseTag = 0;
};

// Removes everything below folder, depth first, but not folder itself. It returns the first error
// while still trying every other entry, and a folder whose listing reports not found counts as
// already empty.
Error emptyFolder(const std::wstring& folder) {
    WIN32_FIND_DATAW data{};
    HANDLE find = ::FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                     nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
        DWORD code = ::GetLastError();
        return code == ERROR_FILE_NOT_FOUND ? Error() : winError(code);
    }
    // Listed completely before anything is removed from the folder.
    std::vector<Found> entries;
    Error first;
    do {
        std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        // dwReserved0 holds the reparse tag only for reparse points.
        DWORD tag = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? data.dwReserved0 : 0;
        entries.push_back({std::move(name), data.dwFileAttributes, tag});
    } while (::FindNextFileW(find, &data));
    // The do-while ends when FindNextFileW fails. Only ERROR_NO_MORE_FILES means the listing was
    // complete, so any other code is recorded while the entries already gathered are still
    // removed.
    if (::GetLastError() != ERROR_NO_MORE_FILES) keepFirst(first, lastError());
    ::FindClose(find);

    for (const auto& entry : entries) {
        std::wstring path = folder + L"\\" + entry.name;
        RemovalStep step = win32RemovalStep(entry.attributes, entry.reparseTag);
        if (step == RemovalStep::enterFolder) {
            // Looked at again just before entering: a folder swapped for a
            // junction since the listing is removed as a link.
            EntryInfo now = inspectEntry(narrow(path));
            if (now.err) {
                keepFirst(first, now.err);
                continue;
            }
            if (now.kind == EntryKind::missing) continue;
            if (now.kind == EntryKind::link) step = RemovalStep::removeFolderLink;
        }
        switch (step) {
            case RemovalStep::enterFolder:
                // Contents go first, then the folder itself. Its removal is tried even when
                // emptying failed, and keepFirst keeps the emptying error.
                keepFirst(first, emptyFolder(path));
                keepFirst(first, removeFolderEntry(path));
                break;
            case RemovalStep::removeFolderLink:
                keepFirst(first, removeFolderEntry(path));
                break;
            case RemovalStep::deleteFile:
                keepFirst(first, deleteFileEntry(path, entry.attributes));
                break;
        }
    }
    return first;
}

}  // namespace

// A plain folder is entered, and a link carrying the directory attribute is removed with
// RemoveDirectoryW. Anything else, including a link without that attribute, is deleted as a file.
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

// GetTempPathW returns the length without the NUL, or the size it needs when the buffer is too
// small. A 300-character path against the first 261-element buffer reports 301; the buffer becomes
// 302 and the next call returns 300. A result that is not absolute gives TEMP_FOLDER, though the
// value is still filled in.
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

// Creates the folder with an owner-only security descriptor and fails when anything already exists
// at path, so success means this call made it.
Error createFolderExclusive(const std::string& path) {
    LocalMem descriptor;
    if (Error err = ownerOnlyDescriptor(descriptor, true)) return err;
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.p, FALSE};
    auto w = wide(path);
    // CreateDirectoryW never opens what is there: any existing entry is ERROR_ALREADY_EXISTS.
    if (!::CreateDirectoryW(widePtr(w), &attributes)) return lastError();
    return {};
}

// The root is classified once: missing is success, a link is refused with REMOVE_ROOT_LINK rather
// than removed or followed, and a special entry is refused. Any removal failure comes back wrapped
// in REMOVE_TREE.
Error removeTree(const std::string& root) {
    std::string clean = withoutTrailingSeparators(root);
    auto w = wide(clean);
    if (!w) return Error::wrap("REMOVE_TREE", winError(ERROR_INVALID_NAME));
    EntryInfo info = inspectEntry(clean);
    if (info.err) return Error::wrap("REMOVE_TREE", info.err);
    Error first;
    switch (info.kind) {
        case EntryKind::missing:
            return {};
        case EntryKind::link:
            return Error::code("REMOVE_ROOT_LINK");
        case EntryKind::special:
            return Error::wrap("REMOVE_TREE", winError(ERROR_INVALID_PARAMETER));
        case EntryKind::directory:
            first = emptyFolder(*w);
            keepFirst(first, removeFolderEntry(*w));
            break;
        // The file's current attributes let deleteFileEntry clear a read-only flag, and unreadable
        // attributes become 0, which skips that retry.
        case EntryKind::file: {
            DWORD attributes = ::GetFileAttributesW(w->c_str());
            first = deleteFileEntry(*w, attributes == INVALID_FILE_ATTRIBUTES ? 0 : attributes);
            break;
        }
        // Deleted as a file with attributes 0, so the read-only retry never applies.
        case EntryKind::otherReparse:
            first = deleteFileEntry(*w, 0);
            break;
    }
    if (first) return Error::wrap("REMOVE_TREE", first);
    return {};
}

// Checks that folder is a directory, then returns its names without . and .. in listing order.
// Finding a name beyond cap stops with FOLDER_LIST_CAP and keeps the first cap names, so cap 0 on
// a non-empty folder gives the error with an empty list.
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
    // Skipped after the cap stop, when the last error does not come from a finished listing.
    if (!out.err && ::GetLastError() != ERROR_NO_MORE_FILES)
        out.err = Error::wrap("FOLDER_LIST", lastError());
    ::FindClose(find);
    return out;
}

}  // namespace kestrive
