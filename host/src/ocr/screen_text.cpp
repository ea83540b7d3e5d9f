#include "ocr/screen_text.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <numeric>

namespace ostrel {
namespace {

// A pixel is flat when its 5 x 5 neighbourhood varies less than this: the
// plain fill of a window, panel or button, not text or an edge.
constexpr uint32_t kFlatRadius = 2;
constexpr int kFlatRange = 24;
// Flat areas at least this large (and wide and high) are backgrounds; smaller
// ones are the insides of thick strokes and the like.
constexpr uint32_t kMinBackgroundArea = 300;
constexpr uint32_t kMinBackgroundSide = 10;
// Text takes the polarity of the backgrounds around it, looked for this far
// away first and then farther.
constexpr uint32_t kNearRadius = 8;
constexpr uint32_t kFarRadius = 32;
// An unflat pixel this close to a neighbouring background's grey is that
// background (the edge of a panel), not text.
constexpr int kSameBackground = 12;

// Running minimum and maximum over a window of 2r+1 along one line of values.
void running_min_max(const uint8_t* in, size_t n, size_t stride, uint32_t r, uint8_t* out_min, uint8_t* out_max) {
  std::deque<size_t> lo, hi;
  size_t next = 0;
  for (size_t i = 0; i < n; ++i) {
    const size_t last = std::min(n - 1, i + r);
    while (next <= last) {
      const uint8_t v = in[next * stride];
      while (!lo.empty() && in[lo.back() * stride] >= v) lo.pop_back();
      while (!hi.empty() && in[hi.back() * stride] <= v) hi.pop_back();
      lo.push_back(next);
      hi.push_back(next);
      ++next;
    }
    const size_t first = i > r ? i - r : 0;
    while (lo.front() < first) lo.pop_front();
    while (hi.front() < first) hi.pop_front();
    out_min[i * stride] = in[lo.front() * stride];
    out_max[i * stride] = in[hi.front() * stride];
  }
}

// Sums over the (2r+1)^2 window around each pixel, clipped at the edges.
// `Sum` must hold (2r+1)^2 times the largest value.
template <class Sum>
std::vector<Sum> box_sums(const std::vector<uint8_t>& values, uint32_t w, uint32_t h, uint32_t r) {
  std::vector<Sum> across(values.size()), out(values.size());
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = &values[size_t{y} * w];
    Sum* dst = &across[size_t{y} * w];
    Sum sum = 0;
    for (uint32_t x = 0; x < std::min(w, r + 1); ++x) sum += row[x];
    for (uint32_t x = 0; x < w; ++x) {
      dst[x] = sum;
      if (x + r + 1 < w) sum += row[x + r + 1];
      if (x >= r) sum -= row[x - r];
    }
  }
  for (uint32_t x = 0; x < w; ++x) {
    Sum sum = 0;
    for (uint32_t y = 0; y < std::min(h, r + 1); ++y) sum += across[size_t{y} * w + x];
    for (uint32_t y = 0; y < h; ++y) {
      out[size_t{y} * w + x] = sum;
      if (y + r + 1 < h) sum += across[size_t{y + r + 1} * w + x];
      if (y >= r) sum -= across[size_t{y - r} * w + x];
    }
  }
  return out;
}

uint32_t find_root(std::vector<uint32_t>& parent, uint32_t i) {
  while (parent[i] != i) {
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

}  // namespace

GreyImage prepare_screen_grey(const RgbImage& image) {
  GreyImage grey;
  grey.width = image.width;
  grey.height = image.height;
  const size_t n = size_t{image.width} * image.height;
  grey.pixels.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = image.pixels.data() + i * 3;
    grey.pixels[i] = static_cast<uint8_t>((77u * p[0] + 150u * p[1] + 29u * p[2] + 128u) >> 8);
  }
  if (n == 0) return grey;
  const uint32_t w = grey.width;
  const uint32_t h = grey.height;

  // Flat pixels.
  std::vector<uint8_t> row_min(n), row_max(n), lo(n), hi(n), unused(n);
  for (uint32_t y = 0; y < h; ++y) {
    running_min_max(&grey.pixels[size_t{y} * w], w, 1, kFlatRadius, &row_min[size_t{y} * w], &row_max[size_t{y} * w]);
  }
  for (uint32_t x = 0; x < w; ++x) {
    running_min_max(&row_min[x], h, w, kFlatRadius, &lo[x], &unused[x]);
    running_min_max(&row_max[x], h, w, kFlatRadius, &unused[x], &hi[x]);
  }
  std::vector<uint8_t> flat(n);
  for (size_t i = 0; i < n; ++i) flat[i] = hi[i] - lo[i] < kFlatRange;
  auto dark = [&](size_t i) { return grey.pixels[i] < 128; };

  // Connected flat areas of one kind (dark or light); the large ones are
  // the backgrounds.
  std::vector<uint32_t> parent(n);
  std::iota(parent.begin(), parent.end(), 0u);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const size_t i = size_t{y} * w + x;
      if (!flat[i]) continue;
      auto join = [&](size_t j) {
        if (flat[j] && dark(j) == dark(i)) parent[find_root(parent, uint32_t(i))] = find_root(parent, uint32_t(j));
      };
      if (x > 0) join(i - 1);
      if (y > 0) join(i - w);
    }
  }
  // Number the areas, then measure them.
  constexpr uint32_t kNoArea = UINT32_MAX;
  std::vector<uint32_t> area_of(n, kNoArea);
  uint32_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    if (flat[i] && parent[i] == i) area_of[i] = count++;
  }
  for (size_t i = 0; i < n; ++i) {
    if (flat[i]) area_of[i] = area_of[find_root(parent, uint32_t(i))];
  }
  parent = {};
  struct Area {
    uint32_t pixels = 0, left = UINT32_MAX, top = UINT32_MAX, right = 0, bottom = 0;
  };
  std::vector<Area> areas(count);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const size_t i = size_t{y} * w + x;
      if (area_of[i] == kNoArea) continue;
      Area& a = areas[area_of[i]];
      ++a.pixels;
      a.left = std::min(a.left, x);
      a.top = std::min(a.top, y);
      a.right = std::max(a.right, x + 1);
      a.bottom = std::max(a.bottom, y + 1);
    }
  }
  std::vector<uint8_t> background(n), dark_background(n), dark_grey(n), light_grey(n);
  for (size_t i = 0; i < n; ++i) {
    if (area_of[i] == kNoArea) continue;
    const Area& a = areas[area_of[i]];
    if (a.pixels < kMinBackgroundArea || a.right - a.left < kMinBackgroundSide ||
        a.bottom - a.top < kMinBackgroundSide) {
      continue;
    }
    background[i] = 1;
    if (dark(i)) {
      dark_background[i] = 1;
      dark_grey[i] = grey.pixels[i];
    } else {
      light_grey[i] = grey.pixels[i];
    }
  }
  area_of = {};
  areas = {};

  // Backgrounds keep their own kind. Every other pixel is either the edge of
  // a neighbouring background (same grey) or text, which takes the kind of
  // most of the backgrounds around it.
  const auto near_all = box_sums<uint16_t>(background, w, h, kNearRadius);
  const auto near_dark = box_sums<uint16_t>(dark_background, w, h, kNearRadius);
  const auto near_dark_grey = box_sums<uint32_t>(dark_grey, w, h, kNearRadius);
  const auto near_light_grey = box_sums<uint32_t>(light_grey, w, h, kNearRadius);
  const auto far_all = box_sums<uint16_t>(background, w, h, kFarRadius);
  const auto far_dark = box_sums<uint16_t>(dark_background, w, h, kFarRadius);
  for (size_t i = 0; i < n; ++i) {
    bool invert = false;
    const int g = grey.pixels[i];
    if (background[i]) {
      invert = dark_background[i] != 0;
    } else if (near_all[i] > 0) {
      const uint32_t darks = near_dark[i];
      const uint32_t lights = uint32_t{near_all[i]} - darks;
      if (darks > 0 && std::abs(g - int(near_dark_grey[i] / darks)) <= kSameBackground) {
        invert = true;
      } else if (lights > 0 && std::abs(g - int(near_light_grey[i] / lights)) <= kSameBackground) {
        invert = false;
      } else {
        invert = 2 * darks > uint32_t{near_all[i]};
      }
    } else if (far_all[i] > 0) {
      invert = 2 * uint32_t{far_dark[i]} > uint32_t{far_all[i]};
    } else {
      invert = g < 128;
    }
    if (invert) grey.pixels[i] = static_cast<uint8_t>(255 - g);
  }
  return grey;
}

}  // namespace ostrel
