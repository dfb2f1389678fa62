#include "platform/zip.h"

#include <zlib.h>

#include <algorithm>
#include <set>

namespace kestrive {

namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;

// Bits 1 and 2 only tune deflate; bit 11 marks UTF-8 names. Anything else
// (encryption 0/6/13, data descriptor 3, patched data 5, reserved) is refused.
constexpr std::uint16_t kAllowedFlags = 0x0002 | 0x0004 | 0x0800;
constexpr std::uint16_t kEncryptionFlags = 0x0001 | 0x0040 | 0x2000;
constexpr std::uint16_t kDescriptorFlag = 0x0008;
constexpr std::uint16_t kUtf8Flag = 0x0800;

Error fail(const char* code, const std::string& reason) {
    return Error::code(std::string(code) + ": " + reason);
}

struct Reader {
    std::string_view bytes;
    std::uint32_t u16(std::uint64_t at) const {
        auto b = [&](std::uint64_t i) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]));
        };
        return b(at) | b(at + 1) << 8;
    }
    std::uint32_t u32(std::uint64_t at) const { return u16(at) | u16(at + 2) << 16; }
    bool fits(std::uint64_t at, std::uint64_t len) const {
        return at <= bytes.size() && len <= bytes.size() - at;
    }
};

// Walks the extra fields; they must tile the area exactly. ZIP64 sizes and the
// Info-ZIP Unicode path (a second name other readers may prefer) are refused.
Error checkExtra(std::string_view extra) {
    Reader r{extra};
    std::uint64_t at = 0;
    while (at < extra.size()) {
        if (!r.fits(at, 4)) return fail("ZIP_FORMAT", "extra field header");
        std::uint32_t id = r.u16(at);
        std::uint32_t len = r.u16(at + 2);
        if (!r.fits(at + 4, len)) return fail("ZIP_FORMAT", "extra field length");
        if (id == 0x0001) return fail("ZIP_UNSUPPORTED", "zip64");
        if (id == 0x7075) return fail("ZIP_UNSUPPORTED", "unicode path field");
        at += 4 + len;
    }
    return {};
}

// Number of bytes of a valid UTF-8 sequence at `at`, 0 when invalid
// (overlong forms, surrogates and code points past U+10FFFF included).
std::size_t utf8Length(std::string_view s, std::size_t at) {
    auto c = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b = c(at);
    if (b < 0x80) return 1;
    std::size_t n;
    std::uint32_t cp;
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        cp = b & 0x07;
    } else {
        return 0;
    }
    if (at + n > s.size()) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((c(at + i) & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (c(at + i) & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF) return 0;
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    return n;
}

char asciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Windows opens these as devices whatever folder or extension they carry.
bool isDeviceName(std::string_view segment) {
    std::string base(segment.substr(0, segment.find('.')));
    while (!base.empty() && base.back() == ' ')
        base.pop_back();
    for (char& ch : base)
        ch = asciiUpper(ch);
    static const char* const kFixed[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* d : kFixed)
        if (base == d) return true;
    if (base.size() >= 4 && (base.starts_with("COM") || base.starts_with("LPT"))) {
        std::string_view digit = std::string_view(base).substr(3);
        if (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') return true;
        if (digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3") return true;  // ¹ ² ³
    }
    return false;
}

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

// The name as Windows compares it: one separator, ASCII case folded, no
// trailing separator (a folder "a/" and a file "a" cannot both exist).
std::string windowsKey(std::string_view name) {
    std::string key;
    key.reserve(name.size());
    for (char c : name)
        key.push_back(c == '\\' ? '/' : asciiUpper(c));
    if (!key.empty() && key.back() == '/') key.pop_back();
    return key;
}

struct Span {
    std::uint64_t begin;
    std::uint64_t end;
};

}  // namespace

std::string zipNameProblem(std::string_view name, bool utf8Flag) {
    if (name.empty()) return "empty name";
    for (std::size_t i = 0; i < name.size();) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c >= 0x80 && !utf8Flag) return "non-ASCII name without the UTF-8 flag";
        std::size_t n = utf8Length(name, i);
        if (n == 0) return "invalid UTF-8";
        if (c < 0x20 || c == 0x7F) return "control character";
        // ":" also reaches drive letters and alternate data streams.
        if (n == 1 && std::string_view("<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos)
            return "character Windows reserves";
        i += n;
    }
    if (isSeparator(name.front())) return "absolute path";
    std::string_view rest = name;
    if (isSeparator(rest.back())) rest.remove_suffix(1);  // folder entry
    for (;;) {
        std::size_t cut = rest.find_first_of("/\\");
        std::string_view segment = rest.substr(0, cut);
        if (segment.empty()) return "empty segment";
        if (segment == "." || segment == "..") return "dot segment";
        // Windows drops trailing dots and spaces, so "a." would land on "a".
        if (segment.back() == '.' || segment.back() == ' ') return "trailing dot or space";
        if (isDeviceName(segment)) return "device name";
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return {};
}

Result<std::vector<ZipEntryInfo>> listZip(std::string_view archive, const ZipLimits& limits) {
    Reader r{archive};
    if (archive.size() < kEndSize) return {{}, fail("ZIP_FORMAT", "no end record")};

    // The last end signature must be the record, its comment reaching exactly
    // to the end of the buffer: readers that scan backwards all find this one.
    std::uint64_t end = archive.size() - kEndSize;
    std::uint64_t lowest = end > 0xFFFF ? end - 0xFFFF : 0;
    for (;; --end) {
        if (r.u32(end) == kEndSig) break;
        if (end == lowest) return {{}, fail("ZIP_FORMAT", "no end record")};
    }
    if (end + kEndSize + r.u16(end + 20) != archive.size())
        return {{}, fail("ZIP_FORMAT", "end record does not reach the end of the data")};
    if (end >= 20 && r.u32(end - 20) == kZip64LocatorSig) return {{}, fail("ZIP_UNSUPPORTED", "zip64")};
    std::uint32_t disk = r.u16(end + 4), directoryDisk = r.u16(end + 6);
    std::uint32_t diskCount = r.u16(end + 8), count = r.u16(end + 10);
    std::uint64_t directorySize = r.u32(end + 12), directoryOffset = r.u32(end + 16);
    if (count == 0xFFFF || diskCount == 0xFFFF || directorySize == 0xFFFFFFFF ||
        directoryOffset == 0xFFFFFFFF)
        return {{}, fail("ZIP_UNSUPPORTED", "zip64")};
    if (disk != 0 || directoryDisk != 0 || diskCount != count)
        return {{}, fail("ZIP_UNSUPPORTED", "multiple disks")};
    if (count > limits.maxEntries) return {{}, fail("ZIP_TOO_LARGE", "too many entries")};
    if (directoryOffset + directorySize != end)
        return {{}, fail("ZIP_FORMAT", "central directory does not end at the end record")};

    std::vector<ZipEntryInfo> entries;
    entries.reserve(count);
    std::vector<Span> spans;
    std::set<std::string> seen;
    std::uint64_t total = 0;
    std::uint64_t at = directoryOffset;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (at + kCentralSize > end || r.u32(at) != kCentralSig)
            return {{}, fail("ZIP_FORMAT", "central directory entry")};
        std::uint32_t needed = r.u16(at + 6);
        std::uint32_t flags = r.u16(at + 8), method = r.u16(at + 10);
        std::uint32_t crc = r.u32(at + 16);
        std::uint64_t packed = r.u32(at + 20), size = r.u32(at + 24);
        std::uint32_t nameLen = r.u16(at + 28), extraLen = r.u16(at + 30), commentLen = r.u16(at + 32);
        std::uint32_t startDisk = r.u16(at + 34);
        std::uint32_t external = r.u32(at + 38);
        std::uint64_t local = r.u32(at + 42);
        std::uint64_t next = at + kCentralSize + nameLen + extraLen + commentLen;
        if (next > end) return {{}, fail("ZIP_FORMAT", "central directory entry")};
        std::string_view name = archive.substr(at + kCentralSize, nameLen);
        std::string_view extra = archive.substr(at + kCentralSize + nameLen, extraLen);
        at = next;

        if (packed == 0xFFFFFFFF || size == 0xFFFFFFFF || local == 0xFFFFFFFF || startDisk == 0xFFFF)
            return {{}, fail("ZIP_UNSUPPORTED", "zip64")};
        if (Error e = checkExtra(extra)) return {{}, e};
        if ((needed & 0xFF) > 20) return {{}, fail("ZIP_UNSUPPORTED", "version needed to extract")};
        if (startDisk != 0) return {{}, fail("ZIP_UNSUPPORTED", "multiple disks")};
        if (flags & kEncryptionFlags) return {{}, fail("ZIP_UNSUPPORTED", "encryption")};
        if (flags & kDescriptorFlag) return {{}, fail("ZIP_UNSUPPORTED", "data descriptor")};
        if (flags & ~kAllowedFlags) return {{}, fail("ZIP_UNSUPPORTED", "flags")};
        if (method != 0 && method != 8) return {{}, fail("ZIP_UNSUPPORTED", "compression method")};
        if (method == 0 && packed != size) return {{}, fail("ZIP_FORMAT", "stored sizes differ")};

        std::string problem = zipNameProblem(name, (flags & kUtf8Flag) != 0);
        if (!problem.empty()) return {{}, fail("ZIP_UNSAFE_NAME", problem)};
        // The Unix file type sits in the upper half of the external attributes.
        // Checked whatever host made the entry, as the updater script does.
        if (((external >> 16) & 0xF000) == 0xA000) return {{}, fail("ZIP_LINK", "symbolic link entry")};
        bool folder = isSeparator(name.back());
        if (folder && (size != 0 || packed != 0 || crc != 0))
            return {{}, fail("ZIP_FORMAT", "folder entry with data")};
        if (!seen.insert(windowsKey(name)).second) return {{}, fail("ZIP_UNSAFE_NAME", "duplicate name")};

        if (size > limits.maxEntryBytes) return {{}, fail("ZIP_TOO_LARGE", "entry")};
        total += size;
        if (total > limits.maxTotalBytes) return {{}, fail("ZIP_TOO_LARGE", "total")};

        // The local header must repeat what the directory says.
        if (local + kLocalSize > directoryOffset || r.u32(local) != kLocalSig)
            return {{}, fail("ZIP_FORMAT", "local header")};
        std::uint32_t localNameLen = r.u16(local + 26), localExtraLen = r.u16(local + 28);
        if (r.u16(local + 6) != flags || r.u16(local + 8) != method || r.u32(local + 14) != crc ||
            r.u32(local + 18) != packed || r.u32(local + 22) != size)
            return {{}, fail("ZIP_FORMAT", "local header differs from the central directory")};
        std::uint64_t data = local + kLocalSize + localNameLen + localExtraLen;
        if (data + packed > directoryOffset) return {{}, fail("ZIP_FORMAT", "entry runs into the directory")};
        if (archive.substr(local + kLocalSize, localNameLen) != name)
            return {{}, fail("ZIP_FORMAT", "local name differs from the central directory")};
        if (Error e = checkExtra(archive.substr(local + kLocalSize + localNameLen, localExtraLen)))
            return {{}, e};

        spans.push_back({local, data + packed});
        ZipEntryInfo info;
        info.name = std::string(name);
        info.folder = folder;
        info.method = static_cast<std::uint16_t>(method);
        info.crc = crc;
        info.compressedSize = packed;
        info.size = size;
        info.dataOffset = data;
        entries.push_back(std::move(info));
    }
    if (at != end) return {{}, fail("ZIP_FORMAT", "central directory size")};

    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    for (std::size_t i = 1; i < spans.size(); ++i)
        if (spans[i].begin < spans[i - 1].end) return {{}, fail("ZIP_FORMAT", "overlapping entries")};
    return {std::move(entries), {}};
}

Result<std::string> readZipEntry(std::string_view archive, const ZipEntryInfo& entry) {
    Reader r{archive};
    if (!r.fits(entry.dataOffset, entry.compressedSize))
        return {{}, fail("ZIP_FORMAT", "entry outside the data")};
    std::string_view in = archive.substr(entry.dataOffset, entry.compressedSize);
    std::string out;
    if (entry.method == 0) {
        if (entry.compressedSize != entry.size) return {{}, fail("ZIP_FORMAT", "stored sizes differ")};
        out = std::string(in);
    } else if (entry.method == 8) {
        // Both sizes are below 4 GiB (no ZIP64), so they fit zlib's counters;
        // one spare byte of output shows an entry that inflates past its size.
        out.resize(entry.size + 1);
        z_stream z{};
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return {{}, fail("ZIP_FORMAT", "inflate")};
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        int rc = inflate(&z, Z_FINISH);
        std::uint64_t produced = z.total_out;
        std::uint64_t left = z.avail_in;
        inflateEnd(&z);
        if (produced > entry.size) return {{}, fail("ZIP_TOO_LARGE", "entry inflates past its size")};
        if (rc != Z_STREAM_END) return {{}, fail("ZIP_FORMAT", "damaged deflate data")};
        if (left != 0 || produced != entry.size)
            return {{}, fail("ZIP_FORMAT", "deflate data does not match sizes")};
        out.resize(entry.size);
    } else {
        return {{}, fail("ZIP_UNSUPPORTED", "compression method")};
    }
    std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size())));
    if (crc != entry.crc) return {{}, fail("ZIP_FORMAT", "checksum")};
    return {std::move(out), {}};
}

Result<std::vector<ZipEntry>> readZip(std::string_view archive, const ZipLimits& limits) {
    Result<std::vector<ZipEntryInfo>> list = listZip(archive, limits);
    if (list.err) return {{}, list.err};
    std::vector<ZipEntry> entries;
    entries.reserve(list.value.size());
    for (const ZipEntryInfo& info : list.value) {
        ZipEntry entry{info.name, info.folder, {}};
        if (!info.folder) {
            Result<std::string> data = readZipEntry(archive, info);
            if (data.err) return {{}, data.err};
            entry.data = std::move(data.value);
        }
        entries.push_back(std::move(entry));
    }
    return {std::move(entries), {}};
}

}  // namespace kestrive
