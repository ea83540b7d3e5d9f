#include "image/png_codec.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <memory>

namespace ostrel {
namespace {

constexpr uint64_t kMaxDecodedPixels = 1ull << 27;  // 134 million: four 8K screens
// Deflate turns one compressed byte into at most 1032 bytes (a 258-byte
// match in two bits), so image data of n bytes holds at most 1032 n bytes.
constexpr uint64_t kMaxInflateRatio = 1032;

struct ReadSource {
  std::span<const uint8_t> bytes;
  size_t offset = 0;
};

struct CodecState {
  std::string error;
  ReadSource source;
  std::vector<uint8_t>* sink = nullptr;
};

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
  auto* state = static_cast<CodecState*>(png_get_error_ptr(png));
  state->error = message ? message : "PNG error";
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void read_from_memory(png_structp png, png_bytep out, png_size_t n) {
  auto* state = static_cast<CodecState*>(png_get_io_ptr(png));
  ReadSource& src = state->source;
  if (src.bytes.size() - src.offset < n) png_error(png, "unexpected end of data");
  std::memcpy(out, src.bytes.data() + src.offset, n);
  src.offset += n;
}

void write_to_memory(png_structp png, png_bytep data, png_size_t n) {
  auto* state = static_cast<CodecState*>(png_get_io_ptr(png));
  state->sink->insert(state->sink->end(), data, data + n);
}

void flush_nothing(png_structp) {}

// Owns a libpng read structure for one decode.
class PngReader {
 public:
  explicit PngReader(std::span<const uint8_t> bytes) {
    state_.source.bytes = bytes;
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state_, on_error, on_warning);
    if (png_) info_ = png_create_info_struct(png_);
    if (png_ && info_) png_set_read_fn(png_, &state_, read_from_memory);
  }
  ~PngReader() { png_destroy_read_struct(png_ ? &png_ : nullptr, info_ ? &info_ : nullptr, nullptr); }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  bool ready() const { return png_ && info_; }
  png_structp png() { return png_; }
  png_infop info() { return info_; }
  const std::string& error() const { return state_.error; }

 private:
  CodecState state_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

PngHeader header_of(png_structp png, png_infop info) {
  PngHeader h;
  h.width = png_get_image_width(png, info);
  h.height = png_get_image_height(png, info);
  h.bit_depth = png_get_bit_depth(png, info);
  h.color_type = png_get_color_type(png, info);
  h.interlace = png_get_interlace_type(png, info);
  png_uint_32 x = 0;
  png_uint_32 y = 0;
  int unit = 0;
  if (png_get_pHYs(png, info, &x, &y, &unit) & PNG_INFO_pHYs) {
    h.density = PngDensity{x, y, static_cast<uint8_t>(unit)};
  }
  return h;
}

uint32_t big_endian_32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Bytes of image data (IDAT chunks) the file holds, as far as it goes.
uint64_t image_data_bytes(std::span<const uint8_t> bytes) {
  uint64_t total = 0;
  size_t at = 8;  // after the signature
  while (bytes.size() - at >= 8) {
    const uint32_t length = big_endian_32(bytes.data() + at);
    const uint8_t* type = bytes.data() + at + 4;
    at += 8;
    const size_t present = static_cast<size_t>(std::min<uint64_t>(length, bytes.size() - at));
    if (std::memcmp(type, "IDAT", 4) == 0) total += present;
    if (std::memcmp(type, "IEND", 4) == 0 || present < length || bytes.size() - at - present < 4) break;
    at += present + 4;  // data and CRC
  }
  return total;
}

// Bytes of the decompressed image data of a header: every row of every
// interlace pass with its filter-type byte.
uint64_t filtered_data_bytes(uint32_t width, uint32_t height, uint32_t bits_per_pixel, bool interlaced) {
  auto rows = [&](uint64_t w, uint64_t h) { return w == 0 || h == 0 ? 0 : h * (1 + (w * bits_per_pixel + 7) / 8); };
  if (!interlaced) return rows(width, height);
  uint64_t total = 0;
  for (int pass = 0; pass < 7; ++pass) {
    total += rows(PNG_PASS_COLS(uint64_t{width}, pass), PNG_PASS_ROWS(uint64_t{height}, pass));
  }
  return total;
}

bool run_read_header(png_structp png, png_infop info, PngHeader* out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  *out = header_of(png, info);
  return true;
}

}  // namespace

bool looks_like_png(std::span<const uint8_t> bytes) {
  return bytes.size() >= 8 && png_sig_cmp(bytes.data(), 0, 8) == 0;
}

Result<PngHeader> read_png_header(std::span<const uint8_t> bytes) {
  if (!looks_like_png(bytes)) return Error{"not a PNG file"};
  PngReader reader(bytes);
  if (!reader.ready()) return Error{"out of memory"};
  auto header = std::make_unique<PngHeader>();
  if (!run_read_header(reader.png(), reader.info(), header.get())) return Error{reader.error()};
  return *header;
}

// The libpng calls of one decode. Everything it changes lives behind the
// pointers, so nothing local is left indeterminate by a longjmp.
static bool run_decode(png_structp png, png_infop info, PixelLayout layout, uint64_t data_bytes, DecodedImage* out,
                       std::vector<png_bytep>* rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  const bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  const uint32_t file_bits_per_pixel = uint32_t{png_get_channels(png, info)} * png_get_bit_depth(png, info);
  png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  if (layout == PixelLayout::Rgb) {
    png_set_strip_alpha(png);
  } else {
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  out->width = png_get_image_width(png, info);
  out->height = png_get_image_height(png, info);
  // A header may claim any size; refuse what no screen image needs, and what
  // the file's image data could not fill, before allocating for it.
  if (static_cast<uint64_t>(out->width) * out->height > kMaxDecodedPixels) png_error(png, "image too large");
  if (filtered_data_bytes(out->width, out->height, file_bits_per_pixel, interlaced) > kMaxInflateRatio * data_bytes) {
    png_error(png, "image data too short for the image size");
  }
  size_t row_bytes = png_get_rowbytes(png, info);
  if (row_bytes != static_cast<size_t>(out->width) * static_cast<size_t>(channel_count(layout))) {
    png_error(png, "unexpected row layout");
  }
  // Address space for the whole image, but pages are only committed as rows
  // are written: a file whose data breaks off costs what it decoded.
  out->pixels.reserve(row_bytes * out->height);
  if (interlaced) {
    // Every pass writes into rows all over the image.
    out->pixels.resize(row_bytes * out->height);
    rows->resize(out->height);
    for (uint32_t y = 0; y < out->height; ++y) (*rows)[y] = out->pixels.data() + row_bytes * y;
    png_read_image(png, rows->data());
  } else {
    for (uint32_t y = 0; y < out->height; ++y) {
      out->pixels.resize(row_bytes * (size_t{y} + 1));
      png_read_row(png, out->pixels.data() + row_bytes * y, nullptr);
    }
  }
  png_read_end(png, nullptr);
  return true;
}

Result<DecodedImage> decode_png(std::span<const uint8_t> bytes, PixelLayout layout) {
  if (!looks_like_png(bytes)) return Error{"unsupported image format"};
  PngReader reader(bytes);
  if (!reader.ready()) return Error{"out of memory"};
  auto out = std::make_unique<DecodedImage>();
  out->layout = layout;
  auto rows = std::make_unique<std::vector<png_bytep>>();
  if (!run_decode(reader.png(), reader.info(), layout, image_data_bytes(bytes), out.get(), rows.get())) {
    return Error{reader.error()};
  }
  return std::move(*out);
}

static bool run_encode(png_structp png, png_infop info, std::span<const uint8_t> pixels, uint32_t width, uint32_t height,
                       PixelLayout layout, uint32_t pixels_per_metre) {
  if (setjmp(png_jmpbuf(png))) return false;
  // Screen images compress well with a fast level and the Sub filter alone:
  // as small as with adaptive filters, which try all five on every row and
  // take about three times as long.
  png_set_compression_level(png, 3);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_IHDR(png, info, width, height, 8, layout == PixelLayout::Rgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_pHYs(png, info, pixels_per_metre, pixels_per_metre, PNG_RESOLUTION_METER);
  png_write_info(png, info);
  const size_t row_bytes = static_cast<size_t>(width) * static_cast<size_t>(channel_count(layout));
  for (uint32_t y = 0; y < height; ++y) {
    png_write_row(png, const_cast<png_bytep>(pixels.data() + row_bytes * y));
  }
  png_write_end(png, nullptr);
  return true;
}

Result<std::vector<uint8_t>> encode_png(std::span<const uint8_t> pixels, uint32_t width, uint32_t height,
                                        PixelLayout layout, uint32_t pixels_per_metre) {
  const size_t row_bytes = static_cast<size_t>(width) * static_cast<size_t>(channel_count(layout));
  if (width == 0 || height == 0) return Error{"image has no pixels"};
  if (pixels.size() < row_bytes * height) return Error{"pixel buffer is smaller than the image"};
  auto out = std::make_unique<std::vector<uint8_t>>();
  out->reserve(row_bytes * height / 2 + 1024);
  auto state = std::make_unique<CodecState>();
  state->sink = out.get();
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, state.get(), on_error, on_warning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(png ? &png : nullptr, nullptr);
    return Error{"out of memory"};
  }
  png_set_write_fn(png, state.get(), write_to_memory, flush_nothing);
  bool ok = run_encode(png, info, pixels, width, height, layout, pixels_per_metre);
  png_destroy_write_struct(&png, &info);
  if (!ok) return Error{state->error};
  return std::move(*out);
}

uint32_t dpi_to_pixels_per_metre(double dpi) {
  double ppm = std::round(dpi / 0.0254);
  if (!(ppm > 0)) return 0;
  if (ppm >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(ppm);
}

Result<RgbImage> decode_png_rgb(std::span<const uint8_t> bytes) {
  auto decoded = decode_png(bytes, PixelLayout::Rgb);
  if (!decoded) return Error{decoded.error()};
  return RgbImage(decoded->width, decoded->height, std::move(decoded->pixels));
}

Result<RgbaImage> decode_png_rgba(std::span<const uint8_t> bytes) {
  auto decoded = decode_png(bytes, PixelLayout::Rgba);
  if (!decoded) return Error{decoded.error()};
  return RgbaImage(decoded->width, decoded->height, std::move(decoded->pixels));
}

}  // namespace ostrel
