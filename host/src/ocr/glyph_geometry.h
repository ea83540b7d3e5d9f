#pragma once
// Where a text line's glyphs lie: grey planes and boxes turned by quarter
// turns, the recogniser's rough character places fitted to the line's ink,
// and the words cut by the side of a tile.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/rect.h"
#include "image/rgb_image.h"
#include "ocr/ocr_engine.h"
#include "ocr/text_lines.h"

namespace ostrel {

// One grey channel of a line, rows back to back.
struct Plane {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
  uint8_t at(int x, int y) const { return pixels[size_t(y) * width + x]; }
};

// The plain grey of an area of an RGB image (the area lies inside it).
Plane grey_plane(const RgbImage& image, const RectU32& area);

// Otsu's threshold over the pixels of a box: values at or below it are one
// side, those above it the other.
int otsu_threshold(const Plane& plane, const TextBox& box);

// A clockwise quarter turn of the plane.
Plane rotate_clockwise(const Plane& in);

// A clockwise quarter turn of a plane `height` pixels high moves (x, y) to
// (height - 1 - y, x); these move boxes the same way and back.
TextBox turn_box(const TextBox& b, int height);
TextBox unturn_box(const TextBox& b, int height);

// One recognised character and where it lies on the line.
struct Glyph {
  char32_t code_point = 0;
  TextBox box;
  bool inked = false;
};

// The recogniser places characters only roughly along the line and gives
// them the line's height. The columns of the detected line that hold ink
// form runs; the runs are split into the line's words, and within a word
// each run goes to the character whose place it lies in (or nearest to).
// The characters take the boxes of their ink; one without ink of its own
// (its glyph touches a neighbour's) takes the box of its nearest inked
// neighbour in the word.
void fit_to_ink(std::vector<Glyph>& glyphs, const Plane& plane, const TextBox& line);

// The line without the words whose ink reaches a cut side; nothing when no
// word is left.
OcrLineChars without_cut_words(OcrLineChars line, const CutSides& cut, uint32_t width, uint32_t height);

}  // namespace ostrel
