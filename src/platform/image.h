// Picture decoding for the help pictures: PNG or JPEG bytes to the pixel rows
// of a 24-bit top-down device-independent bitmap, sampled to a fixed size.
// Decoding is the system's (image_win.cpp); the sampling here is portable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace kestrive {

// The standard 40-byte bitmap information header, top-down 24-bit.
struct bitmapHeader {
    std::uint32_t Size = 40;
    std::int32_t Width = 0;
    std::int32_t Height = 0;  // negative: rows top-down
    std::uint16_t Planes = 1;
    std::uint16_t Bits = 24;
    std::uint32_t Compression = 0;
    std::uint32_t ImageSize = 0;
    std::int32_t X = 0;
    std::int32_t Y = 0;
    std::uint32_t Used = 0;
    std::uint32_t Important = 0;
};
static_assert(sizeof(bitmapHeader) == 40);

// Bytes per row: 3w rounded up to a multiple of 4.
std::size_t dibStride(int width);
bitmapHeader dibHeader(int width, int height);

// Target size in pixels of a base size: trunc(v × scale + 0.5).
int scaledPixels(int base, double scale);

// The pictures are ours and far below these; the caps keep a damaged or
// hostile file from asking the decoder for gigabytes.
inline constexpr std::uint32_t kMaxSourceSide = 8192;
inline constexpr long long kMaxSourcePixels = 16LL * 1024 * 1024;
inline constexpr std::size_t kMaxEncodedBytes = 64u * 1024 * 1024;

enum class PictureFormat { unknown, png, jpeg };
struct PictureInfo {
    PictureFormat format = PictureFormat::unknown;
    std::uint32_t width = 0, height = 0;  // 0 when the header is missing or cut short
};
// The container by its signature (only these two are ever decoded) and the
// size its header declares: PNG's IHDR, JPEG's frame header. Read before any
// decoder sees the bytes, so that the caps hold before it allocates.
PictureInfo pictureInfo(std::string_view data);
// Whether a source of that size may be decoded (the caps above).
bool withinSourceCaps(std::uint32_t width, std::uint32_t height);
// What can be known of a picture before any decoder runs, in the order the
// decoder checks it: the target size ("SUPPORT_IMAGE_SIZE"), the encoded size
// and the source's declared size ("IMAGE_TOO_LARGE"), the container and its
// header ("IMAGE_DECODE: <reason>"). Gives the declared size.
Result<PictureInfo> checkPicture(std::string_view data, int width, int height);

// Decoded pixels, read one row at a time: 8-bit blue, green, red and straight
// alpha per pixel. `row` gives null when the row cannot be read.
struct PixelRows {
    int width = 0;
    int height = 0;
    std::function<const std::uint8_t*(int y)> row;
};

// Samples the source (nearest neighbour) to width × height, blue-green-red,
// alpha premultiplied then dropped, rows padded with zeros. Reads only the
// source rows it samples. Errors: "SUPPORT_IMAGE_SIZE" (target outside
// 1..4096), "IMAGE_TOO_LARGE" (source beyond the caps), "IMAGE_DECODE: <reason>".
Result<std::vector<std::uint8_t>> sampleDIB(const PixelRows& source, int width, int height);

#ifdef _WIN32
// Decodes PNG or JPEG with the system's imaging component and samples it as
// sampleDIB does. Needs COM on the calling thread. checkPicture runs first, so
// no decoder sees bytes it refuses. Errors: those of sampleDIB.
Result<std::vector<std::uint8_t>> imageDIB(std::string_view data, int width, int height);
#endif

// Writes a picture to folder/name for a viewer to open: the folder is made
// through checkedDirectory, the file created owner-only or, when a plain file
// is already there, overwritten; anything else at the name is refused
// ("CONFIG_NOT_REGULAR"). Gives the file's path.
Result<std::string> savePictureCopy(const std::string& folder, std::string_view name, std::string_view bytes);

// The two pictures compiled into the program.
std::string_view apiExamplePng();
std::string_view supportJpeg();

}  // namespace kestrive
