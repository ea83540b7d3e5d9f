#include "matching/template_match.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "matching/ncc.h"
#include "resize/resize.h"

namespace ostrel {
namespace {

// Searches cheaper than this many multiply-adds correlate at full size.
constexpr uint64_t kDirectLimit = 50'000'000;
constexpr size_t kMaxCandidates = 48;
// Margin of a refinement window around a candidate, in full-size pixels.
constexpr int64_t kMargin = 8;

uint32_t round_to_u32(float v) {
  if (std::isnan(v) || v <= 0.0f) return 0;
  if (v >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(std::round(v));
}

int32_t round_to_i32(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(std::round(v));
}

// IEEE total order as a signed integer: -NaN < -inf < ... < -0 < +0 < ... < +inf < NaN.
int32_t total_order_key(float f) {
  int32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

void sort_best_first(std::vector<MatchRect>& matches) {
  if (matches.size() < 2) return;
  std::stable_sort(matches.begin(), matches.end(), [](const MatchRect& a, const MatchRect& b) {
    return total_order_key(a.score) > total_order_key(b.score);
  });
}

void pick_peaks_into(const float* scores, size_t stride, uint32_t w, uint32_t h, uint32_t tw, uint32_t th,
                     int32_t ox, int32_t oy, float threshold, float scale, std::vector<MatchRect>& out) {
  for (uint32_t y = 0; y < h; ++y) {
    const float* row = scores + y * stride;
    for (uint32_t x = 0; x < w; ++x) {
      const float v = row[x];
      if (!(v >= threshold)) continue;
      bool peak = true;
      for (uint32_t ny = y == 0 ? 0 : y - 1; peak && ny <= y + 1 && ny < h; ++ny) {
        const float* nrow = scores + ny * stride;
        for (uint32_t nx = x == 0 ? 0 : x - 1; nx <= x + 1 && nx < w; ++nx) {
          if (nrow[nx] > v) {
            peak = false;
            break;
          }
        }
      }
      if (!peak) continue;
      MatchRect m;
      m.x = static_cast<int32_t>(int64_t{x} + ox);
      m.y = static_cast<int32_t>(int64_t{y} + oy);
      m.width = tw;
      m.height = th;
      m.score = v;
      m.scale = scale;
      out.push_back(m);
    }
  }
}

struct Rect {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t w = 0;
  uint32_t h = 0;

  bool contains(const Rect& o) const {
    return o.x >= x && o.y >= y && uint64_t{o.x} + o.w <= uint64_t{x} + w && uint64_t{o.y} + o.h <= uint64_t{y} + h;
  }
};

Rect bounding(const Rect& a, const Rect& b) {
  const uint32_t x0 = std::min(a.x, b.x);
  const uint32_t y0 = std::min(a.y, b.y);
  const uint32_t x1 = std::max(a.x + a.w, b.x + b.w);
  const uint32_t y1 = std::max(a.y + a.h, b.y + b.h);
  return {x0, y0, x1 - x0, y1 - y0};
}

// Work of scoring a region: its placements plus a per-row overhead.
uint64_t region_cost(const Rect& r) { return (uint64_t{r.w} + 8) * r.h; }

// Full-size refinement of the coarse candidates. Each window is scored and
// peak-picked on its own, but a placement's score does not depend on the
// window it is computed in, so overlapping windows are scored once as a
// merged region whenever that costs no more than scoring them apart.
std::vector<MatchRect> refine(const RgbImage& haystack, const RgbImage& templ, const std::vector<MatchRect>& candidates,
                              float threshold, float scale) {
  const int64_t W = haystack.width;
  const int64_t H = haystack.height;
  const int64_t tw = templ.width;
  const int64_t th = templ.height;

  std::vector<Rect> windows;  // placements of each window, in candidate order
  for (const MatchRect& c : candidates) {
    const int64_t cx = 4 * int64_t{c.x};
    const int64_t cy = 4 * int64_t{c.y};
    const int64_t x0 = cx < kMargin ? 0 : cx - kMargin;
    const int64_t y0 = cy < kMargin ? 0 : cy - kMargin;
    const int64_t x1 = std::min(W, cx + tw + kMargin);
    const int64_t y1 = std::min(H, cy + th + kMargin);
    // A window exactly as wide or as tall as the template still holds a
    // placement (a template filling the haystack, a hit on the far edge).
    if (x1 - x0 < tw || y1 - y0 < th) continue;
    windows.push_back({static_cast<uint32_t>(x0), static_cast<uint32_t>(y0), static_cast<uint32_t>(x1 - x0 - tw + 1),
                       static_cast<uint32_t>(y1 - y0 - th + 1)});
  }
  if (windows.empty()) return {};

  std::vector<Rect> regions = windows;
  for (bool merged = true; merged;) {
    merged = false;
    for (size_t i = 0; i < regions.size() && !merged; ++i) {
      for (size_t j = i + 1; j < regions.size(); ++j) {
        const Rect b = bounding(regions[i], regions[j]);
        if (region_cost(b) <= region_cost(regions[i]) + region_cost(regions[j])) {
          regions[i] = b;
          regions.erase(regions.begin() + static_cast<ptrdiff_t>(j));
          merged = true;
          break;
        }
      }
    }
  }

  const ncc::Correlator correlator(templ);
  const ncc::Kernel kernel = ncc::best_kernel();
  std::vector<std::vector<float>> region_scores(regions.size());
  for (size_t i = 0; i < regions.size(); ++i) {
    const Rect& r = regions[i];
    region_scores[i].resize(size_t{r.w} * r.h);
    correlator.score_region(haystack, r.x, r.y, r.w, r.h, region_scores[i].data(), r.w, kernel);
  }

  std::vector<MatchRect> out;
  for (const Rect& w : windows) {
    size_t i = 0;
    while (!regions[i].contains(w)) ++i;
    const Rect& r = regions[i];
    const float* base = region_scores[i].data() + size_t{w.y - r.y} * r.w + (w.x - r.x);
    pick_peaks_into(base, r.w, w.w, w.h, templ.width, templ.height, static_cast<int32_t>(w.x),
                    static_cast<int32_t>(w.y), threshold, scale, out);
  }
  return out;
}

bool direct_search(uint64_t tw, uint64_t th, uint64_t W, uint64_t H) {
  if (tw < 16 || th < 16) return true;
  uint64_t cost = 0;
  if (__builtin_mul_overflow(tw * th, (W - tw + 1), &cost) || __builtin_mul_overflow(cost, (H - th + 1), &cost)) {
    return false;
  }
  return cost <= kDirectLimit;
}

bool unchanged_scale(float scale) { return std::fabs(scale - 1.0f) < 0.001f; }

}  // namespace

float coarse_threshold(float threshold) { return std::fmax(threshold - 0.15f, 0.3f); }

RgbImage template_at_scale(const RgbImage& templ, float scale) {
  require_tight(templ);
  if (unchanged_scale(scale)) return templ;
  const uint32_t w = std::max(1u, round_to_u32(static_cast<float>(templ.width) * scale));
  const uint32_t h = std::max(1u, round_to_u32(static_cast<float>(templ.height) * scale));
  return resize_rgb(templ, w, h, scale > 1.0f ? ResizeFilter::Lanczos3 : ResizeFilter::Triangle);
}

std::vector<float> search_scales(const SearchOptions& options) {
  const float s = options.scale;
  if (!options.allow_size_variation) return {s};
  return {s, 0.9f * s, 0.95f * s, 1.05f * s, 1.1f * s};
}

ScoreMap ncc_score_map(const RgbImage& haystack, const RgbImage& templ) {
  return ncc::ncc_score_map(haystack, templ, ncc::best_kernel());
}

std::vector<MatchRect> pick_peaks(const ScoreMap& map, uint32_t template_width, uint32_t template_height,
                                  int32_t offset_x, int32_t offset_y, float threshold, float scale) {
  std::vector<MatchRect> out;
  if (map.scores.size() != size_t{map.width} * map.height) return out;
  pick_peaks_into(map.scores.data(), map.width, map.width, map.height, template_width, template_height, offset_x,
                  offset_y, threshold, scale, out);
  return out;
}

namespace {

// The quarter-size haystack of the coarse pass, made once and shared by the
// scales that search the same haystack.
class CoarseHaystack {
 public:
  explicit CoarseHaystack(const RgbImage& haystack) : haystack_(haystack) {}

  const RgbImage& get() {
    if (!made_) {
      coarse_ = resize_rgb(haystack_, std::max(haystack_.width / 4, 1u), std::max(haystack_.height / 4, 1u),
                           ResizeFilter::Triangle);
      made_ = true;
    }
    return coarse_;
  }

 private:
  const RgbImage& haystack_;
  RgbImage coarse_;
  bool made_ = false;
};

std::vector<MatchRect> search_one_scale(const RgbImage& haystack, CoarseHaystack& coarse_haystack,
                                        const RgbImage& templ, float scale, float threshold) {
  const uint32_t W = haystack.width;
  const uint32_t H = haystack.height;
  // The scaled size is known before resampling, so a template that would not
  // fit is never built.
  uint32_t tw = templ.width;
  uint32_t th = templ.height;
  if (!unchanged_scale(scale)) {
    tw = std::max(1u, round_to_u32(static_cast<float>(templ.width) * scale));
    th = std::max(1u, round_to_u32(static_cast<float>(templ.height) * scale));
  }
  if (W < tw || H < th) return {};
  // A template without pixels has nothing to match.
  if (tw == 0 || th == 0) return {};
  const RgbImage scaled = template_at_scale(templ, scale);

  if (direct_search(tw, th, W, H)) {
    const ScoreMap map = ncc_score_map(haystack, scaled);
    return pick_peaks(map, tw, th, 0, 0, threshold, scale);
  }

  const RgbImage small_tpl = resize_rgb(scaled, tw / 4, th / 4, ResizeFilter::Triangle);
  const ScoreMap coarse = ncc_score_map(coarse_haystack.get(), small_tpl);
  std::vector<MatchRect> candidates =
      pick_peaks(coarse, small_tpl.width, small_tpl.height, 0, 0, coarse_threshold(threshold), scale);
  sort_best_first(candidates);
  if (candidates.size() > kMaxCandidates) candidates.resize(kMaxCandidates);
  return refine(haystack, scaled, candidates, threshold, scale);
}

}  // namespace

std::vector<MatchRect> search_at_scale(const RgbImage& haystack, const RgbImage& templ, float scale, float threshold) {
  require_tight(haystack);
  require_tight(templ);
  CoarseHaystack coarse(haystack);
  return search_one_scale(haystack, coarse, templ, scale, threshold);
}

std::vector<MatchRect> search_template(const RgbImage& haystack, const RgbImage& templ, const SearchOptions& options) {
  require_tight(haystack);
  require_tight(templ);
  // Nothing fits in a haystack without pixels, at any scale.
  if (options.max_results == 0 || haystack.empty()) return {};
  const uint32_t W = haystack.width;
  const uint32_t H = haystack.height;

  CoarseHaystack coarse(haystack);
  std::vector<MatchRect> all;
  for (const float d : search_scales(options)) {
    std::vector<MatchRect> found;
    bool shrunk = false;
    if (d >= 1.25f) {
      // Large scales shrink the haystack instead of enlarging the template.
      const uint32_t nw = std::max(1u, round_to_u32(static_cast<float>(W) / d));
      const uint32_t nh = std::max(1u, round_to_u32(static_cast<float>(H) / d));
      if (nw >= templ.width && nh >= templ.height) {
        const RgbImage small = resize_rgb(haystack, nw, nh, ResizeFilter::Triangle);
        found = search_at_scale(small, templ, 1.0f, options.min_score);
        for (MatchRect& m : found) {
          m.x = round_to_i32(static_cast<float>(m.x) * d);
          m.y = round_to_i32(static_cast<float>(m.y) * d);
          m.width = round_to_u32(static_cast<float>(m.width) * d);
          m.height = round_to_u32(static_cast<float>(m.height) * d);
          m.scale = d;
        }
        shrunk = true;
      }
    }
    if (!shrunk) found = search_one_scale(haystack, coarse, templ, d, options.min_score);
    all.insert(all.end(), found.begin(), found.end());
  }
  sort_best_first(all);

  std::vector<MatchRect> kept;
  for (const MatchRect& c : all) {
    if (kept.size() >= options.max_results) break;
    const unsigned __int128 area_c = static_cast<unsigned __int128>(c.width) * c.height;
    bool overlaps = false;
    for (const MatchRect& k : kept) {
      const int64_t left = std::max<int64_t>(c.x, k.x);
      const int64_t right = std::min<int64_t>(int64_t{c.x} + c.width, int64_t{k.x} + k.width);
      const int64_t top = std::max<int64_t>(c.y, k.y);
      const int64_t bottom = std::min<int64_t>(int64_t{c.y} + c.height, int64_t{k.y} + k.height);
      if (right <= left || bottom <= top) continue;
      const unsigned __int128 inter =
          static_cast<unsigned __int128>(right - left) * static_cast<unsigned __int128>(bottom - top);
      const unsigned __int128 area_k = static_cast<unsigned __int128>(k.width) * k.height;
      if (4 * inter >= area_c + area_k - inter) {
        overlaps = true;
        break;
      }
    }
    if (!overlaps) kept.push_back(c);
  }
  return kept;
}

}  // namespace ostrel
