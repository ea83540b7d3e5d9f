#pragma once
// OCR of one image: the host method ocr_image, with large images read in
// overlapping tiles whose lines are merged.

#include <cstdint>
#include <string>
#include <vector>

#include "common/host_reply.h"
#include "common/json.h"
#include "common/result.h"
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

struct OcrTile {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Images up to this size in both directions are read whole.
inline constexpr uint32_t kOcrTileSize = 1024;

// The tiles of an image larger than kOcrTileSize, row by row from the top.
std::vector<OcrTile> plan_ocr_tiles(uint32_t width, uint32_t height);

// The lines of a tile from the engine's recognised lines: unreadable and blank
// lines skipped, words split at spaces, moved by the offset.
std::vector<OcrLine> lines_from_chars(const std::vector<OcrLineChars>& lines, double offset_x, double offset_y);

// Drops the lines of overlapping tiles that repeat longer lines, then orders
// the rest top to bottom and left to right.
std::vector<OcrLine> merge_tile_lines(std::vector<OcrLine> lines);

// Reads one image (a tile) with its pixel offset in the whole image.
Result<std::vector<OcrLine>> recognize_tile(OcrEngine& engine, const RgbImage& image, double offset_x, double offset_y);

// {"text", "lines": [{"text", "words": [{"text", "rect"}]}]}.
Json ocr_answer_json(const std::vector<OcrLine>& lines);

// The host method ocr_image: {"content": base64} or {"path": file}.
HostReply run_ocr_image(const Json& params);

}  // namespace ostrel
