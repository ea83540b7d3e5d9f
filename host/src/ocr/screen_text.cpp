#include "ocr/screen_text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "ocr/ink_components.h"

namespace ostrel {
namespace {

// A pixel is flat when its 3 x 3 neighbourhood varies less than this: the
// plain fill of a window, panel, button or badge, not text or an edge.
constexpr int kFlatRange = 24;
// Connected flat pixels are a background when the area is at least this large
// and wide and high, and somewhere flat over a whole 5 x 5 neighbourhood: the
// insides of strokes and of small icons are not (see drop_glyph_strokes for
// the strokes of large glyphs).
constexpr uint32_t kMinBackgroundArea = 100;
constexpr uint32_t kMinBackgroundWidth = 12;
constexpr uint32_t kMinBackgroundHeight = 8;
// Differences from the background up to this are noise (gradients, shadows).
// Beyond it the ink darkens in proportion, up to black at the strongest
// difference within kStrokeReach pixels (the middle of the stroke), so that
// the blended edges of the glyphs keep their shades; weaker contrasts than
// kMinContrast are not stretched to black.
constexpr int kNoise = 10;
constexpr int kMinContrast = 48;
constexpr uint32_t kStrokeReach = 3;
// Ink below this grey forms the components that frames and rules are found
// in: light enough to hold a frame's fainter sides together with its darker ones.
constexpr uint8_t kFrameInkLevel = 200;
// Rules: straight runs of ink at most this thick and at least this long, at
// any slant (a line of a drawing is no text either).
constexpr uint32_t kRuleThickness = 3;
constexpr uint32_t kRuleLength = 40;
// Frames: sparse components at least this large with other ink inside their box.
constexpr uint32_t kFrameMinWidth = 20;
constexpr uint32_t kFrameMinHeight = 14;
constexpr double kFrameMaxFill = 0.35;
// A frame's label is at least 1 / kFrameLabelShare as high or as wide as it.
constexpr uint32_t kFrameLabelShare = 4;
// Fills no taller than this, no wider than twice as much and filling less
// than kMaxStrokeFill of their box may be the strokes of a large glyph. Ink
// that they enclose differs from them by more than kEnclosedInk.
constexpr uint32_t kMaxGlyphStroke = 96;
constexpr double kMaxStrokeFill = 0.7;
constexpr int kEnclosedInk = 40;
// A glyph's counter shows the ground around the glyph: its solid middle lies
// within kSameGround of it.
constexpr int kSameGround = 40;
constexpr int kGroundBand = 4;
// Pixels of a larger image around a piece of it that are worked on with it.
constexpr uint32_t kContext = 32;

// lo[i] = min(lo[i], a[i]) and hi[i] = max(hi[i], b[i]) for `count` values,
// sixteen at a time (the compiler does not vectorise this at -O2).
void fold_min_max(uint8_t* lo, uint8_t* hi, const uint8_t* a, const uint8_t* b, size_t count) {
  using Bytes = uint8_t __attribute__((vector_size(16)));
  size_t i = 0;
  for (; i + sizeof(Bytes) <= count; i += sizeof(Bytes)) {
    Bytes l, h, x, y;
    std::memcpy(&l, lo + i, sizeof l);
    std::memcpy(&h, hi + i, sizeof h);
    std::memcpy(&x, a + i, sizeof x);
    std::memcpy(&y, b + i, sizeof y);
    l = x < l ? x : l;
    h = y > h ? y : h;
    std::memcpy(lo + i, &l, sizeof l);
    std::memcpy(hi + i, &h, sizeof h);
  }
  for (; i < count; ++i) {
    lo[i] = std::min(lo[i], a[i]);
    hi[i] = std::max(hi[i], b[i]);
  }
}

// Minimum and maximum of each pixel's (2r+1)^2 window, clipped at the edges.
void window_min_max(const std::vector<uint8_t>& min_in, const std::vector<uint8_t>& max_in, uint32_t w, uint32_t h,
                    uint32_t r, std::vector<uint8_t>& out_min, std::vector<uint8_t>& out_max) {
  std::vector<uint8_t> row_min(min_in), row_max(max_in);
  for (uint32_t y = 0; y < h; ++y) {
    const size_t at = size_t{y} * w;
    for (uint32_t k = 1; k <= r && k < w; ++k) {
      fold_min_max(&row_min[at], &row_max[at], &min_in[at + k], &max_in[at + k], w - k);
      fold_min_max(&row_min[at + k], &row_max[at + k], &min_in[at], &max_in[at], w - k);
    }
  }
  out_min = row_min;
  out_max = row_max;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t k = 1; k <= r; ++k) {
      if (y >= k) fold_min_max(&out_min[size_t{y} * w], &out_max[size_t{y} * w], &row_min[size_t{y - k} * w],
                               &row_max[size_t{y - k} * w], w);
      if (y + k < h) fold_min_max(&out_min[size_t{y} * w], &out_max[size_t{y} * w], &row_min[size_t{y + k} * w],
                                  &row_max[size_t{y + k} * w], w);
    }
  }
}

// The plain fills of an image: the connected areas of flat pixels, and which
// of them are large enough to be backgrounds.
struct Fills {
  std::vector<uint32_t> label;      // each pixel's area, kNoComponent where not flat
  std::vector<Component> areas;
  std::vector<uint8_t> background;  // per area
  std::vector<uint8_t> mask() const {
    std::vector<uint8_t> out(label.size());
    for (size_t i = 0; i < label.size(); ++i) out[i] = label[i] != kNoComponent && background[label[i]];
    return out;
  }
};

Fills find_fills(const GreyImage& grey) {
  const uint32_t w = grey.width, h = grey.height;
  const size_t n = size_t{w} * h;
  std::vector<uint8_t> lo3, hi3, lo5, hi5;
  window_min_max(grey.pixels, grey.pixels, w, h, 1, lo3, hi3);
  window_min_max(lo3, hi3, w, h, 1, lo5, hi5);
  std::vector<uint8_t> flat(n);
  for (size_t i = 0; i < n; ++i) flat[i] = hi3[i] - lo3[i] < kFlatRange;
  Fills fills;
  fills.areas = label_components(flat, w, h, false, &fills.label);
  // Whether each area is flat somewhere over a whole 5 x 5 neighbourhood.
  std::vector<uint8_t> cored(fills.areas.size());
  for (size_t i = 0; i < n; ++i) {
    if (fills.label[i] != kNoComponent && hi5[i] - lo5[i] < kFlatRange) cored[fills.label[i]] = 1;
  }
  fills.background.resize(fills.areas.size());
  for (size_t a = 0; a < fills.areas.size(); ++a) {
    const Component& c = fills.areas[a];
    fills.background[a] = cored[a] && c.pixels >= kMinBackgroundArea && c.width() >= kMinBackgroundWidth &&
                          c.height() >= kMinBackgroundHeight;
  }
  return fills;
}

// The grey of the background nearest to each pixel (chamfer distances), or
// nothing when the image has no background at all.
std::optional<std::vector<uint8_t>> nearest_background(const GreyImage& grey, const std::vector<uint8_t>& background) {
  const uint32_t w = grey.width, h = grey.height;
  const size_t n = size_t{w} * h;
  constexpr uint32_t kFar = UINT32_MAX / 2;
  std::vector<uint32_t> dist(n, kFar);
  std::vector<uint8_t> value(n, 0);
  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    if (!background[i]) continue;
    dist[i] = 0;
    value[i] = grey.pixels[i];
    any = true;
  }
  if (!any) return std::nullopt;
  auto take = [&](size_t i, size_t from, uint32_t step) {
    if (dist[from] + step < dist[i]) {
      dist[i] = dist[from] + step;
      value[i] = value[from];
    }
  };
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const size_t i = size_t{y} * w + x;
      if (x > 0) take(i, i - 1, 3);
      if (y > 0) {
        take(i, i - w, 3);
        if (x > 0) take(i, i - w - 1, 4);
        if (x + 1 < w) take(i, i - w + 1, 4);
      }
    }
  }
  for (uint32_t y = h; y-- > 0;) {
    for (uint32_t x = w; x-- > 0;) {
      const size_t i = size_t{y} * w + x;
      if (x + 1 < w) take(i, i + 1, 3);
      if (y + 1 < h) {
        take(i, i + w, 3);
        if (x + 1 < w) take(i, i + w + 1, 4);
        if (x > 0) take(i, i + w - 1, 4);
      }
    }
  }
  return value;
}

// Erases the ink of rules and of frames round other ink (button borders,
// boxes, table lines): a frame round a label would hide the label from the
// line finder, which would take the frame and the label for one large shape.
void remove_frames(GreyImage& out) {
  const uint32_t w = out.width, h = out.height;
  std::vector<uint8_t> ink(out.pixels.size());
  for (size_t i = 0; i < ink.size(); ++i) ink[i] = out.pixels[i] < kFrameInkLevel;
  std::vector<uint32_t> label;
  const std::vector<Component> parts = label_components(ink, w, h, true, &label);
  // Whether other ink lies wholly within the part's box: a label in a
  // frame, or text over which a shadow draws three sides. A label is at
  // least a quarter as high as its frame, or its letters together a quarter
  // as wide: the dot of an i within the box of a serif "hi" whose serifs
  // touch is no label.
  std::vector<uint32_t> seen(parts.size(), kNoComponent);
  auto holds_ink = [&](uint32_t id) {
    const Component& p = parts[id];
    uint32_t highest = 0, widths = 0;
    for (uint32_t y = p.top; y < p.bottom; ++y) {
      for (uint32_t x = p.left; x < p.right; ++x) {
        const uint32_t l = label[size_t{y} * w + x];
        if (l == kNoComponent || l == id || seen[l] == id) continue;
        seen[l] = id;
        const Component& q = parts[l];
        if (q.left > p.left && q.right < p.right && q.top > p.top && q.bottom < p.bottom) {
          highest = std::max(highest, q.height());
          widths += q.width();
        }
      }
    }
    return highest * kFrameLabelShare >= p.height() || widths * kFrameLabelShare >= p.width();
  };
  std::vector<uint8_t> erase(parts.size());
  for (uint32_t id = 0; id < parts.size(); ++id) {
    const Component& p = parts[id];
    bool rule = (p.height() <= kRuleThickness && p.width() >= kRuleLength) ||
                (p.width() <= kRuleThickness && p.height() >= kRuleLength);
    // A rule or a line of a drawing at a slant: few pixels for its box.
    if (!rule && std::max(p.width(), p.height()) >= kRuleLength &&
        p.pixels <= 2 * kRuleThickness * (p.width() + p.height())) {
      rule = drawn_line(area_spread(label, w, p, id));
    }
    const bool sparse = p.width() >= kFrameMinWidth && p.height() >= kFrameMinHeight &&
                        p.pixels < kFrameMaxFill * double(p.width()) * double(p.height());
    erase[id] = rule || (sparse && holds_ink(id));
  }
  for (size_t i = 0; i < out.pixels.size(); ++i) {
    if (label[i] != kNoComponent && erase[label[i]]) out.pixels[i] = 255;
  }
}

// The middle grey of the pixels along the picture's sides.
int border_grey(const GreyImage& grey) {
  std::array<uint32_t, 256> histogram{};
  uint32_t count = 0;
  for (uint32_t x = 0; x < grey.width; ++x) {
    ++histogram[*grey.at(x, 0)];
    ++histogram[*grey.at(x, grey.height - 1)];
    count += 2;
  }
  for (uint32_t y = 0; y < grey.height; ++y) {
    ++histogram[*grey.at(0, y)];
    ++histogram[*grey.at(grey.width - 1, y)];
    count += 2;
  }
  uint32_t seen = 0;
  for (int v = 0; v < 256; ++v) {
    seen += histogram[v];
    if (2 * seen >= count) return v;
  }
  return 255;
}

// Each pixel's difference from its background: from the backgrounds within
// two pixels when there are any (nothing when the pixel lies between their
// greys: the blended edge of a fill), else from the nearest one.
std::vector<uint8_t> differences(const GreyImage& grey, const std::vector<uint8_t>& background) {
  const uint32_t w = grey.width, h = grey.height;
  const size_t n = size_t{w} * h;
  std::vector<uint8_t> difference(n);
  const auto nearest = nearest_background(grey, background);
  if (!nearest) {
    // No plain fill anywhere: the grey along the picture's sides stands for
    // it. (Large glyphs cut close to their ink may cover most of the
    // picture, with too little ground between them for a fill; the sides
    // run through that ground.)
    const int ground = border_grey(grey);
    for (size_t i = 0; i < n; ++i) difference[i] = uint8_t(std::abs(grey.pixels[i] - ground));
    return difference;
  }
  std::vector<uint8_t> masked_lo(n), masked_hi(n), near_lo, near_hi, any_lo, any_hi;
  for (size_t i = 0; i < n; ++i) {
    masked_lo[i] = background[i] ? grey.pixels[i] : 255;
    masked_hi[i] = background[i] ? grey.pixels[i] : 0;
  }
  window_min_max(background, background, w, h, 2, any_lo, any_hi);
  window_min_max(masked_lo, masked_hi, w, h, 2, near_lo, near_hi);
  for (size_t i = 0; i < n; ++i) {
    const int g = grey.pixels[i];
    if (any_hi[i]) {
      difference[i] = uint8_t(g < near_lo[i] ? near_lo[i] - g : g > near_hi[i] ? g - near_hi[i] : 0);
    } else {
      difference[i] = uint8_t(std::abs(g - int((*nearest)[i])));
    }
  }
  return difference;
}

// The strokes of large bold glyphs are flat inside, and taken for
// backgrounds they make their glyphs vanish. Such a fill is told from a small
// real one (a badge, a button, an icon) by what it encloses: a glyph's stroke
// encloses nothing but its counters, each one blob of the ground seen through
// the glyph, while a fill holds a label of several letters or a mark of
// another colour. A small fill of a thin shape whose holes hold no more than
// that is taken off the backgrounds; answers whether any was. A stroke is
// thin: a fill whose widest part is at least kSolidShape of its size (the
// geometric mean of its width and height) is a shape drawn on the ground (a
// triangle, a crescent of a disc behind another), and one that reaches a
// side of the image is the ground round what it encloses. A counter that
// is ink at all (not a fill of its own) is a blob of the ground about as
// wide as long (the eye of an e, the bowl of an a); ink of thin strokes,
// whose widest part is less than kFigureStroke of its size, is a figure
// drawn on the fill (the digit of a badge, white on a red disc on a white
// page, has the grey of the ground round the badge too).
constexpr double kSolidShape = 0.5;
constexpr double kFigureStroke = 0.45;

bool drop_glyph_strokes(Fills& fills, const GreyImage& grey, const std::vector<uint8_t>& difference) {
  const uint32_t w = grey.width, h = grey.height;
  const int border = border_grey(grey);
  bool dropped = false;
  std::vector<uint8_t> inked;
  for (uint32_t id = 0; id < fills.areas.size(); ++id) {
    const Component& a = fills.areas[id];
    if (!fills.background[id] || a.height() > kMaxGlyphStroke || a.width() > 2 * kMaxGlyphStroke ||
        a.pixels >= kMaxStrokeFill * double(a.width()) * double(a.height()) ||
        widest_part(fills.label, w, a, id) >= kSolidShape * std::sqrt(double(a.width()) * double(a.height()))) {
      continue;
    }
    // A fill that reaches a side of the picture and has the grey that runs
    // along its sides is the ground round what it encloses. The strokes of
    // large glyphs cut close to their ink reach the sides too, at a few
    // points, where the ground between the glyphs and the sides is too thin
    // to be a fill of its own.
    if (a.left == 0 || a.top == 0 || a.right == w || a.bottom == h) {
      int fill_grey = -1;
      for (uint32_t y = a.top; y < a.bottom && fill_grey < 0; ++y) {
        for (uint32_t x = a.left; x < a.right && fill_grey < 0; ++x) {
          if (fills.label[size_t{y} * w + x] == id) fill_grey = *grey.at(x, y);
        }
      }
      if (std::abs(fill_grey - border) <= kSameGround) continue;
    }
    const uint32_t bw = a.width(), bh = a.height();
    auto global = [&](uint32_t local) { return size_t{a.top + local / bw} * w + a.left + local % bw; };
    const std::vector<uint8_t> enclosed = enclosed_by(fills.label, w, a, id);
    inked.assign(size_t{bw} * bh, 0);
    for (uint32_t local = 0; local < bw * bh; ++local) {
      inked[local] = enclosed[local] && difference[global(local)] > kEnclosedInk;
    }
    std::vector<uint32_t> hole_of, blob_of;
    const auto hole_parts = label_components(enclosed, bw, bh, false, &hole_of);
    const auto blobs = label_components(inked, bw, bh, true, &blob_of);
    // The ground around the box: the middle grey of a band two to four
    // pixels out. The flat middle of a stroke stops a pixel or two inside
    // the glyph (more on a reduced copy, whose edges are blurred), so the
    // pixels just outside the box may still be the glyph's edge.
    std::array<uint32_t, 256> around{};
    uint32_t ring = 0;
    for (int64_t y = int64_t{a.top} - kGroundBand; y < int64_t{a.bottom} + kGroundBand; ++y) {
      for (int64_t x = int64_t{a.left} - kGroundBand; x < int64_t{a.right} + kGroundBand; ++x) {
        const bool near = y >= int64_t{a.top} - 1 && y < int64_t{a.bottom} + 1 && x >= int64_t{a.left} - 1 &&
                          x < int64_t{a.right} + 1;
        if (near || y < 0 || x < 0 || y >= h || x >= w) continue;
        ++around[grey.pixels[size_t(y) * w + size_t(x)]];
        ++ring;
      }
    }
    int ground = 0;
    uint32_t seen = around[0];
    while (ground < 255 && seen * 2 < ring) seen += around[++ground];
    // Each hole may hold one blob of ink, whose solid middle (its most
    // different pixel) has the ground's grey.
    std::vector<uint32_t> first_blob(hole_parts.size(), kNoComponent), solid(hole_parts.size());
    std::vector<int> strongest(hole_parts.size(), -1);
    bool holds_more = false;
    for (uint32_t local = 0; local < bw * bh && !holds_more; ++local) {
      if (blob_of[local] == kNoComponent) continue;
      const uint32_t hole = hole_of[local];
      if (first_blob[hole] == kNoComponent) first_blob[hole] = blob_of[local];
      holds_more = first_blob[hole] != blob_of[local];
      if (difference[global(local)] > strongest[hole]) {
        strongest[hole] = difference[global(local)];
        solid[hole] = local;
      }
    }
    for (size_t hole = 0; hole < hole_parts.size() && !holds_more; ++hole) {
      if (strongest[hole] >= 0) holds_more = std::abs(int(grey.pixels[global(solid[hole])]) - ground) > kSameGround;
    }
    for (uint32_t blob = 0; blob < blobs.size() && !holds_more; ++blob) {
      const Component& b = blobs[blob];
      holds_more = widest_part(blob_of, bw, b, blob) < kFigureStroke * std::sqrt(double(b.width()) * b.height());
    }
    if (!holds_more) {
      fills.background[id] = 0;
      dropped = true;
    }
  }
  return dropped;
}

// The ink image from each pixel's difference from its background.
GreyImage ink_from(const std::vector<uint8_t>& difference, uint32_t w, uint32_t h) {
  std::vector<uint8_t> unused, strongest;
  window_min_max(difference, difference, w, h, kStrokeReach, unused, strongest);
  GreyImage out{w, h, std::vector<uint8_t>(difference.size())};
  for (size_t i = 0; i < difference.size(); ++i) {
    const int range = std::max(int(strongest[i]) - kNoise, kMinContrast);
    out.pixels[i] = static_cast<uint8_t>(255 - std::clamp((difference[i] - kNoise) * 255 / range, 0, 255));
  }
  return out;
}

}  // namespace

PreparedImage prepare_screen_image(const RgbImage& image) {
  PreparedImage prepared;
  GreyImage& grey = prepared.grey;
  grey.width = image.width;
  grey.height = image.height;
  const size_t n = size_t{image.width} * image.height;
  grey.pixels.resize(n);
  for (size_t i = 0; i < n; ++i) grey.pixels[i] = screen_luma(image.pixels.data() + i * 3);
  const uint32_t w = grey.width, h = grey.height;
  if (n == 0) {
    prepared.ink = grey;
    return prepared;
  }

  Fills fills = find_fills(grey);
  std::vector<uint8_t> difference = differences(grey, fills.mask());
  if (drop_glyph_strokes(fills, grey, difference)) difference = differences(grey, fills.mask());
  prepared.ink = ink_from(difference, w, h);
  remove_frames(prepared.ink);
  return prepared;
}

PreparedImage prepare_screen_image(const RgbImage& whole, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  const uint32_t x0 = x > kContext ? x - kContext : 0, y0 = y > kContext ? y - kContext : 0;
  const uint32_t x1 = std::min(whole.width, x + width + kContext), y1 = std::min(whole.height, y + height + kContext);
  RgbImage around(x1 - x0, y1 - y0);
  for (uint32_t row = 0; row < around.height; ++row) {
    std::copy_n(whole.at(x0, y0 + row), size_t{around.width} * 3, around.row(row));
  }
  const PreparedImage prepared = prepare_screen_image(around);
  auto piece = [&](const GreyImage& from) {
    GreyImage out{width, height, std::vector<uint8_t>(size_t{width} * height)};
    for (uint32_t row = 0; row < height; ++row) {
      std::copy_n(&from.pixels[size_t{y - y0 + row} * from.width + (x - x0)], width, &out.pixels[size_t{row} * width]);
    }
    return out;
  };
  return PreparedImage{piece(prepared.grey), piece(prepared.ink)};
}

}  // namespace ostrel
