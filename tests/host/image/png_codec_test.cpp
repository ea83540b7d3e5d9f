/*
 * Exercises the PNG codec through encode_png, read_png_header and decode_png. The tests cover
 * round trips in both pixel layouts with the pHYs density, conversion between RGB and RGBA,
 * refusal of non-PNG, truncated or mis-sized input, a header claiming a huge size with a valid
 * CRC, and the conversion from dpi to pixels per metre.
 */
#include "image/png_codec.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// Fills w*h*channels bytes with a pattern that varies from byte to byte, so a swapped or dropped
// channel changes the result.
std::vector<uint8_t> gradient(uint32_t w, uint32_t h, int channels) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * static_cast<size_t>(channels));
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7 + i / 3);
  return px;
}

TEST(PngCodec, RoundTripsBothLayoutsWithDensity) {
  for (PixelLayout layout : {PixelLayout::Rgb, PixelLayout::Rgba}) {
    auto px = gradient(5, 3, channel_count(layout));
    // 7559 pixels per metre is 192 dpi, as in DensityConversion below.
    auto png = encode_png(px, 5, 3, layout, 7559);
    ASSERT_TRUE(png.ok()) << png.error();
    auto header = read_png_header(*png);
    ASSERT_TRUE(header.ok()) << header.error();
    EXPECT_EQ(header->width, 5u);
    EXPECT_EQ(header->height, 3u);
    EXPECT_EQ(header->bit_depth, 8);
    // PNG colour type 2 is RGB and 6 is RGBA; a pHYs unit of 1 means metres.
    EXPECT_EQ(header->color_type, layout == PixelLayout::Rgb ? 2 : 6);
    ASSERT_TRUE(header->density.has_value());
    EXPECT_EQ(header->density->x, 7559u);
    EXPECT_EQ(header->density->unit, 1);
    auto decoded = decode_png(*png, layout);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded->pixels, px);
  }
}

TEST(PngCodec, ConvertsBetweenLayouts) {
  std::vector<uint8_t> rgba = {10, 20, 30, 0, 40, 50, 60, 128};
  auto png = encode_png(rgba, 2, 1, PixelLayout::Rgba, 3780);
  ASSERT_TRUE(png.ok());
  auto rgb = decode_png(*png, PixelLayout::Rgb);
  ASSERT_TRUE(rgb.ok());
  // Transparency is not blended: the colour bytes come back unchanged even where alpha is 0.
  EXPECT_EQ(rgb->pixels, (std::vector<uint8_t>{10, 20, 30, 40, 50, 60}));  // alpha dropped, not blended
  auto back = encode_png(rgb->pixels, 2, 1, PixelLayout::Rgb, 3780);
  auto opaque = decode_png(*back, PixelLayout::Rgba);
  ASSERT_TRUE(opaque.ok());
  // Decoding an RGB image as RGBA fills alpha with 255.
  EXPECT_EQ(opaque->pixels, (std::vector<uint8_t>{10, 20, 30, 255, 40, 50, 60, 255}));
}

TEST(PngCodec, RefusesWhatIsNotAWholePng) {
  auto png = encode_png(gradient(4, 4, 3), 4, 4, PixelLayout::Rgb, 3780).value();
  std::vector<uint8_t> jpeg = {0xff, 0xd8, 0xff, 0xe0, 0, 16, 'J', 'F', 'I', 'F'};
  EXPECT_EQ(decode_png(jpeg, PixelLayout::Rgb).error(), "unsupported image format");
  EXPECT_FALSE(read_png_header(jpeg).ok());
  std::vector<uint8_t> cut(png.begin(), png.begin() + static_cast<long>(png.size() / 2));
  EXPECT_FALSE(decode_png(cut, PixelLayout::Rgb).ok());
  // The first 20 bytes end inside IHDR's data, so the header cannot be read.
  std::vector<uint8_t> header_only(png.begin(), png.begin() + 20);
  EXPECT_FALSE(read_png_header(header_only).ok());
  // 2 x 1 RGB needs 6 bytes, and only 5 are given.
  EXPECT_FALSE(encode_png(std::vector<uint8_t>(5), 2, 1, PixelLayout::Rgb, 1).ok());
}

TEST(PngCodec, RefusesAHugeClaimedSizeBeforeAllocating) {
  auto png = encode_png(gradient(1, 1, 3), 1, 1, PixelLayout::Rgb, 3780).value();
  // IHDR width and height sit at bytes 16..23; claim 100000 x 100000 and fix the CRC.
  auto big = png;
  const uint8_t dims[8] = {0, 1, 0x86, 0xa0, 0, 1, 0x86, 0xa0};
  std::copy(dims, dims + 8, big.begin() + 16);
  uint32_t crc = 0xffffffffu;
  // The CRC covers the chunk type and the 13 data bytes (bytes 12..28); it is a bitwise CRC-32
  // with the reflected polynomial, all-ones start and final inversion.
  for (size_t i = 12; i < 29; ++i) {
    crc ^= big[i];
    // 0u - (crc & 1) is all ones when the low bit is set, and 0 otherwise.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xffffffffu;
  // The CRC is stored big-endian at bytes 29..32.
  for (int k = 0; k < 4; ++k) big[29 + static_cast<size_t>(k)] = static_cast<uint8_t>(crc >> (24 - 8 * k));
  ASSERT_TRUE(read_png_header(big).ok());
  EXPECT_EQ(read_png_header(big)->width, 100000u);
  // The header alone is valid; decoding must refuse before allocating 100000 * 100000 * 3 bytes.
  auto decoded = decode_png(big, PixelLayout::Rgb);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error(), "image too large");
}

TEST(PngCodec, DensityConversion) {
  struct Case {
    double dpi;
    uint32_t ppm;
  } cases[] = {{96, 3780}, {192, 7559}, {120, 4724}, {144, 5669}, {0, 0}, {-5, 0}, {1e12, 4294967295u}};
  for (const auto& c : cases) EXPECT_EQ(dpi_to_pixels_per_metre(c.dpi), c.ppm) << c.dpi;
}

}  // namespace
}  // namespace ostrel
