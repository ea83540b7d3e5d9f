#include "ocr/read_text.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "common/text.h"
#include "ocr/large_text.h"
#include "ocr/ocr_models.h"
#include "ocr/text_pattern.h"

namespace ostrel {
namespace {

constexpr uint32_t kRowOverlap = 64;
constexpr uint32_t kColumnOverlap = 192;

uint32_t ceil_div(uint32_t a, uint32_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// [start, end) of each band along one side.
std::vector<std::pair<uint32_t, uint32_t>> bands(uint32_t length, uint32_t overlap) {
  const uint32_t count = std::max<uint32_t>(1, ceil_div(length, kOcrTileSize));
  const uint32_t band = ceil_div(length, count);
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t start = uint64_t{i} * band;
    const uint64_t end = uint64_t{i + 1} * band + overlap;
    out.emplace_back(static_cast<uint32_t>(start > overlap ? start - overlap : 0),
                     static_cast<uint32_t>(std::min<uint64_t>(length, end)));
  }
  return out;
}

Error failure_error(const OcrFailure& failure) {
  switch (failure.stage) {
    case OcrStage::Input: return Error::bad_image(failure.reason);
    case OcrStage::Detect: return Error::ocr_failed("detect: " + failure.reason);
    case OcrStage::Recognize: break;
  }
  return Error::ocr_failed("recognize: " + failure.reason);
}

// A word's text without the punctuation around it; a run without any letter
// or digit stays as it is.
std::u32string trimmed_word(std::u32string_view run) {
  size_t first = 0;
  while (first < run.size() && !is_unicode_alphanumeric(run[first])) ++first;
  if (first == run.size()) return std::u32string(run);
  size_t last = run.size();
  while (last > first && !is_unicode_alphanumeric(run[last - 1])) --last;
  return std::u32string(run.substr(first, last - first));
}

// Reading order: lines on one row left to right, rows top to bottom. Two
// lines share a row when they overlap by at least half the lower one's
// height, so that words of several sizes set on one baseline ("Total:" in
// small print beside a large "42") come in the order they stand, although
// the larger line's top is higher. Lines are taken from the top, and each
// goes before the first line taken that it precedes; a line without words
// goes last.
void sort_lines_by_place(std::vector<OcrLine>& lines) {
  struct Extent {
    double top = 0, bottom = 0, left = 0;
    bool words = false;
  };
  auto extent_of = [](const OcrLine& line) {
    Extent e;
    for (const auto& w : line.words) {
      if (!e.words) {
        e = Extent{w.y, w.y + w.height, w.x, true};
        continue;
      }
      e.top = std::min(e.top, w.y);
      e.bottom = std::max(e.bottom, w.y + w.height);
      e.left = std::min(e.left, w.x);
    }
    return e;
  };
  std::vector<std::pair<Extent, OcrLine>> by_top;
  by_top.reserve(lines.size());
  for (auto& line : lines) by_top.emplace_back(extent_of(line), std::move(line));
  std::stable_sort(by_top.begin(), by_top.end(), [](const auto& a, const auto& b) {
    if (a.first.words != b.first.words) return a.first.words;
    return std::pair(a.first.top, a.first.left) < std::pair(b.first.top, b.first.left);
  });
  const auto precedes = [](const Extent& a, const Extent& b) {
    if (!a.words || !b.words) return false;
    const double shared = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
    const double lower = std::min(a.bottom - a.top, b.bottom - b.top);
    return shared > 0 && 2 * shared >= lower && a.left < b.left;
  };
  std::vector<std::pair<Extent, OcrLine>> ordered;
  ordered.reserve(by_top.size());
  for (auto& entry : by_top) {
    const auto at = std::find_if(ordered.begin(), ordered.end(),
                                 [&](const auto& placed) { return precedes(entry.first, placed.first); });
    ordered.insert(at, std::move(entry));
  }
  lines.clear();
  for (auto& [extent, line] : ordered) lines.push_back(std::move(line));
}

// The words of lines in order, one space apart.
std::string words_of(const std::vector<OcrLine>& lines) {
  std::string out;
  for (const OcrLine& line : lines) {
    for (const OcrWord& word : line.words) out += (out.empty() ? "" : " ") + word.text;
  }
  return out;
}

bool covered(const OcrWord& word, const OcrWord& by) {
  if (!(word.width > 0) || !(word.height > 0)) return false;
  const double w = std::min(word.x + word.width, by.x + by.width) - std::max(word.x, by.x);
  const double h = std::min(word.y + word.height, by.y + by.height) - std::max(word.y, by.y);
  return w > 0 && h > 0 && w * h >= 0.5 * word.width * word.height;
}

// A line longer than a tile's overlap is cut by the tile sides, and each of
// the tiles it crosses reads a part of it: the longer part is kept first, and
// the other repeats some of its words (those in the overlap) and holds the
// rest. When every word it repeats is of one kept line and the rest
// continue that line past its end on the same row, the rest joins that
// line; answers whether it did.
bool continue_cut_line(std::vector<OcrLine>& kept, const OcrLine& line, const std::vector<const OcrLine*>& cover) {
  const auto first = std::find_if(cover.begin(), cover.end(), [](auto* c) { return c; });
  if (first == cover.end()) return false;
  const OcrLine* by = *first;
  // The repeated words are one run at the start or at the end of the line.
  size_t begin = 0, end = cover.size();
  while (begin < end && cover[begin] == nullptr) ++begin;
  while (end > begin && cover[end - 1] == nullptr) --end;
  if (std::any_of(cover.begin() + begin, cover.begin() + end, [&](auto* c) { return c != by; })) return false;
  const bool rest_after = begin == 0, rest_before = end == cover.size();
  if (rest_after == rest_before) return false;
  double top = by->words.front().y, bottom = top, left = by->words.front().x, right = left;
  for (const OcrWord& w : by->words) {
    top = std::min(top, w.y);
    bottom = std::max(bottom, w.y + w.height);
    left = std::min(left, w.x);
    right = std::max(right, w.x + w.width);
  }
  const size_t from = rest_after ? end : 0, to = rest_after ? cover.size() : begin;
  for (size_t i = from; i < to; ++i) {
    const OcrWord& w = line.words[i];
    const double shared = std::min(bottom, w.y + w.height) - std::max(top, w.y);
    const bool beyond = rest_after ? w.x >= right : w.x + w.width <= left;
    if (!beyond || 2 * shared < std::min(bottom - top, w.height)) return false;
  }
  // The line's text holds one run of characters per word, spaces between.
  std::vector<std::string> runs;
  for (size_t at = 0; at <= line.text.size();) {
    const size_t space = std::min(line.text.find(' ', at), line.text.size());
    if (space > at) runs.push_back(line.text.substr(at, space - at));
    at = space + 1;
  }
  if (runs.size() != line.words.size()) return false;
  OcrLine& joined = kept[size_t(by - kept.data())];
  std::string rest;
  for (size_t i = from; i < to; ++i) rest += (rest.empty() ? "" : " ") + runs[i];
  if (rest_after) {
    joined.text += " " + rest;
    joined.words.insert(joined.words.end(), line.words.begin() + std::ptrdiff_t(from), line.words.end());
  } else {
    joined.text = rest + " " + joined.text;
    joined.words.insert(joined.words.begin(), line.words.begin(), line.words.begin() + std::ptrdiff_t(to));
  }
  return true;
}

// The reading kept for a large line, from those of its two reduced pieces
// and the image's own reading of it: the first piece's, unless the second
// agrees with the image's own where the first does not (the own reading
// then), or the second holds the first's words and more (the first missed
// some: the second then). The image's own reading stands when neither piece
// was read.
std::vector<OcrLine> settle_large_reading(std::vector<OcrLine> first, std::vector<OcrLine> second,
                                          std::vector<OcrLine> own) {
  const std::string first_words = words_of(first), second_words = words_of(second), own_words = words_of(own);
  if (first_words.empty() && second_words.empty()) return own;
  if (first_words == second_words) return first;
  if (!own_words.empty() && second_words == own_words) return own;
  // Whether every word of `part` stands in `whole`, in order.
  const auto within = [](const std::vector<OcrLine>& part, const std::vector<OcrLine>& whole) {
    std::vector<std::string> rest;
    for (const OcrLine& line : whole) {
      for (const OcrWord& word : line.words) rest.push_back(word.text);
    }
    auto at = rest.begin();
    for (const OcrLine& line : part) {
      for (const OcrWord& word : line.words) {
        at = std::find(at, rest.end(), word.text);
        if (at == rest.end()) return false;
        ++at;
      }
    }
    return true;
  };
  return within(first, second) ? second : first;
}

// Whether the words of lines read at the image's own size reach past a
// large line's box, left or right, by more than kPastShare of its height:
// a glyph that the reduced copies missed (one cut close to its ink at the
// picture's side) is in the own reading, which then stands for the line.
constexpr double kPastShare = 0.5;

bool reaches_past(const std::vector<OcrLine>& own, const TextBox& box) {
  const double past = kPastShare * (box.bottom - box.top);
  for (const OcrLine& line : own) {
    for (const OcrWord& w : line.words) {
      if (w.x < box.left - past || w.x + w.width > box.right + past) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<RectU32> plan_ocr_tiles(uint32_t width, uint32_t height) {
  std::vector<RectU32> tiles;
  for (const auto& [top, bottom] : bands(height, kRowOverlap)) {
    for (const auto& [left, right] : bands(width, kColumnOverlap)) {
      RectU32 tile;
      tile.x = std::min(left, width);
      tile.y = std::min(top, height);
      tile.width = std::min(right - left, width - tile.x);
      tile.height = std::min(bottom - top, height - tile.y);
      tiles.push_back(tile);
    }
  }
  return tiles;
}

std::vector<OcrLine> lines_from_chars(const std::vector<OcrLineChars>& lines, double offset_x, double offset_y) {
  std::vector<OcrLine> out;
  for (const auto& recognised : lines) {
    if (!recognised) continue;
    std::u32string chars;
    for (const OcrChar& c : *recognised) chars.push_back(c.code_point);
    OcrLine line;
    line.text = code_points_utf8(chars);
    if (trim_text(line.text).empty()) continue;
    size_t start = 0;
    while (start < recognised->size()) {
      size_t end = start;
      while (end < recognised->size() && (*recognised)[end].code_point != U' ') ++end;
      if (end > start) {
        int32_t left = (*recognised)[start].left, top = (*recognised)[start].top;
        int32_t right = (*recognised)[start].right, bottom = (*recognised)[start].bottom;
        for (size_t i = start + 1; i < end; ++i) {
          left = std::min(left, (*recognised)[i].left);
          top = std::min(top, (*recognised)[i].top);
          right = std::max(right, (*recognised)[i].right);
          bottom = std::max(bottom, (*recognised)[i].bottom);
        }
        OcrWord word;
        word.text = code_points_utf8(trimmed_word(std::u32string_view(chars).substr(start, end - start)));
        word.x = offset_x + left;
        word.y = offset_y + top;
        // Differences of the 32-bit values, wrapping as they would there.
        word.width = static_cast<int32_t>(static_cast<uint32_t>(right) - static_cast<uint32_t>(left));
        word.height = static_cast<int32_t>(static_cast<uint32_t>(bottom) - static_cast<uint32_t>(top));
        line.words.push_back(std::move(word));
      }
      start = end + 1;
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<OcrLine> merge_tile_lines(std::vector<OcrLine> lines) {
  std::stable_sort(lines.begin(), lines.end(),
                   [](const OcrLine& a, const OcrLine& b) { return a.words.size() > b.words.size(); });
  std::vector<OcrLine> kept;
  for (auto& line : lines) {
    // The kept line that covers each word, if any.
    std::vector<const OcrLine*> cover(line.words.size(), nullptr);
    for (size_t i = 0; i < line.words.size(); ++i) {
      for (const OcrLine& k : kept) {
        if (std::any_of(k.words.begin(), k.words.end(),
                        [&](const OcrWord& by) { return covered(line.words[i], by); })) {
          cover[i] = &k;
          break;
        }
      }
    }
    const bool repeated = !line.words.empty() && std::all_of(cover.begin(), cover.end(), [](auto* c) { return c; });
    if (repeated) continue;
    if (!continue_cut_line(kept, line, cover)) kept.push_back(std::move(line));
  }
  sort_lines_by_place(kept);
  return kept;
}

Result<std::vector<OcrLine>> read_text(const RgbImage& image) {
  auto engine = access_ocr_engine();
  if (!engine) return engine.error();
  return read_text(**engine, image);
}

Result<std::vector<OcrLine>> read_text(OcrEngine& engine, const RgbImage& image) {
  // Large text is read again, each line from two reduced copies of its own;
  // the pieces are read together with the image's own.
  const std::vector<LargeLine> large = find_large_lines(image);

  const bool whole = image.width <= kOcrTileSize && image.height <= kOcrTileSize;
  const std::vector<RectU32> tiles = whole ? std::vector<RectU32>{RectU32{0, 0, image.width, image.height}}
                                           : plan_ocr_tiles(image.width, image.height);
  std::vector<RgbImage> tile_images;
  tile_images.reserve(tiles.size());
  std::vector<OcrPiece> pieces;
  if (whole) {
    pieces.push_back({&image, {}});
  } else {
    for (const RectU32& t : tiles) tile_images.push_back(crop_image(image, t));
    for (size_t i = 0; i < tiles.size(); ++i) {
      const RectU32& t = tiles[i];
      // Text at a side shared with a neighbouring tile is cut there and whole
      // in the neighbour, which the overlap makes hold it.
      pieces.push_back({&tile_images[i],
                        CutSides{t.x > 0, t.y > 0, t.x + t.width < image.width, t.y + t.height < image.height}, &image,
                        t.x, t.y});
    }
  }
  for (const LargeLine& line : large) {
    pieces.push_back({&line.piece, line.cut});
    pieces.push_back({&line.second, line.cut});
  }

  // The tiles are read together, on the engine's threads; their lines are
  // then taken in tile order, as if read one after the other.
  const auto readings = engine.read_images(pieces);
  for (const OcrReading& reading : readings) {
    if (reading.failure) return failure_error(*reading.failure);
  }
  std::vector<OcrLine> lines;
  for (size_t i = 0; i < tiles.size(); ++i) {
    auto tile_lines = lines_from_chars(readings[i].lines, tiles[i].x, tiles[i].y);
    std::move(tile_lines.begin(), tile_lines.end(), std::back_inserter(lines));
  }
  if (!whole) lines = merge_tile_lines(std::move(lines));
  if (large.empty()) {
    sort_lines_by_place(lines);
    return lines;
  }

  // The lines read at the image's own size that large lines hold go with them.
  std::vector<std::vector<OcrLine>> own(large.size());
  std::vector<OcrLine> other;
  for (OcrLine& line : lines) {
    const auto holder = large_line_holding(line, large);
    (holder ? own[*holder] : other).push_back(std::move(line));
  }
  lines = std::move(other);
  std::vector<OcrLine> large_lines;
  for (size_t i = 0; i < large.size(); ++i) {
    const size_t at = tiles.size() + 2 * i;
    auto first = large_line_text(image, large[i], large[i].piece, readings[at].lines);
    auto second = large_line_text(image, large[i], large[i].second, readings[at + 1].lines);
    sort_lines_by_place(own[i]);
    auto chosen = reaches_past(own[i], large[i].box)
                      ? std::move(own[i])
                      : settle_large_reading(std::move(first), std::move(second), std::move(own[i]));
    std::move(chosen.begin(), chosen.end(), std::back_inserter(large_lines));
  }
  // What the full-size reading found beside large text, unless the large
  // lines' words hold it.
  std::erase_if(lines, [&](const OcrLine& line) {
    return !line.words.empty() && std::all_of(line.words.begin(), line.words.end(), [&](const OcrWord& word) {
      return std::any_of(large_lines.begin(), large_lines.end(), [&](const OcrLine& l) {
        return std::any_of(l.words.begin(), l.words.end(), [&](const OcrWord& by) { return covered(word, by); });
      });
    });
  });
  std::move(large_lines.begin(), large_lines.end(), std::back_inserter(lines));
  sort_lines_by_place(lines);
  return lines;
}

}  // namespace ostrel
