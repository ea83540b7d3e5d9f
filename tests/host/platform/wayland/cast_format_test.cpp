// Converting screen-cast buffers to tight RGBA on synthetic buffers: the five
// formats, strides and offsets as PipeWire hands them over, buffers that do
// not hold the picture, and the format names used in error texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/wayland/cast_format.h"

namespace ostrel {
namespace {

using Bytes = std::vector<uint8_t>;

// A 2 x 2 picture; the fourth value is the source's fourth byte.
constexpr uint8_t kPicture[2][2][4] = {{{1, 2, 3, 4}, {5, 6, 7, 8}}, {{9, 10, 11, 12}, {13, 14, 15, 16}}};

// The picture's row r in the byte order of `format`.
Bytes source_row(uint32_t format, int r) {
  Bytes out;
  for (const auto& p : kPicture[r]) {
    switch (format) {
      case kVideoFormatBGRx:
      case kVideoFormatBGRA: out.insert(out.end(), {p[2], p[1], p[0], p[3]}); break;
      case kVideoFormatRGB: out.insert(out.end(), {p[0], p[1], p[2]}); break;
      default: out.insert(out.end(), {p[0], p[1], p[2], p[3]}); break;
    }
  }
  return out;
}

// Rows placed at `offset + r * stride` (stride may be negative) in a block of
// `size` bytes filled with 0xEE elsewhere.
Bytes block_with_rows(uint32_t format, size_t size, int64_t offset, int64_t stride, const std::vector<int>& rows) {
  Bytes block(size, 0xEE);
  for (size_t i = 0; i < rows.size(); ++i) {
    Bytes row = source_row(format, rows[i]);
    std::copy(row.begin(), row.end(), block.begin() + offset + static_cast<int64_t>(i) * stride);
  }
  return block;
}

Bytes expected_rgba(uint32_t format, const std::vector<int>& rows) {
  Bytes out;
  for (int r : rows) {
    for (const auto& p : kPicture[r]) {
      out.insert(out.end(), {p[0], p[1], p[2], format == kVideoFormatRGB ? uint8_t{255} : p[3]});
    }
  }
  return out;
}

std::optional<Bytes> convert(uint32_t format, uint32_t width, uint32_t height, const Bytes& block, uint32_t offset,
                             int32_t stride, uint32_t maxsize) {
  return convert_to_rgba(format, width, height, MappedBlock{block.data(), maxsize, offset, stride});
}

TEST(CastFormat, EachFormatBecomesRgbaWithItsOwnByteOrder) {
  // Rows padded to a stride 5 bytes longer than the row: the padding is skipped.
  const struct {
    uint32_t format;
    const char* name;
  } formats[] = {{kVideoFormatBGRx, "BGRx"}, {kVideoFormatRGBx, "RGBx"}, {kVideoFormatBGRA, "BGRA"},
                 {kVideoFormatRGBA, "RGBA"}, {kVideoFormatRGB, "RGB"}};
  for (const auto& f : formats) {
    const int32_t row = f.format == kVideoFormatRGB ? 6 : 8;
    const int32_t stride = row + 5;
    Bytes block = block_with_rows(f.format, static_cast<size_t>(stride) * 2, 0, stride, {0, 1});
    auto out = convert(f.format, 2, 2, block, 0, stride, static_cast<uint32_t>(block.size()));
    ASSERT_TRUE(out) << f.name;
    EXPECT_EQ(*out, expected_rgba(f.format, {0, 1})) << f.name;
  }
}

TEST(CastFormat, StridesAndOffsetsPlaceTheRows) {
  constexpr uint32_t kRow = 8;  // two BGRx pixels
  const struct {
    const char* what;
    int32_t stride;
    uint32_t offset;
    int64_t placed_stride;  // where the rows really lie
  } cases[] = {
      {"stride 0 reads rows back to back", 0, 0, kRow},
      {"a stride below the row size counts as the row size", 3, 0, kRow},
      {"an offset moves the first row", 0, 12, kRow},
      {"a larger stride skips the bytes past each row", 20, 4, 20},
      {"a negative stride walks upwards from the offset", -static_cast<int32_t>(kRow), kRow, -int64_t{kRow}},
      {"a negative stride larger than the row", -11, 30, -11},
  };
  for (const auto& c : cases) {
    Bytes block = block_with_rows(kVideoFormatBGRx, 64, c.offset, c.placed_stride, {0, 1});
    auto out = convert(kVideoFormatBGRx, 2, 2, block, c.offset, c.stride, 64);
    ASSERT_TRUE(out) << c.what;
    EXPECT_EQ(*out, expected_rgba(kVideoFormatBGRx, {0, 1})) << c.what;
  }
}

TEST(CastFormat, ABufferThatDoesNotHoldThePictureGivesNothing) {
  constexpr uint32_t kRow = 8;
  Bytes block(64, 0);
  const struct {
    const char* what;
    uint32_t offset;
    int32_t stride;
    uint32_t maxsize;
    bool fits;
  } cases[] = {
      {"exactly the mapped size", 0, kRow, 2 * kRow, true},
      {"the last row one byte beyond the mapped size", 0, kRow, 2 * kRow - 1, false},
      {"the offset beyond the mapped size", 65, kRow, 64, false},
      {"a negative stride walking before the block (wrapping past 2^64)", 0, -static_cast<int32_t>(kRow), 64, false},
  };
  for (const auto& c : cases) {
    auto out = convert(kVideoFormatBGRx, 2, 2, block, c.offset, c.stride, c.maxsize);
    EXPECT_EQ(out.has_value(), c.fits) << c.what;
  }
}

TEST(CastFormat, ZeroHeightGivesAnEmptyPicture) {
  Bytes block(16, 0);
  auto out = convert(kVideoFormatRGB, 2, 0, block, 0, 0, 16);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
}

TEST(CastFormat, OnlyTheFiveFormatsAreConverted) {
  Bytes block(64, 0);
  EXPECT_FALSE(convert(0, 2, 2, block, 0, 0, 64));
  EXPECT_FALSE(convert(4, 2, 2, block, 0, 0, 64));  // YUY2
  for (uint32_t f : {kVideoFormatRGBx, kVideoFormatBGRx, kVideoFormatRGBA, kVideoFormatBGRA, kVideoFormatRGB}) {
    EXPECT_TRUE(is_convertible_format(f)) << f;
  }
  EXPECT_FALSE(is_convertible_format(16));  // BGR
}

TEST(CastFormat, FormatNamesForErrorTexts) {
  const struct {
    uint32_t format;
    const char* name;
  } cases[] = {
      {8, "VideoFormat::BGRx"}, {7, "VideoFormat::RGBx"}, {15, "VideoFormat::RGB"},
      {4, "VideoFormat::YUY2"}, {0, "VideoFormat::Unknown"}, {99999, "Unsupported"},
  };
  for (const auto& c : cases) EXPECT_EQ(video_format_name(c.format), c.name) << c.format;
}

}  // namespace
}  // namespace ostrel
