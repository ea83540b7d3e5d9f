// Reading rendered UI text with the real Tesseract models: how many painted
// words come back exactly, and whether their rectangles lie on the ink.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "common/base64.h"
#include "dispatch/host_dispatch.h"
#include "image/png_codec.h"
#include "ocr/ocr_image.h"
#include "support/ocr_models.h"
#include "support/ocr_text_painter.h"

namespace ostrel {
namespace {

using test::PaintedWord;
using test::Rgb;
using test::TestOcrModels;
using test::TextPainter;

// How far (pixels) a word's rectangle may reach past the ink it was read from.
constexpr double kRectSlack = 2;

std::string png_base64(const RgbImage& image) {
  auto png = encode_png(image.pixels, image.width, image.height, PixelLayout::Rgb, 3780);
  EXPECT_TRUE(png) << png.error();
  return base64_encode(std::span<const uint8_t>(*png));
}

struct ReadWord {
  std::string text;
  double x, y, width, height;
  bool used = false;
};

struct Score {
  size_t painted = 0;
  size_t exact = 0;
  size_t outside = 0;
  std::string report;
};

// Pairs each painted word with an unused read word of the same text whose
// centre lies on the painted word's box.
Score score(const std::vector<PaintedWord>& painted, const Json& answer) {
  std::vector<ReadWord> read;
  for (const auto& line : answer["lines"]) {
    for (const auto& w : line["words"]) {
      const auto& r = w["rect"];
      read.push_back({w["text"].get<std::string>(), r["x"].get<double>(), r["y"].get<double>(),
                      r["width"].get<double>(), r["height"].get<double>()});
    }
  }
  Score s;
  s.painted = painted.size();
  std::ostringstream misses, outside;
  for (const auto& p : painted) {
    ReadWord* found = nullptr;
    for (auto& r : read) {
      const double cx = r.x + r.width / 2, cy = r.y + r.height / 2;
      if (!r.used && r.text == p.text && cx >= p.x && cx <= p.x + p.width && cy >= p.y && cy <= p.y + p.height) {
        found = &r;
        break;
      }
    }
    if (found == nullptr) {
      misses << " " << p.text << "@" << p.x << "," << p.y;
      continue;
    }
    found->used = true;
    ++s.exact;
    if (found->x < p.x - kRectSlack || found->y < p.y - kRectSlack ||
        found->x + found->width > p.x + p.width + kRectSlack ||
        found->y + found->height > p.y + p.height + kRectSlack) {
      ++s.outside;
      outside << " " << p.text << " read {" << found->x << "," << found->y << "," << found->width << ","
              << found->height << "} painted {" << p.x << "," << p.y << "," << p.width << "," << p.height << "}";
    }
  }
  s.report = "missed:" + misses.str() + "\noutside the ink:" + outside.str();
  return s;
}

void expect_reads_well(const test::TextPage& page) {
  ASSERT_GE(page.words.size(), 200u);
  auto answer = host_dispatch("ocr_image", Json{{"content", png_base64(page.image)}});
  ASSERT_TRUE(answer) << answer.error();
  const Score s = score(page.words, *answer);
  const double share = double(s.exact) / double(s.painted);
  EXPECT_GE(share, 0.95) << s.exact << " of " << s.painted << " words read exactly\n" << s.report;
  EXPECT_EQ(s.outside, 0u) << s.report;
}

struct Colours {
  const char* name;
  Rgb background;
  Rgb text;
};

void PrintTo(const Colours& c, std::ostream* os) { *os << c.name; }

class ReadsUiText : public ::testing::TestWithParam<Colours> {};

TEST_P(ReadsUiText, AtLeast95PercentOfTheWordsOnTheirInk) {
  TestOcrModels models;
  auto painter = TextPainter::open();
  ASSERT_TRUE(painter);
  const Colours c = GetParam();
  // At most 1024 pixels each way: read whole, in one pass.
  expect_reads_well(test::render_word_lines(*painter, 1000, 1000, 11, c.background, c.text));
}

INSTANTIATE_TEST_SUITE_P(Colours, ReadsUiText,
                         ::testing::Values(Colours{"DarkOnWhite", {255, 255, 255}, {20, 20, 20}},
                                           Colours{"DarkOnGrey", {236, 240, 244}, {40, 44, 52}},
                                           Colours{"LightOnDark", {30, 30, 30}, {220, 220, 220}},
                                           Colours{"WhiteOnBlue", {20, 40, 80}, {255, 255, 255}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadsUiText, AScreenshotInTiles) {
  TestOcrModels models;
  auto painter = TextPainter::open();
  ASSERT_TRUE(painter);
  // Panels of both kinds; 1920 x 1080 is read in four overlapping tiles.
  expect_reads_well(test::render_ui_page(*painter, 1920, 1080, 5));
}

}  // namespace
}  // namespace ostrel
