#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "kestrive/settings.h"
#include "platform/files.h"
#include "platform/image.h"
#include "support/png_header.h"
#include "support/tempdir.h"

namespace kestrive {
namespace {

std::uint32_t be32(std::string_view s, std::size_t at) {
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

TEST(Image, StrideAndHeader) {
    struct Case {
        int width;
        std::size_t stride;
    } cases[] = {{1, 4}, {2, 8}, {3, 12}, {4, 12}, {5, 16}, {298, 896}, {600, 1800}, {4096, 12288}};
    for (const auto& c : cases)
        EXPECT_EQ(dibStride(c.width), c.stride) << c.width;

    const bitmapHeader h = dibHeader(298, 380);
    EXPECT_EQ(h.Size, 40u);
    EXPECT_EQ(h.Width, 298);
    EXPECT_EQ(h.Height, -380);
    EXPECT_EQ(h.Planes, 1);
    EXPECT_EQ(h.Bits, 24);
    EXPECT_EQ(h.Compression, 0u);
    EXPECT_EQ(h.ImageSize, 896u * 380u);

    EXPECT_EQ(scaledPixels(600, 1.0), 600);
    EXPECT_EQ(scaledPixels(298, 1.5), 447);
    EXPECT_EQ(scaledPixels(325, 1.4111111), 459);  // 458.61 rounds up
}

// Straight-alpha BGRA rows handed to sampleDIB, counting the rows it reads.
struct Pixels {
    int width = 0, height = 0;
    std::vector<std::uint8_t> bgra;
    std::vector<int> reads;
    PixelRows rows() {
        return {width, height, [this](int y) -> const std::uint8_t* {
                    reads.push_back(y);
                    return bgra.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4;
                }};
    }
};

TEST(Image, SampleSizesChecked) {
    Pixels one{1, 1, {1, 2, 3, 255}, {}};
    struct Case {
        int w, h;
    } bad[] = {{0, 1}, {1, 0}, {-5, 10}, {4097, 1}, {1, 4097}};
    for (const auto& c : bad)
        EXPECT_TRUE(sampleDIB(one.rows(), c.w, c.h).err.is("SUPPORT_IMAGE_SIZE")) << c.w << "x" << c.h;
    auto edge = sampleDIB(one.rows(), 4096, 1);
    ASSERT_FALSE(edge.err) << edge.err.text();
    EXPECT_EQ(edge.value.size(), 12288u);

    // Source sizes beyond the caps are refused before any row is read.
    struct Source {
        int w, h;
    } large[] = {{0, 5}, {8193, 1}, {1, 8193}, {5000, 5000}};
    for (const auto& c : large) {
        Pixels p{c.w, c.h, {}, {}};
        EXPECT_TRUE(sampleDIB(p.rows(), 4, 4).err.is("IMAGE_TOO_LARGE")) << c.w << "x" << c.h;
        EXPECT_TRUE(p.reads.empty());
    }
    EXPECT_TRUE(withinSourceCaps(8192, 2048));
    EXPECT_FALSE(withinSourceCaps(8192, 2049));

    PixelRows broken{2, 2, [](int) -> const std::uint8_t* { return nullptr; }};
    auto r = sampleDIB(broken, 2, 2);
    EXPECT_TRUE(r.err.is("IMAGE_DECODE: unreadable pixel row")) << r.err.text();
    EXPECT_TRUE(r.value.empty());
}

TEST(Image, NearestNeighbourBgrPremultiplied) {
    // 3 × 2 source; the last pixel of the first row is half transparent, the
    // last of the second row fully transparent. Rows are blue, green, red, alpha.
    Pixels src{3,
               2,
               {
                   30, 20, 10, 255, 60, 50, 40, 255, 50,  100, 200, 128,  //
                   90, 80, 70, 255, 3,  2,  1,  255, 250, 250, 250, 0,
               },
               {}};

    // 5 × 2: columns 0,0,1,1,2 (j × 3 ÷ 5), stride 16 with one padding byte.
    auto r = sampleDIB(src.rows(), 5, 2);
    ASSERT_FALSE(r.err) << r.err.text();
    const std::vector<std::uint8_t> expected = {
        30, 20, 10, 30, 20, 10, 60, 50, 40, 60, 50, 40, 25, 50, 100, 0,  //
        90, 80, 70, 90, 80, 70, 3,  2,  1,  3,  2,  1,  0,  0,  0,   0,
    };
    EXPECT_EQ(r.value, expected);

    // 1 × 4: rows 0,0,1,1 (2 × i ÷ 4), column 0; stride 4. Each source row is
    // read once although it is used twice.
    src.reads.clear();
    auto tall = sampleDIB(src.rows(), 1, 4);
    ASSERT_FALSE(tall.err) << tall.err.text();
    const std::vector<std::uint8_t> expectedTall = {30, 20, 10, 0, 30, 20, 10, 0,
                                                    90, 80, 70, 0, 90, 80, 70, 0};
    EXPECT_EQ(tall.value, expectedTall);
    EXPECT_EQ(src.reads, (std::vector<int>{0, 1}));

    // Shrinking reads only the rows it samples: 1 of 2.
    src.reads.clear();
    ASSERT_FALSE(sampleDIB(src.rows(), 3, 1).err);
    EXPECT_EQ(src.reads, (std::vector<int>{0}));
}

TEST(Image, PictureInfoFromHeaders) {
    const std::string soi("\xff\xd8", 2);
    const std::string app0 = std::string("\xff\xe0\x00\x06", 4) + "JFIF";
    const std::string sof0("\xff\xc0\x00\x0b\x08\x04\x6b\x03\x78\x01\x01\x11\x00", 13);  // 888 × 1131
    const std::string sof2("\xff\xc2\x00\x0b\x08\x00\x10\x00\x20\x01\x01\x11\x00", 13);  // 32 × 16
    const std::string dht("\xff\xc4\x00\x03\x00", 5);
    const std::string sos("\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00", 10);
    struct Case {
        std::string name, data;
        PictureFormat format;
        std::uint32_t w, h;
    } cases[] = {
        {"png", test::pngHeaderOnly(1669, 904), PictureFormat::png, 1669, 904},
        {"png, huge", test::pngHeaderOnly(0x7fffffff, 3), PictureFormat::png, 0x7fffffff, 3},
        {"png cut short", test::pngHeaderOnly(10, 10).substr(0, 20), PictureFormat::png, 0, 0},
        {"jpeg", soi + app0 + dht + sof0 + sos, PictureFormat::jpeg, 888, 1131},
        {"jpeg, fill bytes", soi + "\xff\xff" + app0 + sof2, PictureFormat::jpeg, 32, 16},
        {"jpeg, scan before frame", soi + app0 + sos + sof0, PictureFormat::jpeg, 0, 0},
        {"jpeg, frame cut short", soi + sof0.substr(0, 8), PictureFormat::jpeg, 0, 0},
        {"jpeg, zero length", soi + std::string("\xff\xe0\x00\x00", 4) + sof0, PictureFormat::jpeg, 0, 0},
        {"jpeg, stray byte", soi + app0 + "x" + sof0, PictureFormat::jpeg, 0, 0},
        {"empty", "", PictureFormat::unknown, 0, 0},
        {"gif", "GIF89a", PictureFormat::unknown, 0, 0},
        {"start of image alone", soi, PictureFormat::unknown, 0, 0},
    };
    for (const auto& c : cases) {
        const PictureInfo info = pictureInfo(c.data);
        EXPECT_EQ(info.format, c.format) << c.name;
        EXPECT_EQ(info.width, c.w) << c.name;
        EXPECT_EQ(info.height, c.h) << c.name;
    }
}

// What start-up checks of a picture whose decoding waits until it is shown:
// the same refusals, in the same order, as the decoder's own first steps.
TEST(Image, CheckedWithoutDecoding) {
    const std::string header = test::pngHeaderOnly(1669, 904);
    struct Case {
        std::string name, data;
        int w, h;
        const char* error;
    } cases[] = {
        {"target too small", header, 0, 1, "SUPPORT_IMAGE_SIZE"},
        {"target before the container", "GIF89a", 4097, 1, "SUPPORT_IMAGE_SIZE"},
        {"other container", "GIF89a", 4, 4, "IMAGE_DECODE: not a PNG or JPEG picture"},
        {"no header", std::string("\x89PNG\r\n\x1a\n", 8), 4, 4, "IMAGE_DECODE: no picture header"},
        {"beyond the caps", test::pngHeaderOnly(8193, 10), 4, 4, "IMAGE_TOO_LARGE"},
        {"declared size", header, 600, 325, ""},
    };
    for (const auto& c : cases) {
        auto r = checkPicture(c.data, c.w, c.h);
        EXPECT_EQ(r.err.text(), c.error) << c.name;
        if (!r.err) {
            EXPECT_EQ(r.value.width, 1669u) << c.name;
            EXPECT_EQ(r.value.height, 904u) << c.name;
        }
    }
    EXPECT_TRUE(checkPicture(std::string(kMaxEncodedBytes + 1, '\0'), 4, 4).err.is("IMAGE_TOO_LARGE"));
    EXPECT_FALSE(checkPicture(apiExamplePng(), 600, 325).err);
    EXPECT_FALSE(checkPicture(supportJpeg(), 298, 380).err);
}

// The committed pictures: their formats, sizes, and the support code matching
// the compiled-in WeChat ID (the generator writes it as the JPEG comment).
TEST(Image, ProgramPictures) {
    const std::string_view example = apiExamplePng();
    ASSERT_GT(example.size(), 33u);
    ASSERT_EQ(example.substr(12, 4), "IHDR");
    EXPECT_EQ(be32(example, 16), 1669u);
    EXPECT_EQ(be32(example, 20), 904u);
    EXPECT_EQ(example[24], 8);  // bit depth
    EXPECT_EQ(example[25], 2);  // RGB
    const PictureInfo exampleInfo = pictureInfo(example);
    EXPECT_EQ(exampleInfo.format, PictureFormat::png);
    EXPECT_EQ(exampleInfo.width, 1669u);

    const std::string_view support = supportJpeg();
    std::string comment;
    bool baseline = false;
    int width = 0, height = 0, components = 0;
    for (std::size_t i = 2; i + 4 <= support.size() && static_cast<unsigned char>(support[i]) == 0xff;) {
        const auto marker = static_cast<unsigned char>(support[i + 1]);
        const std::size_t len = static_cast<std::size_t>(static_cast<unsigned char>(support[i + 2])) << 8 |
                                static_cast<unsigned char>(support[i + 3]);
        const std::string_view body = support.substr(i + 4, len - 2);
        if (marker == 0xfe) comment = std::string(body);
        if (marker == 0xc0) {
            baseline = true;
            height = static_cast<unsigned char>(body[1]) << 8 | static_cast<unsigned char>(body[2]);
            width = static_cast<unsigned char>(body[3]) << 8 | static_cast<unsigned char>(body[4]);
            components = body[5];
        }
        if (marker == 0xda) break;
        i += 2 + len;
    }
    EXPECT_TRUE(baseline);
    EXPECT_EQ(width, 888);
    EXPECT_EQ(height, 1131);
    EXPECT_EQ(components, 3);
    EXPECT_EQ(comment, settings::kSupportWeChat)
        << "the support picture encodes another ID: run tools/pictures/make_pictures.py --wechat <ID>";
    const PictureInfo supportInfo = pictureInfo(support);
    EXPECT_EQ(supportInfo.format, PictureFormat::jpeg);
    EXPECT_EQ(supportInfo.width, 888u);
    EXPECT_EQ(supportInfo.height, 1131u);
}

TEST(Image, SavePictureCopyOverwrites) {
    test::TempDir dir;
    const std::string folder = dir.file("cache");  // made on first use
    auto first = savePictureCopy(folder, "api-example.png", "first copy, longer");
    ASSERT_FALSE(first.err) << first.err.text();
    EXPECT_EQ(test::readFile(first.value), "first copy, longer");
    auto second = savePictureCopy(folder, "api-example.png", "second");
    ASSERT_FALSE(second.err) << second.err.text();
    EXPECT_EQ(second.value, first.value);
    EXPECT_EQ(test::readFile(second.value), "second");

    // A folder where the file should be is not written through.
    ASSERT_FALSE(makeFolder(dir.file("taken.png")));
    EXPECT_TRUE(savePictureCopy(dir.path, "taken.png", "x").err.is("CONFIG_NOT_REGULAR"));
#ifndef _WIN32
    test::writeFile(dir.file("target"), "keep");
    ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("link.png").c_str()), 0);
    EXPECT_TRUE(savePictureCopy(dir.path, "link.png", "x").err);
    EXPECT_EQ(test::readFile(dir.file("target")), "keep");
#endif
}

}  // namespace
}  // namespace kestrive
