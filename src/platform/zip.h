// Zip reading over an in-memory buffer, strict enough for archives that come
// from the network: the central directory is the truth and every local header
// must agree with it; only stored and deflated entries; no ZIP64, no
// encryption, no data descriptors; names that are safe as relative paths on
// Windows; sizes capped before and during inflation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace kestrive {

// Caps the caller chooses for what an archive may announce. Inflating can
// never produce more than announced, so these bound memory as well.
struct ZipLimits {
    std::size_t maxEntries = 256;
    std::uint64_t maxEntryBytes = 16u << 20;
    std::uint64_t maxTotalBytes = 64u << 20;
};

// One entry as the central directory describes it, after all checks.
struct ZipEntryInfo {
    std::string name;          // as stored: UTF-8, "/" or "\" separators, checked
    bool folder = false;       // name ends with a separator; carries no data
    std::uint16_t method = 0;  // 0 stored, 8 deflate
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0;        // uncompressed, as announced
    std::uint64_t dataOffset = 0;  // where the entry's bytes start in the archive
};

struct ZipEntry {
    std::string name;
    bool folder = false;
    std::string data;
};

// Error codes, each "CODE: reason":
//   ZIP_FORMAT       malformed structure, headers that disagree, overlapping
//                    entries, damaged data or a checksum mismatch
//   ZIP_UNSUPPORTED  ZIP64, encryption, data descriptors, other methods or flags
//   ZIP_UNSAFE_NAME  a name that is not a clean relative UTF-8 path, or a
//                    duplicate as Windows compares names
//   ZIP_LINK         an entry marked as a symbolic link
//   ZIP_TOO_LARGE    more entries or bytes than the limits allow

// Checks the whole structure and every name without inflating anything.
Result<std::vector<ZipEntryInfo>> listZip(std::string_view archive, const ZipLimits& limits);

// The bytes of one listed entry of the same archive, inflated no further than
// its announced size and checked against its CRC-32.
Result<std::string> readZipEntry(std::string_view archive, const ZipEntryInfo& entry);

// listZip, then every entry's bytes, in directory order.
Result<std::vector<ZipEntry>> readZip(std::string_view archive, const ZipLimits& limits);

// Whether a name is safe as a relative path; empty when it is, else the reason.
// `utf8Flag` is general-purpose bit 11 of the entry.
std::string zipNameProblem(std::string_view name, bool utf8Flag);

}  // namespace kestrive
