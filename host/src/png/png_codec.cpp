#include "png/png_codec.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <new>

#include "util/parallel.h"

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
  if (!looks_like_png(bytes)) return Error::malformed("not a PNG file");
  PngReader reader(bytes);
  if (!reader.ready()) return Error::no_memory("out of memory");
  auto header = std::make_unique<PngHeader>();
  if (!run_read_header(reader.png(), reader.info(), header.get())) return Error::malformed(reader.error());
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
  if (!looks_like_png(bytes)) return Error::malformed("unsupported image format");
  PngReader reader(bytes);
  if (!reader.ready()) return Error::no_memory("out of memory");
  auto out = std::make_unique<DecodedImage>();
  out->layout = layout;
  auto rows = std::make_unique<std::vector<png_bytep>>();
  if (!run_decode(reader.png(), reader.info(), layout, image_data_bytes(bytes), out.get(), rows.get())) {
    return Error::malformed(reader.error());
  }
  return std::move(*out);
}

namespace {

// Screen images compress well with a fast level and the Sub filter alone: as
// small as with adaptive filters, which try all five on every row and take
// about three times as long.
constexpr int kDeflateLevel = 3;
// The image data is deflated in strips of rows on several threads, each
// strip primed with the window of data before it, so the file is about as
// small as from one stream. Strips below this much filtered data are not
// worth a thread.
constexpr size_t kMinStripBytes = size_t{256} << 10;
constexpr size_t kWindowBytes = size_t{32} << 10;

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  out.insert(out.end(), bytes, bytes + 4);
}

void put_chunk(std::vector<uint8_t>& out, const char (&type)[5], std::span<const uint8_t> data) {
  put_u32(out, static_cast<uint32_t>(data.size()));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  uint32_t crc = static_cast<uint32_t>(::crc32(0, nullptr, 0));
  crc = static_cast<uint32_t>(::crc32_z(crc, out.data() + start, out.size() - start));
  put_u32(out, crc);
}

// Rows [first, end) Sub-filtered, each with its filter-type byte.
void filter_rows(const uint8_t* pixels, size_t row_bytes, size_t bpp, uint32_t first, uint32_t end, uint8_t* out) {
  for (uint32_t y = first; y < end; ++y) {
    const uint8_t* src = pixels + row_bytes * y;
    *out++ = 1;  // Sub
    std::memcpy(out, src, std::min(bpp, row_bytes));
    for (size_t i = bpp; i < row_bytes; ++i) out[i] = static_cast<uint8_t>(src[i] - src[i - bpp]);
    out += row_bytes;
  }
}

struct Strip {
  uint32_t first = 0;  // rows [first, end)
  uint32_t end = 0;
  std::vector<uint8_t> deflated;  // raw deflate, ending on a byte boundary (or the final block)
  uint32_t adler = 1;
  size_t length = 0;  // filtered bytes
  bool ok = false;
};

// A deflate stream and its buffers, kept by each thread from strip to strip
// and from image to image: zlib's tables are set up once per thread, and the
// rows are filtered a few at a time into a buffer that is already in use,
// so an encode neither zero-fills nor faults in memory the size of the image.
class StripDeflater {
 public:
  StripDeflater() = default;
  StripDeflater(const StripDeflater&) = delete;
  StripDeflater& operator=(const StripDeflater&) = delete;
  ~StripDeflater() {
    if (ready_) deflateEnd(&z_);
  }

  // The stream as deflateInit2 leaves it; false when zlib has no memory.
  bool reset() {
    if (ready_) return deflateReset(&z_) == Z_OK;
    if (deflateInit2(&z_, kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    ready_ = true;
    return true;
  }

  // Room for `n` filtered bytes; grows only, and is filled before it is read.
  uint8_t* rows(size_t n) {
    if (rows_.size() < n) rows_.resize(n);
    return rows_.data();
  }

  z_stream& stream() { return z_; }

  // Deflates `n` bytes with `flush` and appends what comes out to `out`;
  // false when zlib reports a stream error.
  bool feed(const uint8_t* data, size_t n, int flush, std::vector<uint8_t>& out, int* rc) {
    constexpr size_t kOut = 64 * 1024;
    if (out_.size() < kOut) out_.resize(kOut);
    z_.next_in = const_cast<uint8_t*>(data);
    z_.avail_in = static_cast<uInt>(n);
    do {
      z_.next_out = out_.data();
      z_.avail_out = static_cast<uInt>(out_.size());
      *rc = deflate(&z_, flush);
      if (*rc == Z_STREAM_ERROR) return false;
      out.insert(out.end(), out_.data(), z_.next_out);
    } while (z_.avail_out == 0);
    return true;
  }

 private:
  z_stream z_{};
  bool ready_ = false;
  std::vector<uint8_t> rows_;
  std::vector<uint8_t> out_;
};

// Deflates one strip; every strip but the last ends with a sync flush, so
// the strips join into one stream.
void deflate_strip(const uint8_t* pixels, size_t row_bytes, size_t bpp, bool last, Strip& strip) {
  thread_local StripDeflater deflater;
  const size_t line = row_bytes + 1;
  if (!deflater.reset()) return;
  z_stream& z = deflater.stream();
  // Rows before the strip that fill the window, filtered again here so each
  // strip needs nothing from the others.
  const uint32_t window_rows =
      strip.first == 0 ? 0 : static_cast<uint32_t>(std::min<size_t>(strip.first, (kWindowBytes + line - 1) / line));
  if (window_rows > 0) {
    const size_t window = line * window_rows;
    uint8_t* rows = deflater.rows(window);
    filter_rows(pixels, row_bytes, bpp, strip.first - window_rows, strip.first, rows);
    const size_t dict = std::min(window, kWindowBytes);
    if (deflateSetDictionary(&z, rows + window - dict, static_cast<uInt>(dict)) != Z_OK) return;
  }
  // A few rows at a time, at least one; avail_in is 32 bits wide, and a row
  // of over 1 GiB is fed in several steps.
  constexpr size_t kBatchBytes = 64 * 1024;
  const uint32_t batch = static_cast<uint32_t>(std::max<size_t>(1, kBatchBytes / line));
  strip.length = line * (strip.end - strip.first);
  uint32_t adler = 1;
  int rc = Z_OK;
  for (uint32_t y = strip.first; y < strip.end;) {
    const uint32_t next = std::min<uint32_t>(strip.end, y + batch);
    const size_t n = line * (next - y);
    uint8_t* rows = deflater.rows(n);
    filter_rows(pixels, row_bytes, bpp, y, next, rows);
    adler = static_cast<uint32_t>(::adler32_z(adler, rows, n));
    for (size_t at = 0; at < n;) {
      const size_t step = std::min<size_t>(n - at, size_t{1} << 30);
      at += step;
      const int flush = next < strip.end || at < n ? Z_NO_FLUSH : (last ? Z_FINISH : Z_SYNC_FLUSH);
      if (!deflater.feed(rows + at - step, step, flush, strip.deflated, &rc)) return;
    }
    y = next;
  }
  strip.adler = adler;
  strip.ok = last ? rc == Z_STREAM_END : rc == Z_OK || rc == Z_BUF_ERROR;
}

}  // namespace

Result<std::vector<uint8_t>> encode_png(std::span<const uint8_t> pixels, uint32_t width, uint32_t height,
                                        PixelLayout layout, uint32_t pixels_per_metre) {
  const size_t bpp = static_cast<size_t>(channel_count(layout));
  const size_t row_bytes = static_cast<size_t>(width) * bpp;
  if (width == 0 || height == 0) return Error::invalid("image has no pixels");
  if (width > 0x7fffffffu || height > 0x7fffffffu) return Error::invalid("image too large");
  if (pixels.size() < row_bytes * height) return Error::invalid("pixel buffer is smaller than the image");

  const size_t line = row_bytes + 1;
  const size_t total = line * height;
  const size_t strips = std::clamp<size_t>(total / kMinStripBytes, 1, std::min<size_t>(height, size_t{4} * parallel_width()));
  std::vector<Strip> parts(strips);
  for (size_t i = 0; i < strips; ++i) {
    parts[i].first = static_cast<uint32_t>(uint64_t{height} * i / strips);
    parts[i].end = static_cast<uint32_t>(uint64_t{height} * (i + 1) / strips);
  }
  try {
    parallel_for(strips, [&](size_t i) { deflate_strip(pixels.data(), row_bytes, bpp, i + 1 == strips, parts[i]); });
  } catch (const std::bad_alloc&) {
    return Error::no_memory("out of memory");
  }
  size_t deflated = 0;
  uint32_t adler = 1;
  for (const Strip& part : parts) {
    if (!part.ok) return Error::no_memory("out of memory");
    deflated += part.deflated.size();
    adler = static_cast<uint32_t>(::adler32_combine(adler, part.adler, static_cast<z_off_t>(part.length)));
  }

  std::vector<uint8_t> out;
  out.reserve(deflated + 128);
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  out.insert(out.end(), kSignature, kSignature + 8);
  std::vector<uint8_t> header;
  put_u32(header, width);
  put_u32(header, height);
  const uint8_t rest[5] = {8, static_cast<uint8_t>(layout == PixelLayout::Rgb ? 2 : 6), 0, 0, 0};
  header.insert(header.end(), rest, rest + 5);
  put_chunk(out, "IHDR", header);
  std::vector<uint8_t> density;
  put_u32(density, pixels_per_metre);
  put_u32(density, pixels_per_metre);
  density.push_back(1);  // metre
  put_chunk(out, "pHYs", density);

  // One IDAT per strip: the zlib header opens the first, the checksum closes the last.
  for (size_t i = 0; i < strips; ++i) {
    std::vector<uint8_t>& data = parts[i].deflated;
    if (i == 0) data.insert(data.begin(), {0x78, 0x5e});
    if (i + 1 == strips) put_u32(data, adler);
    if (data.size() > 0x7fffffffu) return Error::invalid("image too large");
    put_chunk(out, "IDAT", data);
    std::vector<uint8_t>().swap(data);
  }
  put_chunk(out, "IEND", {});
  return out;
}

uint32_t dpi_to_pixels_per_metre(double dpi) {
  double ppm = std::round(dpi / 0.0254);
  if (!(ppm > 0)) return 0;
  if (ppm >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(ppm);
}

Result<RgbImage> decode_png_rgb(std::span<const uint8_t> bytes) {
  auto decoded = decode_png(bytes, PixelLayout::Rgb);
  if (!decoded) return decoded.error();
  return RgbImage(decoded->width, decoded->height, std::move(decoded->pixels));
}

Result<RgbaImage> decode_png_rgba(std::span<const uint8_t> bytes) {
  auto decoded = decode_png(bytes, PixelLayout::Rgba);
  if (!decoded) return decoded.error();
  return RgbaImage(decoded->width, decoded->height, std::move(decoded->pixels));
}

}  // namespace ostrel
