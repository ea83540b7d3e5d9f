/*
 * Builds synthetic RGB test images and a slow reference for normalised cross-correlation. Each
 * generator draws from a std::mt19937 seeded by its argument, so one seed redraws one picture.
 * fill_rect clips every rectangle to the image, which lets generators place shapes that overhang
 * the edges. reference_ncc scores each placement directly, so faster kernels can be compared with
 * it cell by cell.
 */
#include "images_fixture.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "resize/resize.h"

namespace ostrel::test_images {
namespace {

// Signed 64-bit coordinates accept negative origins and overhanging sizes, which the loops clip.
// For example, x0 = -3 and w = 10 on a 5-wide image touches columns 0 to 4.
void fill_rect(RgbImage& img, int64_t x0, int64_t y0, int64_t w, int64_t h, const uint8_t* rgb) {
  const int64_t x1 = std::min<int64_t>(img.width, x0 + w);
  const int64_t y1 = std::min<int64_t>(img.height, y0 + h);
  for (int64_t y = std::max<int64_t>(0, y0); y < y1; ++y) {
    for (int64_t x = std::max<int64_t>(0, x0); x < x1; ++x) {
      std::copy(rgb, rgb + 3, img.at(static_cast<uint32_t>(x), static_cast<uint32_t>(y)));
    }
  }
}

}  // namespace

RgbImage solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  RgbImage img(w, h);
  const uint8_t rgb[3] = {r, g, b};
  fill_rect(img, 0, 0, w, h, rgb);
  return img;
}

RgbImage crop(const RgbImage& src, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  RgbImage out(w, h);
  // Copies w * 3 bytes per row without clipping, so the crop must lie inside src.
  for (uint32_t r = 0; r < h; ++r) std::copy_n(src.at(x, y + r), size_t{w} * 3, out.row(r));
  return out;
}

void paste(RgbImage& dst, const RgbImage& src, uint32_t x, uint32_t y) {
  // The same row copy in the other direction; src must fit inside dst at (x, y).
  for (uint32_t r = 0; r < src.height; ++r) std::copy_n(src.row(r), size_t{src.width} * 3, dst.at(x, y + r));
}

RgbImage textured(uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> small(-20, 20);
  RgbImage img(w, h);
  // The horizontal frequency runs from 0.05 to 0.11 with seed % 7, so seeds also differ in pattern
  // scale.
  const double fx = 0.05 + (seed % 7) * 0.01;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.at(x, y);
      for (int c = 0; c < 3; ++c) {
        // A wave in [28, 228], shifted in phase by the channel index, plus noise in [-20, 20],
        // clamped back to a byte.
        const double smooth = 128 + 100 * std::sin(fx * x + 0.07 * y + c) * std::cos(0.03 * x - fx * y);
        p[c] = static_cast<uint8_t>(std::clamp<int>(static_cast<int>(smooth) + small(rng), 0, 255));
      }
    }
  }
  // Flat patches (windows without contrast), noise patches and saturated dots.
  std::uniform_int_distribution<uint32_t> px(0, w - 1);
  std::uniform_int_distribution<uint32_t> py(0, h - 1);
  for (int i = 0; i < 4; ++i) {
    const uint8_t rgb[3] = {static_cast<uint8_t>(byte(rng)), static_cast<uint8_t>(byte(rng)),
                            static_cast<uint8_t>(byte(rng))};
    fill_rect(img, px(rng), py(rng), 5 + w / 3, 5 + h / 3, rgb);
  }
  for (int i = 0; i < 2; ++i) {
    const uint32_t x0 = px(rng);
    const uint32_t y0 = py(rng);
    for (uint32_t y = y0; y < std::min(h, y0 + h / 4); ++y) {
      for (uint32_t x = x0; x < std::min(w, x0 + w / 4); ++x) {
        for (int c = 0; c < 3; ++c) img.at(x, y)[c] = static_cast<uint8_t>(byte(rng));
      }
    }
  }
  // About one pixel in 50 is set, alternating black and white; a 100 by 60 image gets 120 dots.
  for (uint32_t i = 0; i < w * h / 50; ++i) {
    uint8_t* p = img.at(px(rng), py(rng));
    const uint8_t v = (i % 2) ? 255 : 0;
    p[0] = p[1] = p[2] = v;
  }
  return img;
}

RgbImage smooth(uint32_t w, uint32_t h, uint32_t seed) {
  // Draws textured at a third of the size plus one (100 wide becomes 34), then enlarges it with
  // the triangle filter.
  return resize_rgb(textured(w / 3 + 1, h / 3 + 1, seed), w, h, ResizeFilter::Triangle);
}

RgbImage screen(uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  RgbImage img = solid(w, h, 236, 238, 241);

  // A small "font": 40 glyphs of 5 x 8 bits.
  std::vector<std::vector<uint8_t>> glyphs(40, std::vector<uint8_t>(40));
  for (auto& g : glyphs) {
    // Each glyph bit is set with probability 0.38; bit gy * 5 + gx is row gy, column gx.
    for (auto& b : g) b = uni(0, 99) < 38;
  }

  const uint8_t bar[3] = {45, 52, 64};
  fill_rect(img, 0, 0, w, 28, bar);
  for (int i = 0; i < 14; ++i) {
    const uint8_t fill[3] = {static_cast<uint8_t>(uni(150, 255)), static_cast<uint8_t>(uni(150, 255)),
                             static_cast<uint8_t>(uni(150, 255))};
    // The border is 60 darker per channel; fill is at least 150, so no byte wraps.
    const uint8_t border[3] = {static_cast<uint8_t>(fill[0] - 60), static_cast<uint8_t>(fill[1] - 60),
                               static_cast<uint8_t>(fill[2] - 60)};
    const int x = uni(0, static_cast<int>(w) - 40);
    const int y = uni(28, static_cast<int>(h) - 30);
    const int pw = uni(40, std::max(41, static_cast<int>(w) / 3));
    const int ph = uni(24, std::max(25, static_cast<int>(h) / 3));
    // Filling the whole panel with the border colour and then the inset interior leaves a
    // one-pixel border.
    fill_rect(img, x, y, pw, ph, border);
    fill_rect(img, x + 1, y + 1, pw - 2, ph - 2, fill);
    // Panels 0, 3, 6, 9 and 12 get a strip up to 12 rows tall. Its red ramps across the panel and
    // its green cycles from 120 to 219.
    if (i % 3 == 0) {
      // A gradient strip.
      for (int gx = 0; gx < pw - 2; ++gx) {
        const uint8_t c[3] = {static_cast<uint8_t>(fill[0] * gx / pw), static_cast<uint8_t>(120 + gx % 100),
                              fill[2]};
        fill_rect(img, x + 1 + gx, y + 1, 1, std::min(12, ph - 2), c);
      }
    }
  }
  // Lines of text.
  for (uint32_t line = 0; line < h / 14; ++line) {
    if (uni(0, 99) < 35) continue;
    const uint8_t ink[3] = {static_cast<uint8_t>(uni(0, 60)), static_cast<uint8_t>(uni(0, 60)),
                            static_cast<uint8_t>(uni(0, 90))};
    int x = uni(4, static_cast<int>(w) / 2);
    const int y = 30 + static_cast<int>(line) * 14;
    const int end = std::min(static_cast<int>(w) - 8, x + uni(60, static_cast<int>(w) / 2));
    while (x < end) {
      const int word = uni(2, 9);
      // Glyphs sit 6 pixels apart (5 wide plus a gap), and words are separated by 6 more.
      for (int k = 0; k < word && x < end; ++k, x += 6) {
        const auto& g = glyphs[uni(0, 39)];
        for (int gy = 0; gy < 8; ++gy) {
          for (int gx = 0; gx < 5; ++gx) {
            if (g[gy * 5 + gx]) fill_rect(img, x + gx, y + gy, 1, 1, ink);
          }
        }
      }
      x += 6;
    }
  }
  // Icons: small colourful squares.
  for (int i = 0; i < 20; ++i) {
    const int x = uni(0, static_cast<int>(w) - 20);
    const int y = uni(0, static_cast<int>(h) - 20);
    for (int iy = 0; iy < 16; iy += 4) {
      for (int ix = 0; ix < 16; ix += 4) {
        const uint8_t c[3] = {static_cast<uint8_t>(uni(0, 255)), static_cast<uint8_t>(uni(0, 255)),
                              static_cast<uint8_t>(uni(0, 255))};
        fill_rect(img, x + ix, y + iy, 4, 4, c);
      }
    }
  }
  return img;
}

ScoreMap reference_ncc(const RgbImage& hay, const RgbImage& tpl) {
  const uint32_t W = hay.width, H = hay.height, tw = tpl.width, th = tpl.height;
  const double n = double(tw) * th;
  ScoreMap map;
  // There is one cell per placement, so a 97 by 61 haystack and a 13 by 9 template give 85 by 53;
  // the template must fit in the haystack.
  map.width = W - tw + 1;
  map.height = H - th + 1;
  map.scores.assign(size_t{map.width} * map.height, 0.0f);

  double S[3] = {}, Q[3] = {};
  for (uint32_t y = 0; y < th; ++y) {
    for (uint32_t x = 0; x < tw; ++x) {
      for (int c = 0; c < 3; ++c) {
        const double v = tpl.at(x, y)[c];
        S[c] += v;
        Q[c] += v * v;
      }
    }
  }
  double et = 0;
  // Each channel's mean is removed separately, but the squared deviations of all channels are
  // pooled into one norm; max with 0 absorbs rounding below zero.
  for (int c = 0; c < 3; ++c) et += std::max(Q[c] - S[c] * S[c] / n, 0.0);
  et = std::sqrt(et);
  // A flat template has no norm, so every score stays 0.
  if (et < 1e-6) return map;

  const size_t sw = size_t{W} + 1;
  // The tables have a leading zero row and column, so a window sum needs four lookups and no edge
  // cases; channels are interleaved.
  std::vector<double> sum(sw * (H + 1) * 3, 0.0), sq(sw * (H + 1) * 3, 0.0);
  auto idx = [&](size_t y, size_t x, int c) { return (y * sw + x) * 3 + c; };
  for (uint32_t y = 0; y < H; ++y) {
    for (uint32_t x = 0; x < W; ++x) {
      for (int c = 0; c < 3; ++c) {
        const double v = hay.at(x, y)[c];
        sum[idx(y + 1, x + 1, c)] = v + sum[idx(y, x + 1, c)] + sum[idx(y + 1, x, c)] - sum[idx(y, x, c)];
        sq[idx(y + 1, x + 1, c)] = v * v + sq[idx(y, x + 1, c)] + sq[idx(y + 1, x, c)] - sq[idx(y, x, c)];
      }
    }
  }
  for (uint32_t y = 0; y < map.height; ++y) {
    for (uint32_t x = 0; x < map.width; ++x) {
      double I[3], J[3], ew = 0;
      for (int c = 0; c < 3; ++c) {
        I[c] = sum[idx(y + th, x + tw, c)] - sum[idx(y, x + tw, c)] - sum[idx(y + th, x, c)] + sum[idx(y, x, c)];
        J[c] = sq[idx(y + th, x + tw, c)] - sq[idx(y, x + tw, c)] - sq[idx(y + th, x, c)] + sq[idx(y, x, c)];
        ew += std::max(J[c] - I[c] * I[c] / n, 0.0);
      }
      // A flat window keeps its score of 0.
      if (ew < 1e-12) continue;
      double P[3] = {};
      for (uint32_t r = 0; r < th; ++r) {
        for (uint32_t j = 0; j < tw; ++j) {
          for (int c = 0; c < 3; ++c) P[c] += double(tpl.at(j, r)[c]) * double(hay.at(x + j, y + r)[c]);
        }
      }
      double num = 0;
      // The cross sum minus the template mean times the window sum gives the covariance. A
      // template cut at this placement scores 1, and an inverted one scores -1.
      for (int c = 0; c < 3; ++c) num += P[c] - (S[c] / n) * I[c];
      // Clamped because rounding can push the ratio just past plus or minus 1.
      map.scores[size_t{y} * map.width + x] = static_cast<float>(std::clamp(num / (std::sqrt(ew) * et), -1.0, 1.0));
    }
  }
  return map;
}

}  // namespace ostrel::test_images
