// A pattern of one flat colour scores 0 everywhere by design; its colour is
// read from the file so that a miss can say which colour search finds it.
#include <gtest/gtest.h>

#include "capture/image_search.h"
#include "png/png_codec.h"

namespace ostrel {
namespace {

std::vector<uint8_t> png_of(const RgbImage& image) {
  auto png = encode_png(image.pixels, image.width, image.height, PixelLayout::Rgb, 3780);
  EXPECT_TRUE(png) << png.error();
  return png ? *png : std::vector<uint8_t>();
}

RgbImage filled(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b) {
  RgbImage image(width, height);
  for (size_t i = 0; i < image.pixels.size(); i += 3) {
    image.pixels[i] = r;
    image.pixels[i + 1] = g;
    image.pixels[i + 2] = b;
  }
  return image;
}

TEST(SingleColourPattern, AFlatImageNamesItsColour) {
  RgbImage one_off = filled(40, 30, 0, 0, 255);
  one_off.at(39, 29)[2] = 254;  // one pixel a shade apart: no longer flat
  const struct {
    const char* what;
    std::vector<uint8_t> file;
    std::optional<std::string> colour;
  } cases[] = {
      {"a blue rectangle", png_of(filled(40, 30, 0, 0, 255)), "#0000ff"},
      {"one pixel", png_of(filled(1, 1, 0xdc, 0x1e, 0x28)), "#dc1e28"},
      {"a shade apart", png_of(one_off), std::nullopt},
      {"no image", std::vector<uint8_t>{'n', 'o', 't', ' ', 'p', 'n', 'g'}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(single_colour_of_image_file(c.file), c.colour) << c.what;

  EXPECT_EQ(single_colour_miss_note("#0000ff"),
            " — the image is a single colour (#0000ff), which image search never matches (a flat pattern has "
            "nothing to compare): osr.findColor('#0000ff', {scope: 'desktop'}) finds it");
}

}  // namespace
}  // namespace ostrel
