// Storing an accepted release record and its catalogue in the update cache.
#pragma once

#include <string>
#include <string_view>

#include "codex/guarded.h"
#include "platform/error.h"

namespace kestrive {

// Stores the envelope as "current.json" and the catalogue under its digest,
// after checking both again. The catalogue file is written once: the same
// bytes already there are kept, other bytes give "UPDATE_CACHE". "current.json"
// changes only by replace (atomicReplace in the program).
// Errors: checkedDirectory's, verifyEnvelope's, "UPDATE_HASH", validateProfiles',
// "UPDATE_CACHE", file-system errors, replace's.
Error installUpdate(const std::string& folder, std::string_view envelope, std::string_view catalogue,
                    const ReplaceFile& replace, std::string_view publicKey);

}  // namespace kestrive
