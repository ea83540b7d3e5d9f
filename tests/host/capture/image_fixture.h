#pragma once
// Helpers of the image-command tests: PNG files of any kind, image
// parameters, the test window's pattern as an image, a private temporary
// folder, and calls over native messaging.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "dispatch/host_dispatch.h"
#include "png/png_codec.h"
#include "image/rgb_image.h"
#include "support/native_client.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace ostrel::test {

struct PngSpec {
  uint32_t width = 1;
  uint32_t height = 1;
  int bit_depth = 8;
  int color_type = 2;             // as in IHDR
  std::vector<uint8_t> samples;   // rows back to back; zeros when empty
  std::optional<uint32_t> ppm;    // pHYs in both directions
  int unit = 1;                   // pHYs unit
};

// A PNG as the PngSpec describes it, written with libpng (pHYs only when ppm is set).
std::vector<uint8_t> make_png(const PngSpec& spec);

// An RGB PNG of the image, with pHYs for `dpi` when given.
std::vector<uint8_t> png_of(const RgbImage& image, std::optional<double> dpi);

std::string b64(const std::vector<uint8_t>& bytes);

// {"data": base64 of a PNG of the image (with pHYs for dpi when given)}.
Json png_param(const RgbImage& image, std::optional<double> dpi = std::nullopt);

// The test window's textured pattern with this seed, window pixels
// [x, x + w) x [y, y + h).
RgbImage pattern_image(uint32_t seed, int x, int y, uint32_t w, uint32_t h);

// Blocks of 4 x 4 pixels with hashed colours: a pattern that survives resampling.
RgbImage block_pattern(uint32_t seed, uint32_t w, uint32_t h, uint32_t block = 4);

// Every pixel enlarged to a factor x factor square.
RgbImage enlarge(const RgbImage& image, uint32_t factor);

// A copy of `part` placed into `onto` at (x, y).
void paste(RgbImage& onto, const RgbImage& part, uint32_t x, uint32_t y);

// A PNG file read back: its header and its pixels as RGBA.
struct PngFile {
  PngHeader header;
  RgbaImage rgba;
};
std::optional<PngFile> read_png_file(const std::filesystem::path& path);

// TMPDIR pointed at a fresh folder for the test, so the fixed-name captures of
// parallel tests do not meet.
class PrivateTmp {
 public:
  PrivateTmp() { env_.set("TMPDIR", dir_.path().string()); }
  const std::filesystem::path& path() const { return dir_.path(); }
  // Where the fixed-name captures go.
  std::filesystem::path capture_folder() const;

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// Host calls over native messaging, the program started on the first call so
// that it inherits the environment the test set up by then.
class NativeHost {
 public:
  HostReply call(std::string_view method, const Json& params = Json::object());
  // The compact JSON of an answer, or "error: " and the text.
  std::string text(std::string_view method, const Json& params = Json::object());

 private:
  std::unique_ptr<NativeHostClient> client_;
};

}  // namespace ostrel::test
