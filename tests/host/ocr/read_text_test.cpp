// read_text, the typed reading that the watches use, against the ocr_image
// method on the same pixels: the same lines, read whole and in tiles.
#include <gtest/gtest.h>

#include "common/base64.h"
#include "dispatch/host_dispatch.h"
#include "png/png_codec.h"
#include "ocr/ocr_image.h"
#include "support/ocr_models.h"
#include "support/ocr_text_painter.h"

namespace ostrel {
namespace {

using test::Rgb;
using test::TestOcrModels;
using test::TextPainter;

TEST(ReadText, AnswersTheLinesTheOcrMethodAnswersForTheSamePixels) {
  TestOcrModels models;
  auto painter = TextPainter::open();
  ASSERT_TRUE(painter);
  // The first is read whole; the second is wider than a tile, with words in
  // each tile and across the overlap.
  for (const uint32_t width : {600u, 1400u}) {
    RgbImage image(width, 120);
    test::fill_image_rect(image, 0, 0, int(width), 120, Rgb{255, 255, 255});
    for (int x = 20; x + 200 < int(width); x += 230) {
      painter->draw(image, x, 20, "Open Save Close", 16.0f, Rgb{30, 30, 30});
      painter->draw(image, x + 40, 70, "Undo Redo", 14.0f, Rgb{30, 30, 30});
    }
    auto lines = read_text(image);
    ASSERT_TRUE(lines) << lines.error();
    EXPECT_FALSE(lines->empty()) << width;
    auto png = encode_png(image.pixels, image.width, image.height, PixelLayout::Rgb, 3780);
    ASSERT_TRUE(png);
    auto answer = host_dispatch("ocr_image", Json{{"content", base64_encode(*png)}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(ocr_answer_json(*lines), *answer) << width;
  }
}

}  // namespace
}  // namespace ostrel
