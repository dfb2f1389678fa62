/*
 * Builds zip archives byte by byte in little-endian order. zipRecord fills a record with the
 * CRC-32 and length of the raw data and chooses stored or deflated bytes. writeZip appends each
 * record's local header and payload to one buffer while building central entries in a second
 * buffer, then appends that directory and the end record.
 */
#include "platform/zip_write.h"

#include <zlib.h>

#include "platform/gzip.h"

namespace kestrive {

namespace {

// Only the low 16 bits are written, low byte first; higher bits of v are dropped, so 0x12345 gives
// bytes 45 23.
void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
}

// Writes the low half first, so 0x04034b50 becomes bytes 50 4b 03 04.
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

// 1980-01-01 00:00:00, the earliest MS-DOS time.
constexpr std::uint16_t kDosTime = 0;
// The date packs the day in bits 0 to 4 and the month from bit 5, with a year offset of 0, giving
// day 1 and month 1.
constexpr std::uint16_t kDosDate = (1 << 5) | 1;

// The fields local and central headers share, from "version needed" on.
void putFields(std::string& out, const ZipRecord& r, const std::string& extra) {
    put16(out, r.versionNeeded);
    put16(out, r.flags);
    put16(out, r.method);
    put16(out, kDosTime);
    put16(out, kDosDate);
    put32(out, r.crc);
    put32(out, r.compressedSize);
    put32(out, r.size);
    // Only the name and extra lengths go here; each caller appends the contents after whatever
    // else its header needs.
    put16(out, static_cast<std::uint32_t>(r.name.size()));
    put16(out, static_cast<std::uint32_t>(extra.size()));
}

}  // namespace

// The CRC and size always describe the raw data, whichever method is kept.
ZipRecord zipRecord(std::string name, std::string_view data, bool deflate) {
    ZipRecord r;
    r.name = std::move(name);
    r.crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    r.size = static_cast<std::uint32_t>(data.size());
    r.payload = std::string(data);
    if (!r.name.empty() && r.name.back() == '/') r.externalAttributes = 0x10;  // MS-DOS folder attribute
    // Deflated bytes are kept only when they are nonempty and strictly smaller, so 10 bytes that
    // deflate to 12 stay stored with method 0.
    if (deflate && !data.empty()) {
        std::string packed = rawDeflate(data);
        if (!packed.empty() && packed.size() < data.size()) {
            r.payload = std::move(packed);
            r.method = 8;
        }
    }
    // This is set after the choice so that it always matches the payload that is written.
    r.compressedSize = static_cast<std::uint32_t>(r.payload.size());
    return r;
}

std::string writeZip(const std::vector<ZipRecord>& records, std::string_view comment) {
    std::string out;
    std::string central;
    for (const ZipRecord& r : records) {
        // The start of this local header, which its central entry must point back to.
        std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        put32(out, 0x04034b50);
        putFields(out, r, r.localExtra);
        out += r.name;
        out += r.localExtra;
        out += r.payload;

        put32(central, 0x02014b50);
        put16(central, r.madeBy);
        putFields(central, r, r.centralExtra);
        put16(central, 0);  // comment
        put16(central, 0);  // disk
        put16(central, 0);  // internal attributes
        put32(central, r.externalAttributes);
        put32(central, offset);
        central += r.name;
        central += r.centralExtra;
    }
    // The central directory begins right after the last payload.
    std::uint32_t centralOffset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // There is a single disk, so the entries on this disk and the total entry count are the same
    // value.
    put16(out, static_cast<std::uint32_t>(records.size()));
    put16(out, static_cast<std::uint32_t>(records.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, centralOffset);
    put16(out, static_cast<std::uint32_t>(comment.size()));
    out += comment;
    return out;
}

}  // namespace kestrive
