#include "matching/template_match.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "matching/ncc.h"
#include "resize/resize.h"
#include "util/parallel.h"

namespace ostrel {
namespace {

// Searches cheaper than this many multiply-adds correlate at full size.
constexpr uint64_t kDirectLimit = 50'000'000;
constexpr size_t kMaxCandidates = 48;
// Margin of a refinement window around a candidate, in full-size pixels.
constexpr int64_t kMargin = 8;
// Searches of fewer placement-pixel products, and scans of fewer placements,
// than these stay on the calling thread.
constexpr uint64_t kParallelWork = uint64_t{1} << 24;
constexpr uint64_t kParallelPixels = uint64_t{1} << 20;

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

// Peaks of rows [y_begin, y_end) of a w x h block of scores, judged against
// their neighbours inside the block.
void pick_rows_into(const float* scores, size_t stride, uint32_t w, uint32_t h, uint32_t y_begin, uint32_t y_end,
                    uint32_t tw, uint32_t th, int32_t ox, int32_t oy, float threshold, float scale,
                    std::vector<MatchRect>& out) {
  for (uint32_t y = y_begin; y < y_end; ++y) {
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

void pick_peaks_into(const float* scores, size_t stride, uint32_t w, uint32_t h, uint32_t tw, uint32_t th,
                     int32_t ox, int32_t oy, float threshold, float scale, std::vector<MatchRect>& out) {
  pick_rows_into(scores, stride, w, h, 0, h, tw, th, ox, oy, threshold, scale, out);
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
// merged region whenever that costs no more than scoring them apart. The
// placements of every window scored are left in `windows`.
std::vector<MatchRect> refine(const RgbImage& haystack, const RgbImage& templ, const std::vector<MatchRect>& candidates,
                              float threshold, float scale, std::vector<Rect>& windows) {
  const int64_t W = haystack.width;
  const int64_t H = haystack.height;
  const int64_t tw = templ.width;
  const int64_t th = templ.height;

  windows.clear();  // in candidate order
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
  uint64_t work = 0;
  for (const Rect& r : regions) work += uint64_t{r.w} * r.h * templ.width * templ.height;
  parallel_for(
      regions.size(),
      [&](size_t i) {
        const Rect& r = regions[i];
        region_scores[i].resize(size_t{r.w} * r.h);
        correlator.score_region(haystack, r.x, r.y, r.w, r.h, region_scores[i].data(), r.w, kernel);
      },
      work < kParallelWork ? 1u : parallel_width());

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

// Calls hit(i) for every pixel i in [0, count) of a tight RGB run that has
// the colour rgb, in order, until hit answers false. Sixteen pixels (48
// bytes) are compared at a time: a pixel matches where its three byte
// compares all hold.
template <class Hit>
bool for_each_pixel_of_colour(const uint8_t* run, uint32_t count, const uint8_t rgb[3], Hit hit) {
  alignas(16) uint8_t pattern[48];
  for (int i = 0; i < 48; ++i) pattern[i] = rgb[i % 3];
  const __m128i p0 = _mm_load_si128(reinterpret_cast<const __m128i*>(pattern));
  const __m128i p1 = _mm_load_si128(reinterpret_cast<const __m128i*>(pattern + 16));
  const __m128i p2 = _mm_load_si128(reinterpret_cast<const __m128i*>(pattern + 32));
  uint64_t first_bytes = 0;  // bit 3i: pixel i's red byte
  for (int i = 0; i < 16; ++i) first_bytes |= uint64_t{1} << (3 * i);
  uint32_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const uint8_t* q = run + size_t{i} * 3;
    const uint64_t m0 = static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), p0)));
    const uint64_t m1 = static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16)), p1)));
    const uint64_t m2 = static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 32)), p2)));
    const uint64_t m = m0 | m1 << 16 | m2 << 32;
    for (uint64_t t = m & m >> 1 & m >> 2 & first_bytes; t != 0; t &= t - 1) {
      if (!hit(i + static_cast<uint32_t>(__builtin_ctzll(t)) / 3)) return false;
    }
  }
  for (const uint8_t* q = run + size_t{i} * 3; i < count; ++i, q += 3) {
    if (q[0] == rgb[0] && q[1] == rgb[1] && q[2] == rgb[2] && !hit(i)) return false;
  }
  return true;
}

// Where the template's pixels appear unchanged, found without correlating:
// every placement whose pixel under the template's rarest colour has that
// colour is compared byte for byte. Placements inside `skip` are left out;
// at most `limit` placements, in row-major order.
std::vector<Rect> exact_copies(const RgbImage& haystack, const RgbImage& templ, const std::vector<Rect>& skip,
                               size_t limit) {
  const uint32_t tw = templ.width;
  const uint32_t th = templ.height;
  const size_t n = size_t{tw} * th;
  auto colour = [&](size_t i) {
    const uint8_t* p = templ.pixels.data() + 3 * i;
    return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
  };
  // One colour throughout: it scores 0 wherever it lies, so a copy is no match.
  size_t other = 1;
  while (other < n && colour(other) == colour(0)) ++other;
  if (other >= n) return {};

  // The anchor is the rarest colour among up to 4096 evenly spread pixels:
  // rare in the template is likely rare on the screen, which keeps the
  // byte-for-byte comparisons few.
  const size_t step = std::max<size_t>(1, n / 4096);
  std::vector<std::pair<uint32_t, size_t>> sample;  // colour, pixel index
  for (size_t i = 0; i < n; i += step) sample.emplace_back(colour(i), i);
  std::sort(sample.begin(), sample.end());
  uint32_t rarest = 0;
  size_t anchor = 0;
  size_t rarest_count = sample.size() + 1;
  for (size_t i = 0; i < sample.size();) {
    size_t j = i + 1;
    while (j < sample.size() && sample[j].first == sample[i].first) ++j;
    if (j - i < rarest_count) {
      rarest = sample[i].first;
      anchor = sample[i].second;
      rarest_count = j - i;
    }
    i = j;
  }
  const uint32_t ax = static_cast<uint32_t>(anchor % tw);
  const uint32_t ay = static_cast<uint32_t>(anchor / tw);
  const uint8_t rgb[3] = {static_cast<uint8_t>(rarest >> 16), static_cast<uint8_t>(rarest >> 8),
                          static_cast<uint8_t>(rarest)};

  const size_t row_bytes = size_t{tw} * 3;
  auto same = [&](uint32_t x, uint32_t y) {
    // The anchor's row first: it already agrees in one pixel.
    if (std::memcmp(haystack.at(x, y + ay), templ.row(ay), row_bytes) != 0) return false;
    for (uint32_t k = 0; k < th; ++k) {
      if (k != ay && std::memcmp(haystack.at(x, y + k), templ.row(k), row_bytes) != 0) return false;
    }
    return true;
  };
  auto skipped = [&](uint32_t x, uint32_t y) {
    return std::any_of(skip.begin(), skip.end(), [&](const Rect& w) {
      return x >= w.x && y >= w.y && x - w.x < w.w && y - w.y < w.h;
    });
  };

  const uint32_t last_x = haystack.width - tw;
  const uint32_t last_y = haystack.height - th;
  auto scan_rows = [&](uint32_t y_begin, uint32_t y_end, std::vector<Rect>& found) {
    for (uint32_t y = y_begin; y < y_end; ++y) {
      // Pixel x of this run lies under the anchor of placement (x, y).
      const bool more = for_each_pixel_of_colour(haystack.at(ax, y + ay), last_x + 1, rgb, [&](uint32_t x) {
        if (same(x, y) && !skipped(x, y)) found.push_back({x, y, 1, 1});
        return found.size() < limit;
      });
      if (!more) break;
    }
  };
  // Bands of rows on several threads, each keeping its first `limit` copies:
  // joined in order, their first `limit` are those of one scan.
  const uint64_t rows = uint64_t{last_y} + 1;
  const uint64_t work = rows * (uint64_t{last_x} + 1);
  const uint32_t bands =
      work < kParallelPixels ? 1u : static_cast<uint32_t>(std::min<uint64_t>(rows, 2 * parallel_width()));
  std::vector<std::vector<Rect>> band_found(bands);
  parallel_for(bands, [&](size_t b) {
    scan_rows(static_cast<uint32_t>(rows * b / bands), static_cast<uint32_t>(rows * (b + 1) / bands), band_found[b]);
  });
  std::vector<Rect> found;
  for (const std::vector<Rect>& part : band_found) {
    for (const Rect& r : part) {
      if (found.size() < limit) found.push_back(r);
    }
  }
  return found;
}

// Unchanged copies of the template that the refinement windows did not
// cover, with their full-size scores. The quarter-size pass can miss them:
// fine detail averages out differently at each offset from its grid.
void add_exact_copies(const RgbImage& haystack, const RgbImage& templ, const std::vector<Rect>& windows,
                      float threshold, float scale, std::vector<MatchRect>& out) {
  // A copy scores 1 and nothing scores more, so it is a peak whenever 1
  // reaches the threshold.
  if (!(1.0f >= threshold)) return;
  const std::vector<Rect> copies = exact_copies(haystack, templ, windows, kMaxCandidates);
  if (copies.empty()) return;
  const ncc::Correlator correlator(templ);
  const ncc::Kernel kernel = ncc::best_kernel();
  for (const Rect& c : copies) {
    float score = 0.0f;
    correlator.score_region(haystack, c.x, c.y, 1, 1, &score, 1, kernel);
    if (!(score >= threshold)) continue;
    MatchRect m;
    m.x = static_cast<int32_t>(c.x);
    m.y = static_cast<int32_t>(c.y);
    m.width = templ.width;
    m.height = templ.height;
    m.score = score;
    m.scale = scale;
    out.push_back(m);
  }
}

// The direct search: the peaks of the whole score map, in row-major order,
// with the map scored a band of rows at a time so that its memory stays
// small whatever the haystack's size. A band is scored with the row after it,
// and the row before it is kept from the band before, so each cell is judged
// against all its neighbours, as in the whole map.
std::vector<MatchRect> direct_peaks(const RgbImage& haystack, const RgbImage& templ, float threshold, float scale) {
  const uint32_t mw = haystack.width - templ.width + 1;
  const uint32_t mh = haystack.height - templ.height + 1;
  // About a million cells a band, at least 64 rows, at most the whole map;
  // smaller when that leaves threads idle on a large search.
  uint32_t band = std::min(mh, std::max<uint32_t>(64, static_cast<uint32_t>((size_t{1} << 20) / mw)));
  const uint64_t work = uint64_t{mw} * mh * templ.width * templ.height;
  if (work >= kParallelWork) band = std::min(band, std::max<uint32_t>(16, mh / (2 * parallel_width()) + 1));
  const uint32_t bands = (mh + band - 1) / band;
  const ncc::Correlator correlator(templ);
  const ncc::Kernel kernel = ncc::best_kernel();
  std::vector<std::vector<MatchRect>> band_peaks(bands);
  parallel_for(
      bands,
      [&](size_t b) {
        const uint32_t y0 = static_cast<uint32_t>(b) * band;
        const uint32_t y1 = std::min(mh, y0 + band);
        // The band is scored with the rows around it, so each cell is judged
        // against all its neighbours, as in the whole map.
        const uint32_t from = y0 == 0 ? 0 : y0 - 1;
        const uint32_t end = std::min(mh, y1 + 1);
        std::vector<float> rows(size_t{end - from} * mw);
        correlator.score_region(haystack, 0, from, mw, end - from, rows.data(), mw, kernel);
        pick_rows_into(rows.data(), mw, mw, end - from, y0 - from, y1 - from, templ.width, templ.height, 0,
                       static_cast<int32_t>(from), threshold, scale, band_peaks[b]);
      },
      work < kParallelWork ? 1u : parallel_width());
  std::vector<MatchRect> out;
  for (const std::vector<MatchRect>& peaks : band_peaks) out.insert(out.end(), peaks.begin(), peaks.end());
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

  if (direct_search(tw, th, W, H)) return direct_peaks(haystack, scaled, threshold, scale);

  const RgbImage small_tpl = resize_rgb(scaled, tw / 4, th / 4, ResizeFilter::Triangle);
  const ScoreMap coarse = ncc_score_map(coarse_haystack.get(), small_tpl);
  std::vector<MatchRect> candidates =
      pick_peaks(coarse, small_tpl.width, small_tpl.height, 0, 0, coarse_threshold(threshold), scale);
  sort_best_first(candidates);
  if (candidates.size() > kMaxCandidates) candidates.resize(kMaxCandidates);
  std::vector<Rect> windows;
  std::vector<MatchRect> found = refine(haystack, scaled, candidates, threshold, scale, windows);
  if (unchanged_scale(scale)) add_exact_copies(haystack, scaled, windows, threshold, scale, found);
  return found;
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
