#include "ocr/tesseract_lines.h"

#include <tesseract/baseapi.h>
#include <tesseract/pageiterator.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <numeric>

#include "common/text.h"
#include "ocr/glyph_geometry.h"
#include "resize/resize.h"

namespace ostrel {
namespace {

using tesseract::TessBaseAPI;

// Lines whose text is this short are enlarged before recognition.
constexpr int kSmallTextHeight = 14;
// Pixels of the ink image below this are a line's solid ink; a line whose
// solid ink and background differ by less than kMinStretch in plain grey is
// read from the ink image.
constexpr uint8_t kSolidInk = 64;
constexpr int kMinStretch = 24;

// The pixels (x0, y0) to (x1, y1) of a line as the recogniser reads them:
// the plain grey stretched from the line's ink (black) to its background
// (white), so that the glyphs keep the shades they were drawn with, and white
// wherever the ink image finds no ink (other fills, erased frames). The ink
// image itself serves when the line shows no clear ink and background.
Plane line_plane(const PreparedImage& page, const LineBox& box, int x0, int y0, int x1, int y1) {
  const GreyImage& ink = page.ink;
  const GreyImage& grey = page.grey;
  Plane plane{x1 - x0, y1 - y0, std::vector<uint8_t>(size_t(x1 - x0) * (y1 - y0))};
  std::array<uint32_t, 256> ground{}, marks{};
  for (int y = std::max(box.top, 0); y < std::min(box.bottom, int(ink.height)); ++y) {
    for (int x = std::max(box.left, 0); x < std::min(box.right, int(ink.width)); ++x) {
      const uint8_t v = *ink.at(uint32_t(x), uint32_t(y));
      if (v == 255) ++ground[*grey.at(uint32_t(x), uint32_t(y))];
      if (v < kSolidInk) ++marks[*grey.at(uint32_t(x), uint32_t(y))];
    }
  }
  auto quantile = [](const std::array<uint32_t, 256>& histogram, double q) {
    const uint64_t total = std::accumulate(histogram.begin(), histogram.end(), uint64_t{0});
    uint64_t seen = 0;
    for (int v = 0; v < 256; ++v) {
      seen += histogram[v];
      if (total > 0 && double(seen) >= q * double(total)) return v;
    }
    return 255;
  };
  const uint64_t ground_count = std::accumulate(ground.begin(), ground.end(), uint64_t{0});
  const uint64_t mark_count = std::accumulate(marks.begin(), marks.end(), uint64_t{0});
  const int background = quantile(ground, 0.5);
  const bool light_text = quantile(marks, 0.5) > background;
  const int solid = quantile(marks, light_text ? 0.95 : 0.05);
  const bool stretch = ground_count > 0 && mark_count > 0 && std::abs(solid - background) >= kMinStretch;
  for (int y = y0; y < y1; ++y) {
    uint8_t* out = &plane.pixels[size_t(y - y0) * plane.width];
    for (int x = x0; x < x1; ++x) {
      const uint8_t v = *ink.at(uint32_t(x), uint32_t(y));
      if (!stretch || v == 255) {
        out[x - x0] = v;
      } else {
        const int g = *grey.at(uint32_t(x), uint32_t(y));
        out[x - x0] = uint8_t(std::clamp(255 * (g - solid) / (background - solid), 0, 255));
      }
    }
  }
  return plane;
}

}  // namespace

int line_padding(const LineBox& box) {
  const int thickness = std::min(box.right - box.left, box.bottom - box.top);
  return std::clamp(thickness / 4, 3, 16);
}

std::vector<LineBox> detect_lines(TessBaseAPI& api, const GreyImage& grey) {
  std::vector<LineBox> lines;
  api.SetImage(grey.pixels.data(), static_cast<int>(grey.width), static_cast<int>(grey.height), 1,
               static_cast<int>(grey.width));
  api.SetSourceResolution(96);
  std::unique_ptr<tesseract::PageIterator> it(api.AnalyseLayout());
  if (!it) return lines;  // nothing that looks like text
  it->Begin();
  do {
    if (!tesseract::PTIsTextType(it->BlockType())) continue;
    int l = 0, t = 0, r = 0, b = 0;
    if (!it->BoundingBox(tesseract::RIL_WORD, &l, &t, &r, &b)) continue;
    if (lines.empty() || it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) {
      tesseract::Orientation orientation = tesseract::ORIENTATION_PAGE_UP;
      tesseract::WritingDirection direction;
      tesseract::TextlineOrder order;
      float deskew = 0;
      it->Orientation(&orientation, &direction, &order, &deskew);
      // Quarter turns clockwise that bring the text's "up" to the top.
      static constexpr int kTurns[] = {0, 3, 2, 1};
      lines.push_back(LineBox{{l, t, r, b}, kTurns[orientation & 3]});
    } else {
      LineBox& line = lines.back();
      line.left = std::min(line.left, l);
      line.top = std::min(line.top, t);
      line.right = std::max(line.right, r);
      line.bottom = std::max(line.bottom, b);
    }
  } while (it->Next(tesseract::RIL_WORD));
  return lines;
}

Result<OcrLineChars> recognize_line(TessBaseAPI& api, const PreparedImage& page, const LineBox& box) {
  const GreyImage& grey = page.ink;
  const int pad = line_padding(box);
  const int x0 = std::max(0, box.left - pad);
  const int y0 = std::max(0, box.top - pad);
  const int x1 = std::min(static_cast<int>(grey.width), box.right + pad);
  const int y1 = std::min(static_cast<int>(grey.height), box.bottom + pad);
  if (x1 <= x0 || y1 <= y0) return OcrLineChars{};
  Plane upright = line_plane(page, box, x0, y0, x1, y1);
  TextBox line{box.left - x0, box.top - y0, box.right - x0, box.bottom - y0};
  // Heights of the crop before each quarter turn, to map boxes back.
  std::vector<int> heights;
  for (int i = 0; i < box.clockwise_turns; ++i) {
    heights.push_back(upright.height);
    line = turn_box(line, upright.height);
    upright = rotate_clockwise(upright);
  }
  const int scale = line.bottom - line.top < kSmallTextHeight ? 2 : 1;
  Plane input = upright;
  if (scale != 1) {
    input =
        Plane{upright.width * scale, upright.height * scale,
              resize_pixels(upright.pixels, uint32_t(upright.width), uint32_t(upright.height), 1,
                            uint32_t(upright.width * scale), uint32_t(upright.height * scale), ResizeFilter::Triangle)};
  }

  api.SetImage(input.pixels.data(), input.width, input.height, 1, input.width);
  api.SetSourceResolution(96 * scale);
  if (api.Recognize(nullptr) != 0) return Error::general("Tesseract could not read a text line");
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  std::vector<Glyph> glyphs;
  if (it && !it->Empty(tesseract::RIL_SYMBOL)) {
    it->Begin();
    do {
      std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_SYMBOL));
      int l = 0, t = 0, r = 0, b = 0;
      if (!text || !it->BoundingBox(tesseract::RIL_SYMBOL, &l, &t, &r, &b)) continue;
      const TextBox place{l / scale, t / scale, (r + scale - 1) / scale, (b + scale - 1) / scale};
      if (!glyphs.empty() && it->IsAtBeginningOf(tesseract::RIL_WORD)) glyphs.push_back(Glyph{U' ', place});
      for (char32_t cp : utf8_code_points(text.get())) glyphs.push_back(Glyph{cp, place});
    } while (it->Next(tesseract::RIL_SYMBOL));
  }
  if (glyphs.empty()) return OcrLineChars{};
  fit_to_ink(glyphs, upright, line);
  std::vector<OcrChar> chars;
  chars.reserve(glyphs.size());
  for (const Glyph& g : glyphs) {
    TextBox b = g.box;
    for (auto h = heights.rbegin(); h != heights.rend(); ++h) b = unturn_box(b, *h);
    chars.push_back(OcrChar{g.code_point, b.left + x0, b.top + y0, b.right + x0, b.bottom + y0});
  }
  return OcrLineChars{std::move(chars)};
}

}  // namespace ostrel
