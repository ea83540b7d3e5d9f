#include "platform/wayland/cast_format.h"

#include <spa/debug/types.h>
#include <spa/param/video/type-info.h>

#include <cstring>
#include <new>
#include <stdexcept>

namespace ostrel {
namespace {

// Where row r begins: offset + r x stride in wrapping 64-bit arithmetic, so a
// negative stride walks upwards from the offset and a row before the block
// start wraps far beyond its end.
uint64_t row_begin(const MappedBlock& block, int64_t stride, uint32_t r) {
  return uint64_t{block.offset} + uint64_t{r} * static_cast<uint64_t>(stride);
}

bool row_fits(uint64_t begin, uint64_t row_size, uint64_t bound) {
  const uint64_t end = begin + row_size;
  return end >= begin && end <= bound;
}

// Copies a row of 4-byte pixels with bytes 0 and 2 of every pixel trading
// places (BGR to RGB); byte 1 and the fourth byte stay. One pass, which the
// compiler turns into vector code.
void copy_swapping_red_blue(uint8_t* __restrict dst, const uint8_t* __restrict src, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x) {
    dst[size_t{x} * 4] = src[size_t{x} * 4 + 2];
    dst[size_t{x} * 4 + 1] = src[size_t{x} * 4 + 1];
    dst[size_t{x} * 4 + 2] = src[size_t{x} * 4];
    dst[size_t{x} * 4 + 3] = src[size_t{x} * 4 + 3];
  }
}

}  // namespace

bool is_convertible_format(uint32_t format) {
  switch (format) {
    case kVideoFormatRGBx:
    case kVideoFormatBGRx:
    case kVideoFormatRGBA:
    case kVideoFormatBGRA:
    case kVideoFormatRGB: return true;
    default: return false;
  }
}

std::string video_format_name(uint32_t format) {
  if (format == SPA_VIDEO_FORMAT_UNKNOWN) return "VideoFormat::Unknown";
  const char* name = spa_debug_type_find_short_name(spa_type_video_format, format);
  if (name == nullptr) return "Unsupported";
  return std::string("VideoFormat::") + name;
}

std::optional<std::vector<uint8_t>> convert_to_rgba(uint32_t format, uint32_t width, uint32_t height,
                                                    const MappedBlock& block) {
  if (!is_convertible_format(format)) return std::nullopt;
  const bool three_bytes = format == kVideoFormatRGB;
  const uint64_t row_size = uint64_t{width} * (three_bytes ? 3 : 4);
  int64_t stride = block.stride;
  if (stride >= 0 && static_cast<uint64_t>(stride) < row_size) stride = static_cast<int64_t>(row_size);

  // Every row is checked before anything is allocated, so a buffer that does
  // not hold the picture costs no allocation of its claimed size.
  for (uint32_t r = 0; r < height; ++r) {
    if (!row_fits(row_begin(block, stride, r), row_size, block.maxsize)) return std::nullopt;
  }
  const uint64_t out_row = uint64_t{width} * 4;
  std::vector<uint8_t> out;
  try {
    out.assign(static_cast<size_t>(out_row * height), 0);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
  for (uint32_t r = 0; r < height; ++r) {
    const uint8_t* src = block.data + row_begin(block, stride, r);
    uint8_t* dst = out.data() + r * out_row;
    switch (format) {
      case kVideoFormatRGBx:
      case kVideoFormatRGBA: std::memcpy(dst, src, out_row); break;
      case kVideoFormatBGRx:
      case kVideoFormatBGRA: copy_swapping_red_blue(dst, src, width); break;
      case kVideoFormatRGB:
        for (uint32_t x = 0; x < width; ++x) {
          dst[size_t{x} * 4] = src[size_t{x} * 3];
          dst[size_t{x} * 4 + 1] = src[size_t{x} * 3 + 1];
          dst[size_t{x} * 4 + 2] = src[size_t{x} * 3 + 2];
          dst[size_t{x} * 4 + 3] = 255;
        }
        break;
    }
  }
  return out;
}

}  // namespace ostrel
