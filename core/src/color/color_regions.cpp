#include "color/color_regions.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace ostrel {
namespace {

constexpr uint8_t kMasked = 1;
constexpr uint8_t kVisited = 2;

// One byte per pixel: kMasked where every channel is within the tolerance.
std::vector<uint8_t> color_mask(const RgbImage& image, RgbColor color, uint8_t tolerance) {
  require_tight(image);
  // A table per channel turns the three range checks into three loads.
  std::array<std::array<uint8_t, 256>, 3> near{};
  const uint8_t want[3] = {color.r, color.g, color.b};
  for (int c = 0; c < 3; ++c) {
    for (int v = 0; v < 256; ++v) {
      near[c][v] = (v >= want[c] ? v - want[c] : want[c] - v) <= tolerance ? kMasked : 0;
    }
  }
  const size_t count = size_t{image.width} * image.height;
  std::vector<uint8_t> mask(count);
  const uint8_t* p = image.pixels.data();
  uint8_t* m = mask.data();
  for (size_t i = 0; i < count; ++i, p += 3) m[i] = near[0][p[0]] & near[1][p[1]] & near[2][p[2]];
  return mask;
}

struct Pixel {
  uint32_t x;
  uint32_t y;
};

}  // namespace

std::vector<RectU32> detect_color_regions(const RgbImage& image, RgbColor color, uint8_t tolerance,
                                              uint32_t min_width, uint32_t min_height) {
  std::vector<RectU32> regions;
  require_tight(image);
  if (image.empty()) return regions;
  min_width = std::max<uint32_t>(min_width, 1);
  min_height = std::max<uint32_t>(min_height, 1);
  std::vector<uint8_t> mask = color_mask(image, color, tolerance);
  const uint32_t W = image.width;
  const uint32_t H = image.height;
  uint8_t* const m = mask.data();
  const size_t count = mask.size();
  std::vector<Pixel> stack;

  size_t next = 0;
  while (next < count) {
    // Visited pixels hold kVisited, so the next unvisited masked pixel is the next kMasked byte.
    const void* hit = std::memchr(m + next, kMasked, count - next);
    if (hit == nullptr) break;
    const size_t start = static_cast<size_t>(static_cast<const uint8_t*>(hit) - m);
    next = start + 1;
    const Pixel first{static_cast<uint32_t>(start % W), static_cast<uint32_t>(start / W)};
    uint32_t min_x = first.x, max_x = first.x, min_y = first.y, max_y = first.y;
    m[start] = kVisited;
    stack.push_back(first);
    while (!stack.empty()) {
      const Pixel p = stack.back();
      stack.pop_back();
      min_x = std::min(min_x, p.x);
      max_x = std::max(max_x, p.x);
      min_y = std::min(min_y, p.y);
      max_y = std::max(max_y, p.y);
      const size_t i = size_t{p.y} * W + p.x;
      auto visit = [&](size_t j, uint32_t x, uint32_t y) {
        if (m[j] == kMasked) {
          m[j] = kVisited;
          stack.push_back(Pixel{x, y});
        }
      };
      if (p.x > 0) visit(i - 1, p.x - 1, p.y);
      if (p.x + 1 < W) visit(i + 1, p.x + 1, p.y);
      if (p.y > 0) visit(i - W, p.x, p.y - 1);
      if (p.y + 1 < H) visit(i + W, p.x, p.y + 1);
    }
    const uint32_t w = max_x - min_x + 1;
    const uint32_t h = max_y - min_y + 1;
    if (w >= min_width && h >= min_height) regions.push_back(RectU32{min_x, min_y, w, h});
  }
  sort_regions_reading_order(regions);
  return regions;
}

void sort_regions_reading_order(std::vector<RectU32>& regions) {
  std::stable_sort(regions.begin(), regions.end(), [](const RectU32& a, const RectU32& b) {
    return a.y != b.y ? a.y < b.y : a.x < b.x;
  });
}

std::optional<RectU32> find_outlined_rect(const RgbImage& image, RgbColor color) {
  require_tight(image);
  if (image.empty()) return std::nullopt;
  const std::vector<uint8_t> mask = color_mask(image, color, kOutlineTolerance);
  const uint32_t W = image.width;
  const uint32_t H = image.height;
  auto on = [&](uint32_t x, uint32_t y) { return mask[size_t{y} * W + x] != 0; };
  // Runs of masked pixels from a start pixel, at most `limit` long.
  auto run_right = [&](uint32_t x, uint32_t y, uint64_t limit) {
    uint32_t n = 0;
    while (n < limit && x + n < W && on(x + n, y)) ++n;
    return n;
  };
  auto run_down = [&](uint32_t x, uint32_t y, uint64_t limit) {
    uint32_t n = 0;
    while (n < limit && y + n < H && on(x, y + n)) ++n;
    return n;
  };
  auto run_left = [&](uint32_t x, uint32_t y, uint64_t limit) {
    uint32_t n = 0;
    while (n < limit && n <= x && on(x - n, y)) ++n;
    return n;
  };
  auto run_up = [&](uint32_t x, uint32_t y, uint64_t limit) {
    uint32_t n = 0;
    while (n < limit && n <= y && on(x, y - n)) ++n;
    return n;
  };

  // Every candidate starts at a pixel already walked, so it covers (u, v) of
  // the walk exactly when it spans column u and ends below row v: per column,
  // the lowest end of the candidates spanning it answers "inside one?".
  std::vector<uint64_t> covered_until(W, 0);
  std::optional<RectU32> best;
  uint32_t best_area = 0;
  auto add = [&](const RectU32& r) {
    if (r.width == 0 || r.height == 0) return;
    const uint64_t end = uint64_t{r.y} + r.height;
    for (uint64_t x = r.x; x < uint64_t{r.x} + r.width; ++x) covered_until[x] = std::max(covered_until[x], end);
    const auto area = static_cast<uint32_t>(uint64_t{r.width} * r.height);
    if (!best || area >= best_area) {
      best = r;
      best_area = area;
    }
  };

  for (uint32_t v = 0; v < H; ++v) {
    for (uint32_t u = 0; u < W; ++u) {
      if (!on(u, v) || covered_until[u] > v) continue;
      // Top edge first: right along the top, down the right side, back along the bottom, up the left.
      std::optional<RectU32> first;
      {
        const uint32_t top = run_right(u, v, W - u);
        const uint32_t right = run_down(u + top - 1, v, H - v);
        if (right > 0) {
          const uint32_t bottom = run_left(u + top - 1, v + right - 1, uint64_t{u} + top);
          const uint32_t left = run_up(u, v + right - 1, uint64_t{v} + right);
          if (bottom > 0 && left > 0) {
            first = RectU32{u, v, std::min(top, bottom), std::min(right, left)};
            add(*first);
          }
        }
      }
      // Left edge first: down the left side, along the bottom, up the right, back along the top.
      const uint32_t left = run_down(u, v, H - v);
      const uint32_t bottom = run_right(u, v + left - 1, W - u);
      if (bottom == 0) continue;
      const uint32_t right = run_up(u + bottom - 1, v + left - 1, uint64_t{v} + left);
      const uint32_t top = run_left(u + bottom - 1, v, uint64_t{u} + bottom);
      if (right > 0 && top > 0) {
        const RectU32 second{u, v, std::min(bottom, top), std::min(left, right)};
        // Only the other trace of the same pixel can give the same rectangle.
        if (second != first) add(second);
      }
    }
  }
  return best;
}

std::vector<std::string> rgb_to_hex_strings(const RgbImage& image) {
  require_tight(image);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::vector<std::string> out;
  const size_t count = size_t{image.width} * image.height;
  out.reserve(count);
  const uint8_t* p = image.pixels.data();
  for (size_t i = 0; i < count; ++i, p += 3) {
    std::string s(7, '#');
    for (int c = 0; c < 3; ++c) {
      s[1 + 2 * c] = kDigits[p[c] >> 4];
      s[2 + 2 * c] = kDigits[p[c] & 15];
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace ostrel
