/*
 * Checks the Windows picture decoder imageDIB against PNG and JPEG bytes that stb_image_write
 * builds in memory, and against the program's own pictures. A fixture brings COM up on the test
 * thread before each test and takes it down after. Each result is either rows of blue-green-red
 * bytes, each row padded to a multiple of four bytes, or an error with an empty value.
 */
#include <gtest/gtest.h>

#include <objbase.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

#include "platform/image.h"
#include "support/png_header.h"

namespace kestrive {
namespace {

// The decoder needs COM on the thread; the window thread has it in the program.
class ImageWin : public ::testing::Test {
  protected:
    // COM stays initialized for the whole test, and the CoUninitialize in TearDown pairs with this
    // call.
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
    void TearDown() override { ::CoUninitialize(); }
};

// This is the sink for stb's writer: ctx is the std::string that the encoded bytes are appended
// to, chunk by chunk.
void append(void* ctx, void* data, int size) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// Encodes w by h four-channel pixels as PNG, with rows w * 4 bytes apart. A failed write is
// recorded, but whatever was written is still returned.
std::string png(int w, int h, const std::vector<std::uint8_t>& rgba) {
    std::string out;
    EXPECT_TRUE(stbi_write_png_to_func(append, &out, w, h, 4, rgba.data(), w * 4));
    return out;
}

// Three channels at stb's highest quality, 100, so the decoded colours stay close to the input.
std::string jpeg(int w, int h, const std::vector<std::uint8_t>& rgb) {
    std::string out;
    EXPECT_TRUE(stbi_write_jpg_to_func(append, &out, w, h, 3, rgb.data(), 100));
    return out;
}

TEST_F(ImageWin, PngPixelsExact) {
    // Half and fully transparent pixels: colour premultiplied, alpha dropped.
    const std::vector<std::uint8_t> rgba = {
        10, 20, 30, 255, 40, 50, 60, 255, 200, 100, 50,  128,  //
        70, 80, 90, 255, 1,  2,  3,  255, 250, 250, 250, 0,
    };
    // Three columns widen to five. The expected rows repeat source columns 0 and 1 and keep column
    // 2 once, and each 15-byte row is padded to 16.
    auto r = imageDIB(png(3, 2, rgba), 5, 2);
    ASSERT_FALSE(r.err) << r.err.text();
    const std::vector<std::uint8_t> expected = {
        30, 20, 10, 30, 20, 10, 60, 50, 40, 60, 50, 40, 25, 50, 100, 0,  //
        90, 80, 70, 90, 80, 70, 3,  2,  1,  3,  2,  1,  0,  0,  0,   0,
    };
    // The half-transparent pixel (200,100,50,128) premultiplies to about 100,50,25 and is stored
    // as 25,50,100. Alpha 0 gives black.
    EXPECT_EQ(r.value, expected);
}

TEST_F(ImageWin, JpegDecodes) {
    std::vector<std::uint8_t> rgb;
    for (int i = 0; i < 16 * 16; ++i)
        rgb.insert(rgb.end(), {200, 40, 90});
    auto r = imageDIB(jpeg(16, 16, rgb), 3, 3);
    ASSERT_FALSE(r.err) << r.err.text();
    // Three pixels of 3 bytes make 9, padded to 12 per row, and 3 rows give 36.
    ASSERT_EQ(r.value.size(), 36u);
    // Lossy, so near the colour; blue-green-red order.
    EXPECT_NEAR(r.value[0], 90, 4);
    EXPECT_NEAR(r.value[1], 40, 4);
    EXPECT_NEAR(r.value[2], 200, 4);
}

TEST_F(ImageWin, RefusedBeforeOrByTheDecoder) {
    const std::string good = png(2, 2, std::vector<std::uint8_t>(16, 200));
    const std::string gif = "GIF89a\x01\x00\x01\x00";
    struct Case {
        std::string name, data;
        int w, h;
        const char* error;  // exact text, or a code the text holds when it ends with ':'
    } cases[] = {
        {"target too small", good, 0, 1, "SUPPORT_IMAGE_SIZE"},
        {"target too large", "not a picture", 4097, 1, "SUPPORT_IMAGE_SIZE"},
        {"empty", "", 4, 4, "IMAGE_DECODE: not a PNG or JPEG picture"},
        {"other container", gif, 4, 4, "IMAGE_DECODE: not a PNG or JPEG picture"},
        {"png without header", std::string("\x89PNG\r\n\x1a\n", 8), 4, 4, "IMAGE_DECODE: no picture header"},
        {"png beyond the caps", test::pngHeaderOnly(8193, 10), 4, 4, "IMAGE_TOO_LARGE"},
        {"png beyond the pixel cap", test::pngHeaderOnly(5000, 5000), 4, 4, "IMAGE_TOO_LARGE"},
        {"png header alone", test::pngHeaderOnly(4000, 4000), 4, 4, "IMAGE_DECODE:"},
        {"png cut in half", good.substr(0, good.size() / 2), 4, 4, "IMAGE_DECODE:"},
        {"jpeg without frame", "\xff\xd8\xff\xe0garbage", 4, 4, "IMAGE_DECODE: no picture header"},
        {"jpeg header alone",
         std::string("\xff\xd8\xff\xc0\x00\x0b\x08\x00\x10\x00\x10\x01\x01\x11\x00\xff\xd9", 17), 4, 4,
         "IMAGE_DECODE:"},
    };
    for (const auto& c : cases) {
        auto r = imageDIB(c.data, c.w, c.h);
        const std::string want = c.error;
        // The ':' is stripped before has(), so "IMAGE_DECODE:" accepts any decode error text.
        if (want.back() == ':')
            EXPECT_TRUE(r.err.has(want.substr(0, want.size() - 1))) << c.name << ": " << r.err.text();
        else
            EXPECT_TRUE(r.err.is(want)) << c.name << ": " << r.err.text();
        EXPECT_TRUE(r.value.empty()) << c.name;
    }
}

// The program's own pictures at their shown sizes.
TEST_F(ImageWin, ProgramPictures) {
    auto preview = imageDIB(apiExamplePng(), 600, 325);
    ASSERT_FALSE(preview.err) << preview.err.text();
    // 600 pixels of 3 bytes make 1800, already a multiple of four, so these rows carry no padding.
    EXPECT_EQ(preview.value.size(), 1800u * 325u);
    auto support = imageDIB(supportJpeg(), 298, 380);
    ASSERT_FALSE(support.err) << support.err.text();
    // 298 * 3 = 894 bytes, padded to 896. That is the stride the loop below indexes by.
    EXPECT_EQ(support.value.size(), 896u * 380u);
    // Not blank: a QR code has dark and light modules (padding left out).
    std::uint8_t darkest = 255, lightest = 0;
    // Only the first 894 bytes of each row are read, so the zeroed padding cannot count as dark.
    for (std::size_t row = 0; row < 380; ++row)
        for (std::size_t k = 0; k < 298 * 3; ++k) {
            darkest = std::min(darkest, support.value[row * 896 + k]);
            lightest = std::max(lightest, support.value[row * 896 + k]);
        }
    EXPECT_LT(darkest, 64);
    EXPECT_GT(lightest, 192);
}

}  // namespace
}  // namespace kestrive
