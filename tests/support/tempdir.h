// A private temporary folder for one test, removed (after a check that it is
// ours) when the test ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrive::test {

struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const;
};

// Writes bytes to a path plainly (test set-up only).
void writeFile(const std::string& path, const std::string& bytes);
// A file announcing `size` bytes with nothing written (sparse), as a damaged
// disk or another program may leave one: its size is no promise.
void makeSparse(const std::string& path, std::uint64_t size);
std::string readFile(const std::string& path);
bool exists(const std::string& path);
// Names in a folder (no "." or "..").
std::vector<std::string> listDir(const std::string& path);
// What identifies the file a name stands for (device and file number), links
// not followed; empty when there is none. Two names of one file give the same.
std::string fileId(const std::string& path);

// Sets an environment variable for the life of the object.
struct ScopedEnv {
    std::string name;
    std::string old;
    bool had = false;
    ScopedEnv(const std::string& name, const std::string& value);
    ~ScopedEnv();
};

}  // namespace kestrive::test
