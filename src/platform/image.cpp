/*
 * Reads the size a PNG or JPEG declares in its header bytes and checks it against the caps before
 * any decoder runs. It also samples decoded pixel rows into a padded 24-bit top-down bitmap and
 * saves picture bytes to a folder. checkPicture runs targetWithin, the encoded-size cap,
 * pictureInfo and withinSourceCaps in that order. sampleDIB repeats the target and source checks
 * itself, since it takes rows from any source. dibStride gives the row size that both dibHeader
 * and sampleDIB use.
 */
#include "platform/image.h"

#include "platform/files.h"
#include "platform/paths.h"

#include <string>

namespace kestrive {

namespace {

// Reads `bytes` bytes starting at `at` as an unsigned big-endian number, and the caller checks the
// bounds. For example, bytes 0x01 0x02 give 258.
std::uint32_t bigEndian(std::string_view d, std::size_t at, std::size_t bytes) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < bytes; ++k)
        v = v << 8 | static_cast<unsigned char>(d[at + k]);
    return v;
}

// The frame header's size; zeros when no frame header comes before the scan.
void jpegFrameSize(std::string_view d, PictureInfo& info) {
    const std::size_t n = d.size();
    // Starts after the two-byte start-of-image marker that pictureInfo has matched, and walks
    // segments as long as each begins with 0xFF.
    std::size_t i = 2;
    while (i < n && static_cast<unsigned char>(d[i]) == 0xFF) {
        while (i < n && static_cast<unsigned char>(d[i]) == 0xFF)  // fill bytes
            ++i;
        if (i >= n) return;
        const unsigned marker = static_cast<unsigned char>(d[i++]);
        if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;  // no length
        // End of image or start of scan ends the search with the size left at zero; so does a
        // length field cut off by the end of the data.
        if (marker == 0xD9 || marker == 0xDA || i + 2 > n) return;
        const std::size_t length = bigEndian(d, i, 2);
        // Every marker from C0 to CF except C4, C8 and CC is taken as a frame header.
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            // After the marker come two length bytes, one precision byte, then height and width at
            // two bytes each, so seven bytes from i must exist.
            if (length < 8 || i + 7 > n) return;
            info.height = bigEndian(d, i + 3, 2);
            info.width = bigEndian(d, i + 5, 2);
            return;
        }
        if (length < 2) return;
        // The length counts its own two bytes, so adding it lands on the next marker; a length
        // under 2 would not move past the segment.
        i += length;
    }
}

bool targetWithin(int width, int height) {
    return width >= 1 && height >= 1 && width <= 4096 && height <= 4096;
}

}  // namespace

PictureInfo pictureInfo(std::string_view data) {
    PictureInfo info;
    // A substr of shorter data gives a shorter view, so short input fails the comparison and stays
    // unknown.
    if (data.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) {
        info.format = PictureFormat::png;
        // IHDR is always the first chunk.
        if (data.size() >= 24 && data.substr(12, 4) == "IHDR") {
            // Width and height follow the 8-byte signature, the 4-byte chunk length and the 4-byte
            // type.
            info.width = bigEndian(data, 16, 4);
            info.height = bigEndian(data, 20, 4);
        }
    } else if (data.substr(0, 3) == std::string_view("\xff\xd8\xff", 3)) {
        info.format = PictureFormat::jpeg;
        jpegFrameSize(data, info);
    }
    return info;
}

bool withinSourceCaps(std::uint32_t width, std::uint32_t height) {
    return width >= 1 && height >= 1 && width <= kMaxSourceSide && height <= kMaxSourceSide &&
           static_cast<long long>(width) * height <= kMaxSourcePixels;
}

Result<PictureInfo> checkPicture(std::string_view data, int width, int height) {
    if (!targetWithin(width, height)) return {{}, Error::code("SUPPORT_IMAGE_SIZE")};
    if (data.size() > kMaxEncodedBytes) return {{}, Error::code("IMAGE_TOO_LARGE")};
    const PictureInfo info = pictureInfo(data);
    if (info.format == PictureFormat::unknown)
        return {{}, Error::wrap("IMAGE_DECODE", Error::code("not a PNG or JPEG picture"))};
    if (info.width == 0 || info.height == 0)
        return {{}, Error::wrap("IMAGE_DECODE", Error::code("no picture header"))};
    if (!withinSourceCaps(info.width, info.height)) return {{}, Error::code("IMAGE_TOO_LARGE")};
    return {info, {}};
}

std::size_t dibStride(int width) {
    // With width 5, 15 + 3 = 18 is masked down to 16.
    return (static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3};
}

bitmapHeader dibHeader(int width, int height) {
    bitmapHeader h;
    h.Width = width;
    h.Height = -height;
    h.ImageSize = static_cast<std::uint32_t>(dibStride(width) * static_cast<std::size_t>(height));
    return h;
}

int scaledPixels(int base, double scale) {
    // 37 × 1.5 + 0.5 = 56.0 gives 56, while 100 × 1.25 + 0.5 = 125.5 truncates to 125.
    return static_cast<int>(base * scale + 0.5);
}

Result<std::vector<std::uint8_t>> sampleDIB(const PixelRows& source, int width, int height) {
    if (!targetWithin(width, height)) return {{}, Error::code("SUPPORT_IMAGE_SIZE")};
    if (source.width < 1 || source.height < 1 ||
        !withinSourceCaps(static_cast<std::uint32_t>(source.width),
                          static_cast<std::uint32_t>(source.height)))
        return {{}, Error::code("IMAGE_TOO_LARGE")};

    const std::size_t stride = dibStride(width);
    // The buffer is zero-filled, so the padding past 3 × width in each row stays zero.
    std::vector<std::uint8_t> out(stride * static_cast<std::size_t>(height), 0);
    const auto w = static_cast<long long>(width), h = static_cast<long long>(height);
    const std::uint8_t* src = nullptr;
    // -1 matches no row, so the first output row always fetches.
    long long fetched = -1;
    for (long long i = 0; i < h; ++i) {
        // Nearest row by integer division: a 3-row source sampled to 6 rows uses rows 0, 0, 1, 1,
        // 2, 2.
        const long long sy = source.height * i / h;
        // Enlarging repeats source rows: read each only once.
        if (sy != fetched) {
            src = source.row ? source.row(static_cast<int>(sy)) : nullptr;
            // A missing row function and a null row both end the sampling with a decode error.
            if (!src) return {{}, Error::wrap("IMAGE_DECODE", Error::code("unreadable pixel row"))};
            fetched = sy;
        }
        std::uint8_t* row = out.data() + static_cast<std::size_t>(i) * stride;
        for (long long j = 0; j < w; ++j) {
            // The source column uses the same integer scaling, at four bytes per source pixel.
            const std::uint8_t* px = src + static_cast<std::size_t>(j * source.width / w) * 4;
            // 8-bit v widens to v × 0x101 so that 0xff stays full scale; colour
            // premultiplied by alpha in 16 bits, then its upper byte.
            const std::uint32_t a = px[3] * 0x101u;
            auto level = [&](int c) {
                // The largest product, 65535 × 65535, fits in 32 bits. Colour 200 with alpha 128
                // gives 51400 × 32896 / 65535 = 25800, whose upper byte is 100.
                return static_cast<std::uint8_t>((px[c] * 0x101u * a / 0xffffu) >> 8);
            };
            std::uint8_t* p = row + static_cast<std::size_t>(j) * 3;
            p[0] = level(0);
            p[1] = level(1);
            p[2] = level(2);
        }
    }
    return {std::move(out), {}};
}

Result<std::string> savePictureCopy(const std::string& folder, std::string_view name,
                                    std::string_view bytes) {
    // The folder is checked or made first, and its error stops the save.
    if (Error err = checkedDirectory(folder)) return {{}, err};
    std::string path = joinPath(folder, name);
    EntryInfo entry = inspectEntry(path);
    if (entry.err) return {{}, entry.err};
    Error err;
    // Only a missing entry is created; an existing plain file is overwritten and any other kind is
    // refused.
    if (entry.kind == EntryKind::missing) {
        err = createPrivate(path, bytes);
        // Made by someone else meanwhile: overwrite it like an earlier copy.
        if (isExistsError(err) && inspectEntry(path).kind == EntryKind::file)
            err = overwriteFile(path, bytes);
    } else if (entry.kind == EntryKind::file) {
        err = overwriteFile(path, bytes);
    } else {
        err = Error::code("CONFIG_NOT_REGULAR");
    }
    if (err) return {{}, err};
    return {std::move(path), {}};
}

}  // namespace kestrive
