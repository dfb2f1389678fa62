/*
 * Filesystem and environment helpers for tests. They provide a per-test temporary folder with a
 * random name, plain file writes and reads, sparse files of a chosen size, existence and identity
 * checks that do not follow links, sorted folder listings, and an environment variable set for one
 * scope. Paths travel as UTF-8 std::string and are converted to std::filesystem paths through
 * u8path and pathText, so names outside ASCII keep their bytes.
 */
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/paths.h"
#include "platform/system.h"

#ifdef _WIN32
#include "platform/win32.h"
// after windows.h
#include <winioctl.h>
#else
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace kestrive::test {

namespace {
// Building from a u8string makes the bytes be read as UTF-8; a plain std::string would be taken in
// the native narrow encoding on Windows.
fs::path u8path(const std::string& s) {
    return fs::path(std::u8string(s.begin(), s.end()));
}
std::string pathText(const fs::path& p) {
    auto u = p.u8string();
    return std::string(u.begin(), u.end());
}
}  // namespace

TempDir::TempDir() {
    fs::path base = fs::temp_directory_path();
    // 8 random bytes give 16 hex digits after the fixed prefix, and the destructor checks that
    // prefix before deleting anything.
    path = pathText(base / ("kestrive-test-" + hexLower(randomBytes(8))));
    fs::create_directories(u8path(path));
}

TempDir::~TempDir() {
    // Only ever remove a folder of our own naming inside the temp folder.
    if (baseName(path).rfind("kestrive-test-", 0) != 0) return;
    std::error_code ec;
    // The error code form keeps the destructor from throwing; a failed removal is ignored.
    fs::remove_all(u8path(path), ec);
}

std::string TempDir::file(const std::string& name) const {
    return joinPath(path, name);
}

void writeFile(const std::string& path, const std::string& bytes) {
    // trunc empties an existing file, and binary keeps the bytes unchanged on Windows.
    std::ofstream f(u8path(path), std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(f.good()) << path;
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void makeSparse(const std::string& path, std::uint64_t size) {
#ifdef _WIN32
    // The C runtime's resize stops short of such sizes; the system call does not.
    auto w = wide(path);
    HANDLE file =
        ::CreateFileW(widePtr(w), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
    DWORD ignored = 0;
    ::DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    const bool sized = ::SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && ::SetEndOfFile(file);
    ::CloseHandle(file);
    ASSERT_TRUE(sized) << path;
#else
    // This creates or empties the file, then resize_file extends it to size without writing data.
    writeFile(path, "");
    std::error_code failed;
    std::filesystem::resize_file(u8path(path), size, failed);
    ASSERT_FALSE(failed) << path << ": " << failed.message();
#endif
}

std::string readFile(const std::string& path) {
    std::ifstream f(u8path(path), std::ios::binary);
    std::stringstream ss;
    // A file that failed to open gives an empty string, the same as an empty file.
    ss << f.rdbuf();
    return ss.str();
}

bool exists(const std::string& path) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link still counts as existing.
    return fs::symlink_status(u8path(path), ec).type() != fs::file_type::not_found;
}

std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> names;
    std::error_code ec;
    // A missing or unreadable folder sets ec and ends the loop at once, giving an empty list.
    for (const auto& e : fs::directory_iterator(u8path(path), ec))
        names.push_back(pathText(e.path().filename()));
    // Sorting keeps results independent of the order the directory returns.
    std::sort(names.begin(), names.end());
    return names;
}

std::string fileId(const std::string& path) {
#ifdef _WIN32
    auto w = wide(path);
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link rather than its target, and
    // FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened too.
    HANDLE h = ::CreateFileW(widePtr(w), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = ::GetFileInformationByHandle(h, &info);
    ::CloseHandle(h);
    if (!ok) return {};
    // Volume serial, then the high and low halves of the file index, joined with colons.
    return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(info.nFileIndexHigh) + ":" +
           std::to_string(info.nFileIndexLow);
#else
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    // Device and inode of the name itself, since lstat does not follow links.
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
#endif
}

ScopedEnv::ScopedEnv(const std::string& n, const std::string& value) : name(n) {
    std::string current = getEnv(n.c_str());
    // An empty current value counts as unset, so the destructor unsets the variable instead of
    // restoring an empty one.
    had = !current.empty();
    old = current;
#ifdef _WIN32
    ::SetEnvironmentVariableW(widePtr(wide(n)), value.empty() ? nullptr : widePtr(wide(value)));
#else
    // An empty value removes the variable rather than setting it empty.
    if (value.empty())
        ::unsetenv(n.c_str());
    else
        ::setenv(n.c_str(), value.c_str(), 1);
#endif
}

ScopedEnv::~ScopedEnv() {
#ifdef _WIN32
    ::SetEnvironmentVariableW(widePtr(wide(name)), had ? widePtr(wide(old)) : nullptr);
#else
    if (had)
        ::setenv(name.c_str(), old.c_str(), 1);
    else
        ::unsetenv(name.c_str());
#endif
}

}  // namespace kestrive::test
