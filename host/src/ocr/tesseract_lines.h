#pragma once
// Tesseract on text lines: the layout pass that finds turned lines and the
// recogniser that reads one line.

#include <vector>

#include "common/result.h"
#include "ocr/ocr_engine.h"
#include "ocr/screen_text.h"
#include "ocr/text_lines.h"

namespace tesseract {
class TessBaseAPI;
}

namespace ostrel {

// A text line in the prepared image's pixels.
struct LineBox : TextBox {
  int clockwise_turns = 0;  // quarter turns that make the line's text upright
  int pieces = 0;           // pieces of ink it holds (see TextLine)
  double cell_width = 0;    // the cells of the terminal's grid it stands on
  double cell_middle = 0;   // (see TextLine)
};

// Whole pixels per side around a line, so that the recogniser sees the
// glyphs' edges and a little background.
int line_padding(const LineBox& box);

// Detected lines of one prepared image, in Tesseract's reading order.
std::vector<LineBox> detect_lines(tesseract::TessBaseAPI& api, const GreyImage& grey);

// Recognises one line of the prepared image. Rectangles come back in the
// prepared image's pixels.
Result<OcrLineChars> recognize_line(tesseract::TessBaseAPI& api, const PreparedImage& page, const LineBox& box);

}  // namespace ostrel
