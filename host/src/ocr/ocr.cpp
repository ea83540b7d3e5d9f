#include "ocr/ocr.h"

#include <iterator>

#include "ocr/ocr_engine.h"
#include "ocr/ocr_models.h"

namespace ostrel {
namespace {

std::string failure_text(const OcrFailure& failure) {
  switch (failure.stage) {
    case OcrStage::Input: return "bad_image: " + failure.reason;
    case OcrStage::Detect: return "ocr_failed: detect: " + failure.reason;
    case OcrStage::Recognize: break;
  }
  return "ocr_failed: recognize: " + failure.reason;
}

}  // namespace

Result<std::vector<OcrLine>> read_text(const RgbImage& image) {
  auto engine = access_ocr_engine();
  if (!engine) return Error{engine.error()};
  if (image.width <= kOcrTileSize && image.height <= kOcrTileSize) return recognize_tile(**engine, image, 0, 0);

  const std::vector<OcrTile> tiles = plan_ocr_tiles(image.width, image.height);
  std::vector<RgbImage> tile_images;
  tile_images.reserve(tiles.size());
  std::vector<OcrPiece> pieces;
  for (const OcrTile& t : tiles) tile_images.push_back(crop_image(image, RectU32{t.x, t.y, t.width, t.height}));
  for (size_t i = 0; i < tiles.size(); ++i) {
    const OcrTile& t = tiles[i];
    // Text at a side shared with a neighbouring tile is cut there and whole
    // in the neighbour, which the overlap makes hold it.
    pieces.push_back(
        {&tile_images[i], CutSides{t.x > 0, t.y > 0, t.x + t.width < image.width, t.y + t.height < image.height}});
  }
  // The tiles' lines are taken in tile order, as if read one after the other.
  const auto readings = (*engine)->read_images(pieces);
  std::vector<OcrLine> lines;
  for (size_t i = 0; i < readings.size(); ++i) {
    if (readings[i].failure) return Error{failure_text(*readings[i].failure)};
    auto tile_lines = lines_from_chars(readings[i].lines, tiles[i].x, tiles[i].y);
    std::move(tile_lines.begin(), tile_lines.end(), std::back_inserter(lines));
  }
  return merge_tile_lines(std::move(lines));
}

HostReply ocr_language_list_method(const Json&) { return Json::array({"en-US"}); }

}  // namespace ostrel
