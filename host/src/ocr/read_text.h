#pragma once
// Reading the text of an image: whole up to kOcrTileSize in both directions,
// else in overlapping tiles read together on the engine's threads, whose
// lines are merged. Lines of large text are read apart, each reduced to the
// size the recogniser reads best (large_text.h).

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "image/rect.h"
#include "image/rgb_image.h"
#include "ocr/ocr_engine.h"

namespace ostrel {

struct OcrWord {
  std::string text;
  double x = 0;  // pixels of the whole image; whole numbers
  double y = 0;
  double width = 0;
  double height = 0;
};

struct OcrLine {
  std::string text;  // the line's characters, spaces included
  std::vector<OcrWord> words;
};

// Images up to this size in both directions are read whole.
inline constexpr uint32_t kOcrTileSize = 1024;

// The tiles of an image larger than kOcrTileSize, row by row from the top.
std::vector<RectU32> plan_ocr_tiles(uint32_t width, uint32_t height);

// The lines of a tile from the engine's recognised lines: unreadable and blank
// lines skipped, words split at spaces, moved by the offset.
std::vector<OcrLine> lines_from_chars(const std::vector<OcrLineChars>& lines, double offset_x, double offset_y);

// Drops the lines of overlapping tiles that repeat longer lines, then orders
// the rest top to bottom and left to right.
std::vector<OcrLine> merge_tile_lines(std::vector<OcrLine> lines);

// The lines of an image's text, in pixels of the image, on the process's
// engine. Errors: the models-missing text, "ocr_failed: ..." and
// "bad_image: ..." texts.
Result<std::vector<OcrLine>> read_text(const RgbImage& image);

// The same on a given engine.
Result<std::vector<OcrLine>> read_text(OcrEngine& engine, const RgbImage& image);

}  // namespace ostrel
