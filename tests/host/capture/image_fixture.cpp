#include "image_fixture.h"

#include <png.h>
#include <unistd.h>

#include <csetjmp>
#include <cstring>
#include <fstream>
#include <iterator>

#include "common/base64.h"
#include "support/test_window.h"

namespace ostrel::test {
namespace {

void append_bytes(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

void no_flush(png_structp) {}

int samples_per_pixel(int color_type) {
  switch (color_type) {
    case 0: return 1;
    case 2: return 3;
    case 3: return 1;
    case 4: return 2;
    default: return 4;
  }
}

}  // namespace

std::vector<uint8_t> make_png(const PngSpec& spec) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  const size_t row_bytes = (size_t{spec.width} * samples_per_pixel(spec.color_type) * spec.bit_depth + 7) / 8;
  std::vector<uint8_t> samples = spec.samples;
  samples.resize(row_bytes * spec.height);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng failed";
    return {};
  }
  png_set_write_fn(png, &out, append_bytes, no_flush);
  png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, spec.color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (spec.color_type == 3) {
    png_color palette[2] = {{0, 0, 0}, {255, 255, 255}};
    png_set_PLTE(png, info, palette, 2);
  }
  if (spec.ppm) png_set_pHYs(png, info, *spec.ppm, *spec.ppm, spec.unit);
  png_write_info(png, info);
  for (uint32_t y = 0; y < spec.height; ++y) png_write_row(png, samples.data() + row_bytes * y);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::vector<uint8_t> png_of(const RgbImage& image, std::optional<double> dpi) {
  PngSpec spec;
  spec.width = image.width;
  spec.height = image.height;
  spec.samples = image.pixels;
  if (dpi) spec.ppm = dpi_to_pixels_per_metre(*dpi);
  return make_png(spec);
}

std::string b64(const std::vector<uint8_t>& bytes) { return base64_encode(bytes); }

Json png_param(const RgbImage& image, std::optional<double> dpi) { return Json{{"data", b64(png_of(image, dpi))}}; }

RgbImage pattern_image(uint32_t seed, int x, int y, uint32_t w, uint32_t h) {
  RgbImage out(w, h);
  for (uint32_t row = 0; row < h; ++row) {
    for (uint32_t col = 0; col < w; ++col) {
      const Rgb c = pattern_pixel(seed, x + static_cast<int>(col), y + static_cast<int>(row));
      uint8_t* p = out.at(col, row);
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
    }
  }
  return out;
}

RgbImage block_pattern(uint32_t seed, uint32_t w, uint32_t h, uint32_t block) {
  RgbImage out(w, h);
  for (uint32_t row = 0; row < h; ++row) {
    for (uint32_t col = 0; col < w; ++col) {
      const Rgb c = pattern_pixel(seed, static_cast<int>(col / block), static_cast<int>(row / block));
      uint8_t* p = out.at(col, row);
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
    }
  }
  return out;
}

RgbImage enlarge(const RgbImage& image, uint32_t factor) {
  RgbImage out(image.width * factor, image.height * factor);
  for (uint32_t y = 0; y < out.height; ++y) {
    for (uint32_t x = 0; x < out.width; ++x) std::memcpy(out.at(x, y), image.at(x / factor, y / factor), 3);
  }
  return out;
}

void paste(RgbImage& onto, const RgbImage& part, uint32_t x, uint32_t y) {
  for (uint32_t row = 0; row < part.height; ++row) {
    std::memcpy(onto.at(x, y + row), part.row(row), size_t{part.width} * 3);
  }
}

std::optional<PngFile> read_png_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto header = read_png_header(bytes);
  auto rgba = decode_png_rgba(bytes);
  if (!header || !rgba) return std::nullopt;
  return PngFile{*header, std::move(*rgba)};
}

std::filesystem::path PrivateTmp::capture_folder() const {
  return dir_.path() / ("ostrel-" + std::to_string(::geteuid()));
}

HostReply NativeHost::call(std::string_view method, const Json& params) {
  if (!client_) client_ = std::make_unique<NativeHostClient>();
  auto reply = client_->call(method, params);
  if (!reply) return Error::general("(no reply from the native host)");
  if (const Json* error = json_member(*reply, "error")) return error_from_text(error->value("message", ""));
  return reply->value("result", Json());
}

std::string NativeHost::text(std::string_view method, const Json& params) {
  HostReply r = call(method, params);
  return r.ok() ? to_compact_json(r.value()) : "error: " + r.error().text();
}

}  // namespace ostrel::test
