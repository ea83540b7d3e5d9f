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

// A line found, how many pieces of ink it holds, and the cells of a
// terminal's page when it stands on their grid: their width (0 when it
// stands on none) and the middle of one of them.
// Ink that is no text (a tick, an icon's figure, a texture) looks like a
// glyph or two now and then: the recogniser must read a line surely for it
// to be text, the more surely the fewer pieces it holds, unless the page's
// grid shows it to be a row of a terminal. On the grid, a word space is a
// blank cell.
struct TextLine {
  TextBox box;
  int pieces = 0;
  double cell_width = 0;
  double cell_middle = 0;
};

struct TextLayout {
  std::vector<TextLine> lines;   // upright lines, top to bottom, then left to right
  std::vector<TextBox> turned;   // regions of turned text
};

TextLayout find_text_lines(const GreyImage& page);

}  // namespace ostrel
