// Access lists of the Windows build's tests, read back as SDDL.
#pragma once

#include <string>

namespace kestrive::test {

// The current user's SID as text ("S-1-5-...").
std::string userSid();
// The DACL of a file or folder as SDDL, "error" when it cannot be read.
std::string daclOf(const std::string& path);
// True under Wine, which keeps the entries of an access list but not its
// "protected" flag.
bool underWine();

}  // namespace kestrive::test
