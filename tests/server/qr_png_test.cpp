/*
 * Checks the PNG writer against the format's byte layout, then lets libpng decode the same bytes
 * as an independent reader. The QR test needs just the width and height, which be32 takes from the
 * header at offsets 16 and 20.
 */
#include <gtest/gtest.h>

#include <png.h>
#include <zlib.h>

#include "server/qr_png.h"

using namespace server;

namespace {

uint32_t be32(const std::string& s, size_t at) {
    // Going through unsigned char stops a byte such as 0xff from being sign-extended to 0xffffffff
    // and spoiling the other three.
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

}  // namespace

TEST(PngGray, WritesTheUnfilteredRowsInOneIdat) {
    std::string png = png_gray({0, 255, 255, 0}, 2, 2);
    ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // IHDR: 2 x 2, depth 8, greyscale.
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(be32(png, 16), 2u);
    EXPECT_EQ(be32(png, 20), 2u);
    // The explicit length keeps the zero bytes, which would otherwise end the literal.
    EXPECT_EQ(png.substr(24, 5), std::string("\x08\x00\x00\x00\x00", 5));
    // 8 bytes of signature, 12 of chunk length, type and checksum, and 13 of IHDR data put the
    // next chunk at 33.
    size_t idat = 8 + 12 + 13;
    ASSERT_EQ(png.substr(idat + 4, 4), "IDAT");
    uint32_t len = be32(png, idat);
    std::string z = png.substr(idat + 8, len);
    unsigned char raw[16];
    uLongf raw_len = sizeof raw;
    ASSERT_EQ(uncompress(raw, &raw_len, reinterpret_cast<const Bytef*>(z.data()), z.size()), Z_OK);
    // A filter byte of 0 leads each row: 00 00 ff, then 00 ff 00.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), raw_len), std::string("\x00\x00\xff\x00\xff\x00", 6));
    EXPECT_EQ(png.substr(idat + 12 + len + 4, 4), "IEND");

    // A standard reader gets the same four pixels back.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
    image.format = PNG_FORMAT_GRAY;
    unsigned char pixels[4];
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels, 0, nullptr));
    EXPECT_EQ(std::vector<int>(pixels, pixels + 4), (std::vector<int>{0, 255, 255, 0}));
}

TEST(QrPng, DrawsEightPixelModulesWithAQuietZone) {
    auto png = qr_png("http://10.0.0.5:1176/?k=abc");
    ASSERT_TRUE(png);
    uint32_t w = be32(*png, 16);
    EXPECT_EQ(w % 8, 0u);
    EXPECT_EQ(w, (29u + 4u) * 8u);   // 28 bytes need version 3 (29 modules), plus 2 on each side
    EXPECT_EQ(be32(*png, 20), w);
}
