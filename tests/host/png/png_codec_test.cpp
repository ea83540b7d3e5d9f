#include "png/png_codec.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace ostrel {
namespace {

uint32_t png_crc(const uint8_t* data, size_t n) {
  uint32_t crc = 0xffffffffu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xffffffffu;
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int k = 3; k >= 0; --k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

void put_chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
  put_u32(out, static_cast<uint32_t>(data.size()));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put_u32(out, png_crc(out.data() + start, out.size() - start));
}

// A PNG of 8-bit samples with the given header size and IDAT bytes.
std::vector<uint8_t> png_file(uint32_t w, uint32_t h, uint8_t color_type, const std::vector<uint8_t>& idat) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<uint8_t> ihdr;
  put_u32(ihdr, w);
  put_u32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, color_type, 0, 0, 0});
  put_chunk(out, "IHDR", ihdr);
  put_chunk(out, "IDAT", idat);
  put_chunk(out, "IEND", {});
  return out;
}

// A grey PNG at the strongest compression, written by libpng.
std::vector<uint8_t> densest_png(const std::vector<uint8_t>& grey, uint32_t w, uint32_t h, bool interlaced) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* sink = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        sink->insert(sink->end(), data, data + n);
      },
      nullptr);
  png_set_compression_level(png, 9);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_GRAY, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_bytep> rows(h);
  for (uint32_t y = 0; y < h; ++y) rows[y] = const_cast<png_bytep>(grey.data() + size_t{y} * w);
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

struct ChildDecode {
  std::string error;  // empty when the decode succeeded
  long grown_kib = -1;
};

// Decodes in a child process and reports how far the decode raised its peak
// resident memory, so that nothing else this process did counts.
ChildDecode decode_in_child(const std::vector<uint8_t>& png) {
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe failed", -1};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    auto decoded = decode_png(png, PixelLayout::Rgb);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    const std::string report =
        std::to_string(after.ru_maxrss - before.ru_maxrss) + " " + (decoded.ok() ? "" : decoded.error().text());
    [[maybe_unused]] ssize_t n = ::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const size_t space = report.find(' ');
  if (space == std::string::npos) return {"child died", -1};
  return {report.substr(space + 1), std::stol(report.substr(0, space))};
}

std::vector<uint8_t> gradient(uint32_t w, uint32_t h, int channels) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * static_cast<size_t>(channels));
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7 + i / 3);
  return px;
}

TEST(PngCodec, RoundTripsBothLayoutsWithDensity) {
  for (PixelLayout layout : {PixelLayout::Rgb, PixelLayout::Rgba}) {
    auto px = gradient(5, 3, channel_count(layout));
    auto png = encode_png(px, 5, 3, layout, 7559);
    ASSERT_TRUE(png.ok()) << png.error().text();
    auto header = read_png_header(*png);
    ASSERT_TRUE(header.ok()) << header.error().text();
    EXPECT_EQ(header->width, 5u);
    EXPECT_EQ(header->height, 3u);
    EXPECT_EQ(header->bit_depth, 8);
    EXPECT_EQ(header->color_type, layout == PixelLayout::Rgb ? 2 : 6);
    ASSERT_TRUE(header->density.has_value());
    EXPECT_EQ(header->density->x, 7559u);
    EXPECT_EQ(header->density->unit, 1);
    auto decoded = decode_png(*png, layout);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    EXPECT_EQ(decoded->pixels, px);
  }
}

// Screen-like rows: a pattern that repeats down the image (so strips reach
// back into the rows before them) with a little noise.
std::vector<uint8_t> screen_like(uint32_t w, uint32_t h, int channels) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * static_cast<size_t>(channels));
  uint32_t noise = 12345;
  for (uint32_t y = 0; y < h; ++y) {
    for (size_t i = 0; i < size_t{w} * static_cast<size_t>(channels); ++i) {
      noise = noise * 1103515245u + 12345u;
      const uint8_t base = static_cast<uint8_t>((i / 5) % 7 == 0 ? 30 : 200 + (y % 13));
      px[size_t{y} * w * static_cast<size_t>(channels) + i] = (noise >> 28) == 0 ? static_cast<uint8_t>(noise >> 8) : base;
    }
  }
  return px;
}

TEST(PngCodec, RoundTripsImagesLargeEnoughToBeDeflatedInStrips) {
  struct Case {
    uint32_t w, h;
  } cases[] = {{1920, 1080}, {1000, 700}, {70000, 2}, {300000, 1}};
  for (const Case& c : cases) {
    for (PixelLayout layout : {PixelLayout::Rgb, PixelLayout::Rgba}) {
      const auto px = screen_like(c.w, c.h, channel_count(layout));
      auto png = encode_png(px, c.w, c.h, layout, 3780);
      ASSERT_TRUE(png.ok()) << png.error().text();
      auto decoded = decode_png(*png, layout);
      ASSERT_TRUE(decoded.ok()) << c.w << "x" << c.h << ": " << decoded.error().text();
      EXPECT_TRUE(decoded->pixels == px) << c.w << "x" << c.h;
      EXPECT_EQ(read_png_header(*png)->density->x, 3780u);
    }
  }
}

// Each thread keeps its deflate stream and row buffer from one encode to the
// next: what an earlier image left in them (wider rows, other pixels, another
// layout) never reaches a later file, which comes out as it did the first time.
TEST(PngCodec, AnImageEncodesTheSameAfterOthers) {
  const auto px = screen_like(1000, 700, 4);
  auto first = encode_png(px, 1000, 700, PixelLayout::Rgba, 3780);
  ASSERT_TRUE(first.ok()) << first.error().text();
  std::vector<uint8_t> noise(size_t{2500} * 900 * 3);
  uint32_t state = 99;
  for (auto& b : noise) b = static_cast<uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
  ASSERT_TRUE(encode_png(noise, 2500, 900, PixelLayout::Rgb, 3780).ok());
  ASSERT_TRUE(encode_png(gradient(3, 2, 4), 3, 2, PixelLayout::Rgba, 3780).ok());
  auto again = encode_png(px, 1000, 700, PixelLayout::Rgba, 3780);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_TRUE(*again == *first);
  auto decoded = decode_png(*again, PixelLayout::Rgba);
  ASSERT_TRUE(decoded.ok()) << decoded.error().text();
  EXPECT_TRUE(decoded->pixels == px);
}

TEST(PngCodec, ConvertsBetweenLayouts) {
  std::vector<uint8_t> rgba = {10, 20, 30, 0, 40, 50, 60, 128};
  auto png = encode_png(rgba, 2, 1, PixelLayout::Rgba, 3780);
  ASSERT_TRUE(png.ok());
  auto rgb = decode_png(*png, PixelLayout::Rgb);
  ASSERT_TRUE(rgb.ok());
  EXPECT_EQ(rgb->pixels, (std::vector<uint8_t>{10, 20, 30, 40, 50, 60}));  // alpha dropped, not blended
  auto back = encode_png(rgb->pixels, 2, 1, PixelLayout::Rgb, 3780);
  auto opaque = decode_png(*back, PixelLayout::Rgba);
  ASSERT_TRUE(opaque.ok());
  EXPECT_EQ(opaque->pixels, (std::vector<uint8_t>{10, 20, 30, 255, 40, 50, 60, 255}));
}

TEST(PngCodec, RefusesWhatIsNotAWholePng) {
  auto png = encode_png(gradient(4, 4, 3), 4, 4, PixelLayout::Rgb, 3780).value();
  std::vector<uint8_t> jpeg = {0xff, 0xd8, 0xff, 0xe0, 0, 16, 'J', 'F', 'I', 'F'};
  EXPECT_EQ(decode_png(jpeg, PixelLayout::Rgb).error().text(), "unsupported image format");
  EXPECT_FALSE(read_png_header(jpeg).ok());
  std::vector<uint8_t> cut(png.begin(), png.begin() + static_cast<long>(png.size() / 2));
  EXPECT_FALSE(decode_png(cut, PixelLayout::Rgb).ok());
  std::vector<uint8_t> header_only(png.begin(), png.begin() + 20);
  EXPECT_FALSE(read_png_header(header_only).ok());
  EXPECT_FALSE(encode_png(std::vector<uint8_t>(5), 2, 1, PixelLayout::Rgb, 1).ok());
}

TEST(PngCodec, RefusesAHugeClaimedSizeBeforeAllocating) {
  auto png = encode_png(gradient(1, 1, 3), 1, 1, PixelLayout::Rgb, 3780).value();
  // IHDR width and height sit at bytes 16..23; claim 100000 x 100000 and fix the CRC.
  auto big = png;
  const uint8_t dims[8] = {0, 1, 0x86, 0xa0, 0, 1, 0x86, 0xa0};
  std::copy(dims, dims + 8, big.begin() + 16);
  const uint32_t crc = png_crc(big.data() + 12, 17);
  for (int k = 0; k < 4; ++k) big[29 + static_cast<size_t>(k)] = static_cast<uint8_t>(crc >> (24 - 8 * k));
  ASSERT_TRUE(read_png_header(big).ok());
  EXPECT_EQ(read_png_header(big)->width, 100000u);
  auto decoded = decode_png(big, PixelLayout::Rgb);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().text(), "image too large");
}

TEST(PngCodec, MemoryFollowsTheImageDataThatDecodes) {
  // Both files claim 16384 x 8192 pixels: 384 MiB as RGB.
  const uint32_t w = 16384, h = 8192;
  // A zlib stream of one empty final block: nothing to fill the rows with.
  const std::vector<uint8_t> empty_stream = {0x78, 0x01, 0x03, 0x00};

  // Six grey rows in stored blocks, then a block of the reserved type that
  // ends the stream with an error, then filler bytes: enough image data for
  // the claimed size to be possible.
  std::vector<uint8_t> breaking = {0x78, 0x01};
  for (int block = 0; block < 2; ++block) {
    const uint16_t len = 3 * (w + 1);
    breaking.insert(breaking.end(), {0x00, static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
                                     static_cast<uint8_t>(~len), static_cast<uint8_t>(~len >> 8)});
    for (size_t i = 0; i < len; ++i) breaking.push_back(i % (w + 1) == 0 ? 0 : static_cast<uint8_t>(i * 13));
  }
  breaking.push_back(0x07);
  breaking.resize(size_t{h} * (w + 1) / 1032 + 1024, 0x55);

  struct Case {
    const char* name;
    std::vector<uint8_t> png;
    std::string error;
  } cases[] = {
      {"61 bytes", png_file(w, h, 2, empty_stream), "image data too short for the image size"},
      {"data breaking off after six rows", png_file(w, h, 0, breaking), "invalid block type"},
  };
  for (const auto& c : cases) {
    const ChildDecode r = decode_in_child(c.png);
    EXPECT_NE(r.error.find(c.error), std::string::npos) << c.name << ": " << r.error;
    EXPECT_GE(r.grown_kib, 0) << c.name;
    // Far below the claimed 384 MiB; the margin leaves room for a sanitizer's
    // shadow of the reserved address space.
    EXPECT_LT(r.grown_kib, 96 * 1024) << c.name << ": peak memory grew by " << r.grown_kib << " KiB";
  }
  EXPECT_EQ(cases[0].png.size(), 61u);

  // Image data near deflate's densest still decodes: flat pictures, plain and
  // interlaced.
  const uint32_t dw = 16384, dh = 256;
  const std::vector<uint8_t> flat(size_t{dw} * dh, 0);
  for (const bool interlaced : {false, true}) {
    const std::vector<uint8_t> png = densest_png(flat, dw, dh, interlaced);
    ASSERT_FALSE(png.empty());
    EXPECT_EQ(read_png_header(png)->interlace, interlaced ? 1 : 0);
    EXPECT_LT(png.size(), flat.size() / 1000);
    auto decoded = decode_png(png, PixelLayout::Rgb);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text() << " (" << png.size() << " bytes)";
    EXPECT_EQ(decoded->pixels, std::vector<uint8_t>(flat.size() * 3, 0));
  }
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
