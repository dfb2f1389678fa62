// Win32 twin of the file-safety functions.
#include "platform/win32.h"
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/files.h"
#include "platform/paths.h"

namespace kestrive {
namespace {

// Implements the Windows file-safety functions under the same contracts as the POSIX ones. Entries
// are opened with FILE_FLAG_OPEN_REPARSE_POINT so that a reparse point is judged itself rather
// than followed. Privacy comes from an owner-only access list granting LocalSystem and the process
// user full access, and MoveFileExW with write-through does the replace. classify turns a handle's
// attributes and reparse tag into an EntryKind through classifyWin32Entry, and inspectEntry,
// startLink and scanRegularFrom all rely on it. A PrivateWrite holds the HANDLE as an integer from
// a start call until finishPrivate flushes and closes it.
constexpr DWORD kDedupTag = 0x80000013L;  // IO_REPARSE_TAG_DEDUP

bool nameSurrogate(DWORD tag) {
    return (tag & 0x20000000) != 0;
}

// Opens the entry itself, never what a link points to.
HANDLE openEntry(const std::optional<std::wstring>& w, DWORD access) {
    // The share flags let others keep reading, writing or deleting while this handle is open.
    // Backup semantics are needed for CreateFileW to open a folder at all.
    return ::CreateFileW(widePtr(w), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// A handle that is not a disk file, such as a pipe or console, is special before any attribute
// query. reparseTag is filled only when the reparse attribute is set.
EntryInfo classify(HANDLE h) {
    EntryInfo info;
    if (::GetFileType(h) != FILE_TYPE_DISK) {
        info.kind = EntryKind::special;
        return info;
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
        // Older file systems lack the class: fall back to the basic attributes,
        // and treat an unknown reparse point as a link.
        BY_HANDLE_FILE_INFORMATION basic{};
        if (!::GetFileInformationByHandle(h, &basic)) {
            info.err = lastError();
            return info;
        }
        tag.FileAttributes = basic.dwFileAttributes;
        tag.ReparseTag = (basic.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? IO_REPARSE_TAG_SYMLINK : 0;
    }
    info.kind = classifyWin32Entry(tag.FileAttributes, tag.ReparseTag);
    if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) info.reparseTag = tag.ReparseTag;
    return info;
}

// WriteFile may accept fewer bytes than asked, so the loop resumes at done. A zero count becomes
// ERROR_WRITE_FAULT so the loop cannot spin. For example, 3 MiB without a sink takes three 1 MiB
// calls.
Error writeAll(HANDLE h, std::string_view bytes, const WrittenSink& sink = {}) {
    // Smaller pieces for a sink: each is still in the cache when the sink reads it.
    const std::size_t piece = sink ? 256u << 10 : 1u << 20;
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, piece));
        DWORD written = 0;
        if (!::WriteFile(h, bytes.data() + done, chunk, &written, nullptr)) return lastError();
        if (written == 0) return winError(ERROR_WRITE_FAULT);
        if (sink) sink(bytes.substr(done, written));
        done += written;
    }
    return {};
}

// Whether the file's access list is the owner-only one protectFile gives.
bool ownerOnlyList(HANDLE h) {
    // dacl points into the descriptor held in held, so held must stay alive until the comparison
    // ends.
    PACL dacl = nullptr;
    LocalMem held;
    if (::GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                          reinterpret_cast<PSECURITY_DESCRIPTOR*>(&held.p)) != ERROR_SUCCESS)
        return false;
    LocalMem want;
    // The expected list is rebuilt from the current process user, non-inheritable as protectFile
    // sets it. Any failure counts as not owner-only.
    if (ownerOnlyDescriptor(want, false)) return false;
    BOOL present = FALSE, defaulted = FALSE;
    PACL wantDacl = nullptr;
    if (!::GetSecurityDescriptorDacl(want.p, &present, &wantDacl, &defaulted) || !present || !wantDacl ||
        !dacl || dacl->AceCount != wantDacl->AceCount)
        return false;
    // The entries alone: the list's "protected" mark is not kept everywhere (Wine).
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* have = nullptr;
        void* need = nullptr;
        if (!::GetAce(dacl, i, &have) || !::GetAce(wantDacl, i, &need)) return false;
        const WORD size = static_cast<ACE_HEADER*>(have)->AceSize;
        if (size != static_cast<ACE_HEADER*>(need)->AceSize || std::memcmp(have, need, size) != 0)
            return false;
    }
    return true;
}

// The volume serial plus the 64-bit file index identify one file across all its names, as device
// and inode do on POSIX.
bool sameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

// CREATE_NEW fails on any existing name, and share mode 0 keeps others from opening the file while
// it is written. On failure the handle is closed before DeleteFileW, since the file was opened
// without sharing.
Error startPrivateWith(const std::string& path, std::string_view bytes,
                       const std::function<Error(const std::string&)>& protect, PrivateWrite& out,
                       const WrittenSink& written = {}) {
    auto w = wide(path);
    HandleCloser h(
        ::CreateFileW(widePtr(w), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return lastError();
    Error err = protect(path);
    if (!err) err = writeAll(h.h, bytes, written);
    if (err) {
        h.reset();
        ::DeleteFileW(widePtr(w));
        return err;
    }
    PrivateWrite file;
    file.path = path;
    // The handle leaves the closer so it stays open; PrivateWrite now owns it.
    file.handle = reinterpret_cast<std::intptr_t>(std::exchange(h.h, INVALID_HANDLE_VALUE));
    out = std::move(file);
    return {};
}

}  // namespace

// Only a missing file or folder is missing: a bad name or an unreachable share
// is an error, so that nothing takes it for an empty state.
bool missingWin32Code(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// The order of tests decides the kind. A name-surrogate reparse point is a link even on a folder.
// Any other folder is a directory. A non-folder reparse point is otherReparse unless it carries
// the dedup tag, in which case it is a plain file. For example, DIRECTORY plus REPARSE_POINT with
// a surrogate tag gives link; with a non-surrogate tag it gives directory.
EntryKind classifyWin32Entry(DWORD attributes, DWORD reparseTag) {
    bool dir = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    bool reparse = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (reparse && nameSurrogate(reparseTag)) return EntryKind::link;
    // A directory with another reparse point (a cloud placeholder, say) is plain.
    if (dir) return EntryKind::directory;
    if (reparse && reparseTag != kDedupTag) return EntryKind::otherReparse;
    return EntryKind::file;
}

// Windows reports a taken name with either code depending on the call, so both count.
bool isExistsError(const Error& err) {
    return err.systemCode() == ERROR_FILE_EXISTS || err.systemCode() == ERROR_ALREADY_EXISTS;
}

// Only attribute access is asked, so an entry whose contents are locked can still be classified.
// When the path could not be made wide, w is empty and the failure is an error, never missing.
EntryInfo inspectEntry(const std::string& path) {
    EntryInfo info;
    auto w = wide(path);
    HandleCloser h(openEntry(w, FILE_READ_ATTRIBUTES));
    if (!h.valid()) {
        DWORD code = ::GetLastError();
        if (w && missingWin32Code(code)) return info;
        info.err = winError(code);
        return info;
    }
    return classify(h.h);
}

// Builds the list from SDDL: P protects it from inheritance, and FA grants full access to SY,
// LocalSystem, and to the process user's SID, with no entry for anyone else. The first
// GetTokenInformation call only asks for the size, so a zero size means it failed. With
// inheritable set, OICI makes new files and folders inside inherit both entries.
Error ownerOnlyDescriptor(LocalMem& descriptor, bool inheritable) {
    HANDLE rawToken = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &rawToken)) return lastError();
    HandleCloser token(rawToken);
    DWORD size = 0;
    ::GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
    if (size == 0) return lastError();
    std::string buffer(size, '\0');
    if (!::GetTokenInformation(token.h, TokenUser, buffer.data(), size, &size)) return lastError();
    auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
    LocalMem sidText;
    if (!::ConvertSidToStringSidW(user->User.Sid, reinterpret_cast<LPWSTR*>(&sidText.p))) return lastError();
    std::wstring flags = inheritable ? L"OICI" : L"";
    std::wstring sddl = L"D:P(A;" + flags + L";FA;;;SY)(A;" + flags + L";FA;;;" +
                        std::wstring(static_cast<wchar_t*>(sidText.p)) + L")";
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            sddl.c_str(), SDDL_REVISION_1, reinterpret_cast<PSECURITY_DESCRIPTOR*>(&descriptor.p), nullptr))
        return lastError();
    return {};
}

// PROTECTED_DACL_SECURITY_INFORMATION drops entries inherited from the parent folder, so the two
// explicit entries are the whole list.
Error protectFile(const std::string& path) {
    LocalMem descriptor;
    if (Error err = ownerOnlyDescriptor(descriptor, false)) return err;
    auto w = wide(path);
    if (!::SetFileSecurityW(widePtr(w), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                            static_cast<PSECURITY_DESCRIPTOR>(descriptor.p)))
        return lastError();
    return {};
}

// MOVEFILE_REPLACE_EXISTING replaces the target in one step. WRITE_THROUGH returns only after the
// move is flushed, so no folder sync follows.
Error atomicReplace(const std::string& source, const std::string& target) {
    auto s = wide(source);
    auto t = wide(target);
    if (!::MoveFileExW(widePtr(s), widePtr(t), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return lastError();
    return {};
}

// Identical to atomicReplace, whose move is already written through.
Error replaceDeferred(const std::string& source, const std::string& target) {
    return atomicReplace(source, target);
}

Error makeFolder(const std::string& path) {
    auto w = wide(path);
    if (!::CreateDirectoryW(widePtr(w), nullptr)) {
        DWORD code = ::GetLastError();
        if (code == ERROR_ALREADY_EXISTS) return {};
        return winError(code);
    }
    return {};
}

// Only ERROR_FILE_NOT_FOUND counts as already removed. A missing parent folder,
// ERROR_PATH_NOT_FOUND, is still an error here.
Error removeFile(const std::string& path) {
    auto w = wide(path);
    if (!::DeleteFileW(widePtr(w))) {
        DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND) return {};
        return winError(code);
    }
    return {};
}

// Without MOVEFILE_REPLACE_EXISTING the move fails when target exists, matching the no-replace
// rule of the POSIX link.
Error moveNew(const std::string& source, const std::string& target) {
    auto s = wide(source);
    auto t = wide(target);
    if (!::MoveFileExW(widePtr(s), widePtr(t), MOVEFILE_WRITE_THROUGH)) return lastError();
    return {};
}

Error createEmptyExclusive(const std::string& path) {
    auto w = wide(path);
    HandleCloser h(
        ::CreateFileW(widePtr(w), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return lastError();
    if (!h.reset()) return lastError();
    return {};
}

// TRUNCATE_EXISTING never creates a file, and FILE_FLAG_OPEN_REPARSE_POINT opens a reparse point
// at path itself. FlushFileBuffers runs before the close, and the first error is returned.
Error overwriteFile(const std::string& path, std::string_view bytes) {
    auto w = wide(path);
    HandleCloser h(::CreateFileW(widePtr(w), GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return lastError();
    Error err = writeAll(h.h, bytes);
    if (!err && !::FlushFileBuffers(h.h)) err = lastError();
    if (!h.reset() && !err) err = lastError();
    return err;
}

Error createPrivate(const std::string& path, std::string_view bytes) {
    return createPrivateWith(path, bytes, protectFile);
}

Error createPrivateWith(const std::string& path, std::string_view bytes,
                        const std::function<Error(const std::string&)>& protect) {
    PrivateWrite file;
    if (Error err = startPrivateWith(path, bytes, protect, file)) return err;
    return finishPrivate(file);
}

// Closes a handle never passed to finishPrivate; -1 marks an empty or finished PrivateWrite.
PrivateWrite::~PrivateWrite() {
    if (handle != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

Error startPrivate(const std::string& path, std::string_view bytes, PrivateWrite& out,
                   const WrittenSink& written) {
    return startPrivateWith(path, bytes, protectFile, out, written);
}

// Mirrors the POSIX checks. The entry is opened without following a reparse point and must
// classify as a file with exactly one name. It must also carry exactly the owner-only list,
// otherwise CONFIG_LINK_REFUSED. Only then is the hard link made and verified.
Error startLink(const std::string& existing, const std::string& link, PrivateWrite& out) {
    auto e = wide(existing);
    auto l = wide(link);
    // Write access for the flush only; no sharing refused to anyone.
    HandleCloser h(::CreateFileW(widePtr(e), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return lastError();
    EntryInfo info = classify(h.h);
    if (info.err) return info.err;
    if (info.kind != EntryKind::file) return Error::code("CONFIG_NOT_REGULAR");
    BY_HANDLE_FILE_INFORMATION opened{};
    if (!::GetFileInformationByHandle(h.h, &opened)) return lastError();
    if (opened.nNumberOfLinks != 1 || !ownerOnlyList(h.h)) return Error::code("CONFIG_LINK_REFUSED");
    // CreateHardLinkW goes by name and follows a link there: the new name is
    // checked to be the file opened and judged above.
    if (!::CreateHardLinkW(widePtr(l), widePtr(e), nullptr)) return lastError();
    // The new name is opened as an entry and matched by volume and file index. Any failure or
    // mismatch deletes the new name and reports CONFIG_NOT_REGULAR.
    HandleCloser named(openEntry(l, FILE_READ_ATTRIBUTES));
    BY_HANDLE_FILE_INFORMATION got{};
    const bool same = named.valid() && ::GetFileInformationByHandle(named.h, &got) && sameFile(got, opened);
    named.reset();
    if (!same) {
        ::DeleteFileW(widePtr(l));
        return Error::code("CONFIG_NOT_REGULAR");
    }
    PrivateWrite file;
    file.path = link;
    file.handle = reinterpret_cast<std::intptr_t>(std::exchange(h.h, INVALID_HANDLE_VALUE));
    out = std::move(file);
    return {};
}

// Nothing to flush: NTFS logs every name change in one journal, in order, so
// no name made before a replace can be lost while the replace stands; the
// write-through replace flushes that journal up to itself, and finishPrivate
// flushes the linked file with its new name.
Error syncFolder(const std::string&) {
    return {};
}

// The handle is taken out and marked -1 first, so the destructor never closes it twice. Every file
// is flushed here, those from startLink included. A failed flush or close deletes file.path, which
// for startLink is only the new name.
Error finishPrivate(PrivateWrite& file) {
    if (file.handle == -1) return winError(ERROR_INVALID_HANDLE);
    HandleCloser h(reinterpret_cast<HANDLE>(std::exchange(file.handle, -1)));
    Error err;
    if (!::FlushFileBuffers(h.h)) err = lastError();
    if (!h.reset() && !err) err = lastError();
    if (err) {
        auto w = wide(file.path);
        ::DeleteFileW(widePtr(w));
    }
    return err;
}

// Same contract as the POSIX version. A single handle opened for reading is classified and then
// read, and a missing entry returns no error with exists false.
Error scanRegularFrom(const std::string& path, std::uint64_t offset, std::uint64_t cap, bool& exists,
                      const std::function<bool(std::uint64_t)>& sized,
                      const std::function<bool(std::string_view)>& chunk, std::string* into) {
    exists = false;
    auto w = wide(path);
    // One handle for the check and the read, so nothing can be swapped in between.
    HandleCloser h(openEntry(w, GENERIC_READ));
    if (!h.valid()) {
        DWORD code = ::GetLastError();
        if (w && missingWin32Code(code)) return {};
        if (code == ERROR_ACCESS_DENIED) {
            // A directory or special entry may refuse read access: judge it by its kind.
            EntryInfo info = inspectEntry(path);
            if (!info.err && info.kind != EntryKind::file && info.kind != EntryKind::missing)
                return Error::code("CONFIG_NOT_REGULAR");
        }
        return winError(code);
    }
    EntryInfo info = classify(h.h);
    if (info.err) return info.err;
    if (info.kind != EntryKind::file) return Error::code("CONFIG_NOT_REGULAR");
    exists = true;
    LARGE_INTEGER size{};
    // A failed size query counts as an empty file. An offset past the end seeks to the end and
    // leaves size 0: 150 into 100 bytes gives 0.
    if (!::GetFileSizeEx(h.h, &size) || size.QuadPart < 0) size.QuadPart = 0;
    if (offset > 0) {
        LARGE_INTEGER start{};
        start.QuadPart = static_cast<LONGLONG>(std::min<std::uint64_t>(offset, size.QuadPart));
        if (!::SetFilePointerEx(h.h, start, nullptr, FILE_BEGIN)) return lastError();
        size.QuadPart -= start.QuadPart;
    }
    if (static_cast<std::uint64_t>(size.QuadPart) > cap) return Error::code("CONFIG_TOO_LARGE");
    if (!sized(static_cast<std::uint64_t>(size.QuadPart))) return {};
    return readOpened(
        [&](char* to, std::size_t room, std::size_t& got) {
            DWORD n = 0;
            // Each read asks for at most 1 GiB, so the count fits the DWORD that ReadFile takes.
            if (!::ReadFile(h.h, to, static_cast<DWORD>(std::min<std::size_t>(room, 1u << 30)), &n, nullptr))
                return lastError();
            got = n;
            return Error{};
        },
        static_cast<std::uint64_t>(size.QuadPart), cap, chunk, into);
}

}  // namespace kestrive
