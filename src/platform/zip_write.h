// Zip writing for the maker's tools and for tests (no ZIP64: under 4 GiB and
// 65535 entries). Every record is written as given, so a caller can also
// build archives that a reader must refuse.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrive {

inline constexpr std::uint16_t kZipUtf8Flag = 0x0800;

// The fields of one entry as they appear in both its local and central header.
struct ZipRecord {
    std::string name;
    std::string payload;  // the bytes as stored in the archive (compressed for method 8)
    std::uint16_t method = 0;
    std::uint16_t flags = kZipUtf8Flag;
    std::uint16_t madeBy = 20;  // version 2.0, MS-DOS attributes
    std::uint16_t versionNeeded = 20;
    std::uint32_t crc = 0;
    std::uint32_t compressedSize = 0;
    std::uint32_t size = 0;
    std::uint32_t externalAttributes = 0;
    std::string localExtra;
    std::string centralExtra;
};

// A consistent record: deflated when that is smaller (and `deflate` allows it),
// bit 11 set on every name, folders ("…/") stored empty with the folder attribute.
ZipRecord zipRecord(std::string name, std::string_view data, bool deflate = true);

// Local headers and payloads in order, then the central directory and the end
// record with the comment. Times are fixed so equal input gives equal bytes.
std::string writeZip(const std::vector<ZipRecord>& records, std::string_view comment = {});

}  // namespace kestrive
