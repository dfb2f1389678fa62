// The checks in front of the system's picture decoder and the pixel sampling
// behind it, on arbitrary bytes. The first four bytes pick the target size and
// the source size; the rest is read as the header a decoder would be given
// and, row by row, as the decoded pixels.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const int w = 1 + data[0] % 64, h = 1 + data[1] % 64;
    const int sourceWidth = data[2] % 80, sourceHeight = data[3] % 80;
    std::string_view bytes(reinterpret_cast<const char*>(data + 4), size - 4);

    const kestrive::PictureInfo info = kestrive::pictureInfo(bytes);
    if (info.format == kestrive::PictureFormat::unknown && (info.width || info.height)) __builtin_trap();

    // Rows past the end of the input are unreadable, as a decoder's would be.
    const std::size_t rowBytes = static_cast<std::size_t>(sourceWidth) * 4;
    kestrive::PixelRows rows{sourceWidth, sourceHeight, [&](int y) -> const std::uint8_t* {
                                 if (y < 0 || y >= sourceHeight) __builtin_trap();
                                 const std::size_t at = static_cast<std::size_t>(y) * rowBytes;
                                 return at + rowBytes <= bytes.size()
                                            ? reinterpret_cast<const std::uint8_t*>(bytes.data() + at)
                                            : nullptr;
                             }};
    auto r = kestrive::sampleDIB(rows, w, h);
    if (r.err) {
        if (!r.value.empty()) __builtin_trap();
        return 0;
    }
    if (r.value.size() != kestrive::dibStride(w) * static_cast<std::size_t>(h)) __builtin_trap();
    // Padding bytes at the end of each row stay zero.
    for (int i = 0; i < h; ++i)
        for (std::size_t k = static_cast<std::size_t>(w) * 3; k < kestrive::dibStride(w); ++k)
            if (r.value[static_cast<std::size_t>(i) * kestrive::dibStride(w) + k] != 0) __builtin_trap();
    return 0;
}
