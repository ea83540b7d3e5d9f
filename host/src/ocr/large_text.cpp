#include "ocr/large_text.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include "ocr/glyph_geometry.h"
#include "ocr/ink_components.h"
#include "ocr/screen_text.h"
#include "resize/resize.h"

namespace ostrel {
namespace {

// A line this many pixels high on a reduced copy is found as surely as UI
// text is; one twice as high is left to the next copy, reduced twice as
// much. The first copy is the image halved. A line's height on two copies
// is not exactly in their ratio (the blur of each reduction adds a pixel or
// two), so each copy keeps lines up to kFoundReach times the height: a line
// that one copy finds a little over twice the height would be under it on
// the next. One found on both is kept once.
constexpr int kFoundHeight = kLargeTextHeight / 2;
constexpr double kFoundReach = 2.25;
// The height of a line's box that the recogniser reads best. How it reads a
// line of a few glyphs depends on the pixels it gets more than on the glyphs
// (a blocky "3" read as "35" at one size and as "3" at the next), so each
// line is read a second time at another height, kSecondReadShare of its own
// and at most that of the smallest large text: where the two readings
// differ, the line's reading at the image's own size decides when it agrees
// with the second.
constexpr double kReadHeight = 20;
constexpr double kSecondReadHeight = kLargeTextHeight;
constexpr double kSecondReadShare = 0.7;
// A line read at the image's own size is the same text as a large line
// whose box holds most of its ink when it is at least this share as high.
constexpr double kSameTextShare = 0.5;
// The ink that a large line's words are fitted to: shapes at least this
// share of the line's height (its glyphs, not small print beside it).
constexpr double kFitShare = 0.3;
// A line of large text holds glyphs of about its height in the image's own
// pixels: at least this share of it. A block of small text, which a reduced
// copy blurs into one shape, holds only small ones. A glyph is no wider than
// this many times its height and fills no more than this share of its box
// (a fill behind a label, a bar or a panel does), and no thin straight line.
constexpr double kGlyphShare = 0.5;
constexpr double kMaxGlyphAspect = 1.5;
constexpr double kMaxGlyphFill = 0.8;
// ... and they cover at least this share of its width, or are this many.
constexpr double kGlyphWidthShare = 0.25;
constexpr int kManyGlyphs = 3;
// The margin round a line's piece, as a share of the line's height: enough
// background for the preparation to see the line's ground as a fill.
constexpr double kPieceMargin = 0.5;

int box_height(const TextBox& b) { return b.bottom - b.top; }

int64_t shared_area(const TextBox& a, const TextBox& b) {
  const int64_t w = std::min(a.right, b.right) - std::max(a.left, b.left);
  const int64_t h = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
  return w > 0 && h > 0 ? w * h : 0;
}

int64_t box_area(const TextBox& b) { return int64_t{b.right - b.left} * (b.bottom - b.top); }

// Lines on one row with at most this share of the taller one's height
// between them are read as one: on a reduced copy the thin strokes of a
// large letter may break it, and a part too small to join its line's
// letters starts a line of its own.
constexpr double kRowGap = 0.5;
// Where the halved copy is prepared, lines of a row this far apart share a
// piece: the letters of a word spaced out stand further apart than words.
constexpr double kPieceRowGap = 3;

std::vector<TextBox> line_boxes(const TextLayout& layout) {
  std::vector<TextBox> out;
  for (const TextLine& line : layout.lines) out.push_back(line.box);
  return out;
}

// The lines, those on one row at most `gap` times the taller one's height
// apart joined.
std::vector<TextBox> row_runs(std::vector<TextBox> lines, double gap_share = kRowGap) {
  std::sort(lines.begin(), lines.end(), [](const TextBox& a, const TextBox& b) { return a.left < b.left; });
  std::vector<TextBox> runs;
  for (const TextBox& line : lines) {
    const auto near = std::find_if(runs.begin(), runs.end(), [&](const TextBox& run) {
      const int shared = std::min(run.bottom, line.bottom) - std::max(run.top, line.top);
      const int gap = line.left - run.right;
      return 2 * shared >= std::min(box_height(run), box_height(line)) &&
             gap <= gap_share * std::max(box_height(run), box_height(line));
    });
    if (near == runs.end()) {
      runs.push_back(line);
      continue;
    }
    extend(*near, line);
  }
  return runs;
}

// The boxes of large lines on reduced copies of the image, in the image's
// pixels. Each copy finds the lines that have UI size on it; a line found on
// two copies is kept once. The copies are the image reduced 4, 8, 16 ...
// times; the halved image, whose preparation costs as much as a quarter of
// the image's own, is prepared only around the lines that the copy reduced
// four times finds too small for it (or whole, when that copy is too small).
std::vector<TextBox> large_line_boxes(const RgbImage& image) {
  std::vector<TextBox> found;
  const auto fits = [&](uint32_t factor) {
    return image.width / factor >= uint32_t(kFoundHeight) && image.height / factor >= uint32_t(kFoundHeight);
  };
  const auto reduce = [&](uint32_t factor) {
    return resize_rgb(image, image.width / factor, image.height / factor, ResizeFilter::Triangle);
  };
  // Keeps the lines of one copy (or of a piece of it at x, y) that have UI size there.
  const auto keep = [&](const std::vector<TextBox>& lines, const RgbImage& copy, int x, int y) {
    const double sx = double(image.width) / copy.width, sy = double(image.height) / copy.height;
    for (const TextBox& b : row_runs(lines)) {
      const int h = box_height(b);
      if (h < kFoundHeight || h > kFoundReach * kFoundHeight) continue;
      const TextBox box{int(std::floor((b.left + x) * sx)), int(std::floor((b.top + y) * sy)),
                        std::min(int(image.width), int(std::ceil((b.right + x) * sx))),
                        std::min(int(image.height), int(std::ceil((b.bottom + y) * sy)))};
      const bool known = std::any_of(found.begin(), found.end(), [&](const TextBox& f) {
        return 2 * shared_area(box, f) >= std::min(box_area(box), box_area(f));
      });
      if (!known) found.push_back(box);
    }
  };

  std::vector<TextBox> for_halved;  // in pixels of the copy reduced four times
  for (uint32_t factor = 4; fits(factor); factor *= 2) {
    const RgbImage copy = reduce(factor);
    const std::vector<TextBox> lines = line_boxes(find_text_lines(prepare_screen_image(copy).ink));
    keep(lines, copy, 0, 0);
    if (factor != 4) continue;
    for (const TextBox& b : row_runs(lines)) {
      if (box_height(b) >= kFoundHeight / 2 && box_height(b) <= kFoundReach * kFoundHeight / 2) for_halved.push_back(b);
    }
  }
  if (!fits(2) || (fits(4) && for_halved.empty())) return found;
  const RgbImage halved = reduce(2);
  if (!fits(4)) {
    keep(line_boxes(find_text_lines(prepare_screen_image(halved).ink)), halved, 0, 0);
    return found;
  }
  for (const TextBox& b : row_runs(for_halved, kPieceRowGap)) {
    // The line on the halved copy, with a margin of its height round it.
    const int h = 2 * box_height(b);
    const int x0 = std::max(0, 2 * b.left - h), y0 = std::max(0, 2 * b.top - h);
    const int x1 = std::min(int(halved.width), 2 * b.right + h), y1 = std::min(int(halved.height), 2 * b.bottom + h);
    const PreparedImage page =
        prepare_screen_image(halved, uint32_t(x0), uint32_t(y0), uint32_t(x1 - x0), uint32_t(y1 - y0));
    keep(line_boxes(find_text_lines(page.ink)), halved, x0, y0);
  }
  return found;
}

// The ink of an area of the image: its grey parted by Otsu's threshold, the
// ink on the other side than the ground that runs along the area's sides
// (the margin round a line; heavy glyphs cut close to their ink may cover
// more of the area than the ground does).
struct AreaInk {
  Plane grey;
  int threshold = 0;
  bool dark = true;

  AreaInk(const RgbImage& image, const RectU32& area) : grey(grey_plane(image, area)) {
    threshold = otsu_threshold(grey, TextBox{0, 0, grey.width, grey.height});
    size_t side = 0, light = 0;
    const auto count = [&](int x, int y) {
      ++side;
      light += grey.at(x, y) > threshold;
    };
    for (int x = 0; x < grey.width; ++x) {
      count(x, 0);
      count(x, grey.height - 1);
    }
    for (int y = 0; y < grey.height; ++y) {
      count(0, y);
      count(grey.width - 1, y);
    }
    dark = 2 * light >= side;
  }
  bool at(int x, int y) const { return (grey.at(x, y) <= threshold) == dark; }
};

// The area's ink as a mask.
std::vector<uint8_t> ink_mask(const AreaInk& ink) {
  std::vector<uint8_t> mask(ink.grey.pixels.size());
  for (int y = 0; y < ink.grey.height; ++y) {
    for (int x = 0; x < ink.grey.width; ++x) mask[size_t(y) * ink.grey.width + x] = ink.at(x, y);
  }
  return mask;
}

// Whether the line's box holds glyphs as large as the line.
bool holds_large_glyphs(const AreaInk& ink, const TextBox& box, const RectU32& area) {
  const int x0 = box.left - int(area.x), y0 = box.top - int(area.y);
  const uint32_t w = uint32_t(box.right - box.left), h = uint32_t(box_height(box));
  std::vector<uint8_t> mask(size_t{w} * h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) mask[size_t{y} * w + x] = ink.at(x0 + int(x), y0 + int(y));
  }
  int glyphs = 0;
  uint32_t covered = 0;
  std::vector<uint32_t> label;
  const std::vector<Component> parts = label_components(mask, w, h, true, &label);
  for (uint32_t id = 0; id < parts.size(); ++id) {
    const Component& c = parts[id];
    if (c.height() < kGlyphShare * h || c.width() > kMaxGlyphAspect * c.height() ||
        c.pixels > kMaxGlyphFill * c.width() * c.height() || drawn_line(area_spread(label, w, c, id))) {
      continue;
    }
    ++glyphs;
    covered += c.width();
  }
  return glyphs >= kManyGlyphs || (glyphs > 0 && covered >= kGlyphWidthShare * w);
}

// The area of the image as the line is read from it: ink that reaches a side
// cut out of the image (a neighbour's glyph, a strip of another fill) or lies
// wholly beside the line's box (small print above or below it) painted over
// with the line's ground, so that it neither joins the line's glyphs nor
// passes for text of its own, and the whole reduced so that the line's box is
// `read_height` pixels high.
RgbImage line_piece(const RgbImage& image, const LargeLine& line, const AreaInk& ink, double read_height) {
  RgbImage piece = crop_image(image, line.area);
  const uint32_t w = piece.width, h = piece.height;
  std::vector<uint32_t> label;
  const std::vector<Component> parts = label_components(ink_mask(ink), w, h, true, &label);
  std::vector<uint8_t> stray(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    const Component& c = parts[i];
    // The line's box in the piece's pixels.
    const int64_t left = line.box.left - int64_t{line.area.x}, top = line.box.top - int64_t{line.area.y};
    const int64_t right = line.box.right - int64_t{line.area.x}, bottom = line.box.bottom - int64_t{line.area.y};
    const bool beside = c.right <= left || c.left >= right || c.bottom <= top || c.top >= bottom;
    stray[i] = beside || (line.cut.left && c.left == 0) || (line.cut.top && c.top == 0) ||
               (line.cut.right && c.right == w) || (line.cut.bottom && c.bottom == h);
  }
  uint64_t sum[3] = {0, 0, 0}, count = 0;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      if (ink.at(int(x), int(y))) continue;
      for (int k = 0; k < 3; ++k) sum[k] += piece.at(x, y)[k];
      ++count;
    }
  }
  if (count > 0 && std::find(stray.begin(), stray.end(), 1) != stray.end()) {
    const uint8_t ground[3] = {uint8_t(sum[0] / count), uint8_t(sum[1] / count), uint8_t(sum[2] / count)};
    for (size_t i = 0; i < label.size(); ++i) {
      if (label[i] != kNoComponent && stray[label[i]]) std::copy_n(ground, 3, piece.pixels.data() + i * 3);
    }
  }
  const double reduction = std::max(1.0, box_height(line.box) / read_height);
  return resize_rgb(piece, std::max(1u, uint32_t(std::lround(w / reduction))),
                    std::max(1u, uint32_t(std::lround(h / reduction))), ResizeFilter::Triangle);
}

// The lines read from a large line's piece, those of one row joined left to
// right: a large line is one row, and a reduced piece may come apart where
// the reduction blurs a word space wider (the letters of a pixel font, the
// words of "YOU WIN", read as two lines).
std::vector<OcrLine> joined_on_rows(std::vector<OcrLine> lines) {
  const auto extent = [](const OcrLine& line) {
    double top = line.words.front().y, bottom = top + line.words.front().height;
    for (const OcrWord& w : line.words) {
      top = std::min(top, w.y);
      bottom = std::max(bottom, w.y + w.height);
    }
    return std::pair(top, bottom);
  };
  std::sort(lines.begin(), lines.end(),
            [](const OcrLine& a, const OcrLine& b) { return a.words.front().x < b.words.front().x; });
  std::vector<OcrLine> out;
  for (OcrLine& line : lines) {
    const auto [top, bottom] = extent(line);
    const auto row = std::find_if(out.begin(), out.end(), [&](const OcrLine& o) {
      const auto [otop, obottom] = extent(o);
      return 2 * (std::min(bottom, obottom) - std::max(top, otop)) >= std::min(bottom - top, obottom - otop);
    });
    if (row == out.end()) {
      out.push_back(std::move(line));
      continue;
    }
    row->text += " " + line.text;
    std::move(line.words.begin(), line.words.end(), std::back_inserter(row->words));
  }
  return out;
}

}  // namespace

std::vector<LargeLine> find_large_lines(const RgbImage& image) {
  std::vector<LargeLine> lines;
  for (const TextBox& box : large_line_boxes(image)) {
    const int margin = int(std::ceil(kPieceMargin * box_height(box)));
    LargeLine line;
    line.box = box;
    const uint32_t x0 = uint32_t(std::max(0, box.left - margin)), y0 = uint32_t(std::max(0, box.top - margin));
    const uint32_t x1 = std::min(image.width, uint32_t(box.right + margin));
    const uint32_t y1 = std::min(image.height, uint32_t(box.bottom + margin));
    line.area = RectU32{x0, y0, x1 - x0, y1 - y0};
    line.cut = CutSides{x0 > 0, y0 > 0, x1 < image.width, y1 < image.height};
    const AreaInk ink(image, line.area);
    if (!holds_large_glyphs(ink, box, line.area)) continue;
    line.piece = line_piece(image, line, ink, kReadHeight);
    line.second = line_piece(image, line, ink, std::min(kSecondReadHeight, kSecondReadShare * box_height(box)));
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end(), [](const LargeLine& a, const LargeLine& b) {
    return std::pair(a.box.top, a.box.left) < std::pair(b.box.top, b.box.left);
  });
  return lines;
}

std::vector<OcrLine> large_line_text(const RgbImage& image, const LargeLine& line, const RgbImage& piece,
                                     const std::vector<OcrLineChars>& read) {
  const double sx = double(line.area.width) / piece.width, sy = double(line.area.height) / piece.height;
  std::vector<OcrLineChars> scaled = read;
  for (OcrLineChars& chars : scaled) {
    if (!chars) continue;
    for (OcrChar& c : *chars) {
      c.left = int32_t(line.area.x + std::floor(c.left * sx));
      c.top = int32_t(line.area.y + std::floor(c.top * sy));
      c.right = int32_t(line.area.x + std::ceil(c.right * sx));
      c.bottom = int32_t(line.area.y + std::ceil(c.bottom * sy));
    }
  }

  // The rectangles are fitted to the ink of the line's glyphs: small print
  // beside or above the line (which a reduced copy takes in as marks of it)
  // is text of its own, and keeps its own words.
  const AreaInk ink(image, line.area);
  const uint32_t w = uint32_t(ink.grey.width), h = uint32_t(ink.grey.height);
  std::vector<uint32_t> label;
  const std::vector<Component> parts = label_components(ink_mask(ink), w, h, true, &label);
  std::vector<uint8_t> glyph(size_t{w} * h);
  for (size_t i = 0; i < glyph.size(); ++i) {
    glyph[i] = label[i] != kNoComponent && parts[label[i]].height() >= kFitShare * box_height(line.box);
  }
  // The reading's rectangles are as exact as a pixel of the reduced piece.
  const int slack = int(std::ceil(std::max(sx, sy))) + 1;

  std::vector<OcrLine> out;
  for (OcrLine& text : lines_from_chars(scaled, 0, 0)) {
    if (text.words.empty()) continue;
    double left = text.words[0].x, top = text.words[0].y, right = left, bottom = top;
    for (const OcrWord& w : text.words) {
      left = std::min(left, w.x);
      top = std::min(top, w.y);
      right = std::max(right, w.x + w.width);
      bottom = std::max(bottom, w.y + w.height);
    }
    const double cx = (left + right) / 2, cy = (top + bottom) / 2;
    if (cx < line.box.left || cx >= line.box.right || cy < line.box.top || cy >= line.box.bottom) continue;
    for (OcrWord& word : text.words) {
      const int x0 = std::max(0, int(word.x) - int(line.area.x) - slack);
      const int y0 = std::max(0, int(word.y) - int(line.area.y) - slack);
      const int x1 = std::min(ink.grey.width, int(word.x + word.width) - int(line.area.x) + slack);
      const int y1 = std::min(ink.grey.height, int(word.y + word.height) - int(line.area.y) + slack);
      TextBox fitted{x1, y1, x0, y0};
      for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
          if (glyph[size_t(y) * w + size_t(x)]) extend(fitted, TextBox{x, y, x + 1, y + 1});
        }
      }
      if (fitted.right <= fitted.left) continue;
      word.x = double(line.area.x) + fitted.left;
      word.y = double(line.area.y) + fitted.top;
      word.width = fitted.right - fitted.left;
      word.height = fitted.bottom - fitted.top;
    }
    out.push_back(std::move(text));
  }
  return joined_on_rows(std::move(out));
}

std::optional<size_t> large_line_holding(const OcrLine& line, const std::vector<LargeLine>& large) {
  double total = 0;
  std::vector<double> inside(large.size());
  for (const OcrWord& w : line.words) {
    const TextBox box{int(w.x), int(w.y), int(w.x + w.width), int(w.y + w.height)};
    total += double(box_area(box));
    for (size_t i = 0; i < large.size(); ++i) inside[i] += double(shared_area(box, large[i].box));
  }
  double held = 0;
  for (double share : inside) held += share;
  if (!(total > 0 && 2 * held >= total)) return std::nullopt;
  const size_t holder = size_t(std::max_element(inside.begin(), inside.end()) - inside.begin());
  // Smaller text that the large line's box takes in (a reduced copy blurs
  // small print beside large text into marks of it) is text of its own.
  double top = line.words.front().y, bottom = top;
  for (const OcrWord& w : line.words) {
    top = std::min(top, w.y);
    bottom = std::max(bottom, w.y + w.height);
  }
  if (bottom - top < kSameTextShare * box_height(large[holder].box)) return std::nullopt;
  return holder;
}

}  // namespace ostrel
