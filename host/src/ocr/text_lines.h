#pragma once
// The text lines of a prepared screen image (dark ink on white, see
// screen_text.h), found from its ink: letters are the connected components of
// the ink, and a line is a row of letters whose gaps stay within a fraction
// of the letters' height. A gap wider than that (between two buttons, menu
// items or table cells) starts a new line. Ink whose letters stand above
// each other rather than side by side is turned text; those regions are
// answered apart, for a layout pass that can orient them.

#include <algorithm>
#include <vector>

#include "ocr/screen_text.h"

namespace ostrel {

// A box in whole pixels.
struct TextBox {
  int left = 0;
  int top = 0;
  int right = 0;  // one past
  int bottom = 0;
};

// Grows `box` to hold `by` as well.
inline void extend(TextBox& box, const TextBox& by) {
  box.left = std::min(box.left, by.left);
  box.top = std::min(box.top, by.top);
  box.right = std::max(box.right, by.right);
  box.bottom = std::max(box.bottom, by.bottom);
}

// A line found. A lone piece of ink shaped as a glyph may also be a
// drawing (a tick, an icon's figure): such a line is text only when the
// recogniser reads it surely.
struct TextLine {
  TextBox box;
  bool lone = false;
};

struct TextLayout {
  std::vector<TextLine> lines;   // upright lines, top to bottom, then left to right
  std::vector<TextBox> turned;   // regions of turned text
};

TextLayout find_text_lines(const GreyImage& page);

}  // namespace ostrel
