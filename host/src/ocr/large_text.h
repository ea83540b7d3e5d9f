#pragma once
// Text far larger than the text of a user interface: headings, game scores,
// a crop enlarged before it is read. The screen preparation measures fills,
// frames and strokes for text of UI size (the strokes of large glyphs pass
// for fills, the ring of a large 0 round its dot for a frame), and the
// recogniser misreads glyphs far taller than it works best at. So large text
// is found on reduced copies of the image, where it has UI size again, and
// each of its lines is read from a copy of its own reduced to the size the
// recogniser reads best; the words' rectangles are then fitted to the ink in
// the image's own pixels. The same text read at the image's own size gives
// way to it, unless it settles a disagreement: each line is read a second
// time, reduced less, and where the two readings differ, the reading at the
// image's own size is kept when the second reading agrees with it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "image/rect.h"
#include "image/rgb_image.h"
#include "ocr/ocr_engine.h"
#include "ocr/read_text.h"
#include "ocr/text_lines.h"

namespace ostrel {

// Lines whose box is at least this many pixels high are large text.
inline constexpr int kLargeTextHeight = 32;

// A line of large text and how it is read.
struct LargeLine {
  TextBox box;      // the line's ink, in pixels of the image
  RectU32 area;     // the piece of the image read for it: the line and a margin
  CutSides cut;     // the piece's sides that lie inside the image
  RgbImage piece;   // the piece as it is read, reduced
  RgbImage second;  // the piece reduced less, read to check the first reading
};

// The lines of large text in an image, top to bottom.
std::vector<LargeLine> find_large_lines(const RgbImage& image);

// The lines read from one of a line's reduced pieces, in the image's pixels:
// what lies outside the line's box is dropped, and each word's rectangle is
// fitted to the ink of the image.
std::vector<OcrLine> large_line_text(const RgbImage& image, const LargeLine& line, const RgbImage& piece,
                                     const std::vector<OcrLineChars>& read);

// The large line that holds most of a line's ink, when large lines hold at
// least half of it and the line is about as high: the same text read at the
// image's own size, where its glyphs are too large.
std::optional<size_t> large_line_holding(const OcrLine& line, const std::vector<LargeLine>& large);

}  // namespace ostrel
