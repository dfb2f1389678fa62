// Recovery archives for the release record: built from a folder holding the
// recovery tool's four files, and read back for the executable's digest.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace kestrive::tool {

// A zip of exactly the four files of the folder (deflated where smaller, every
// name flagged UTF-8). Refuses a folder with a file missing, a file over the
// size the program accepts, or anything else in it.
Result<std::string> recoveryArchive(const std::string& folder);

// The SHA-256 of the executable inside an archive that holds the four files
// once each; otherwise an error saying why the program would refuse it.
Result<std::string> recoveryExeDigest(std::string_view archive);

}  // namespace kestrive::tool
