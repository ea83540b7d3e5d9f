#include "resize/resize.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "util/cpu_features.h"
#include "util/parallel.h"

namespace ostrel {
namespace {

// Images that move fewer bytes than this are resized on the calling thread alone.
constexpr uint64_t kParallelBytes = uint64_t{1} << 21;

float triangle_kernel(float x) {
  const float a = std::fabs(x);
  return a < 1.0f ? 1.0f - a : 0.0f;
}

float sinc(float t) {
  if (t == 0.0f) return 1.0f;
  const float a = t * std::numbers::pi_v<float>;
  return std::sin(a) / a;
}

float lanczos3_kernel(float x) { return std::fabs(x) < 3.0f ? sinc(x) * sinc(x / 3.0f) : 0.0f; }

// The source taps and normalised weights of every output position along one axis.
struct FilterBank {
  std::vector<uint32_t> left;
  std::vector<uint32_t> count;
  std::vector<size_t> offset;
  std::vector<float> weights;
};

FilterBank make_bank(uint32_t src, uint32_t dst, ResizeFilter filter) {
  const bool tri = filter == ResizeFilter::Triangle;
  const float support = tri ? 1.0f : 3.0f;
  const float ratio = static_cast<float>(src) / static_cast<float>(dst);
  const float sratio = ratio < 1.0f ? 1.0f : ratio;
  const float src_support = support * sratio;

  FilterBank bank;
  bank.left.resize(dst);
  bank.count.resize(dst);
  bank.offset.resize(dst);
  for (uint32_t out = 0; out < dst; ++out) {
    const float center = (static_cast<float>(out) + 0.5f) * ratio;
    const int64_t left = std::clamp<int64_t>(static_cast<int64_t>(std::floor(center - src_support)), 0,
                                             int64_t{src} - 1);
    const int64_t right =
        std::clamp<int64_t>(static_cast<int64_t>(std::ceil(center + src_support)), left + 1, int64_t{src});
    const float c = center - 0.5f;
    const size_t first = bank.weights.size();
    float sum = 0.0f;
    for (int64_t i = left; i < right; ++i) {
      const float x = (static_cast<float>(i) - c) / sratio;
      const float w = tri ? triangle_kernel(x) : lanczos3_kernel(x);
      bank.weights.push_back(w);
      sum += w;
    }
    if (sum != 0.0f) {
      for (size_t k = first; k < bank.weights.size(); ++k) bank.weights[k] /= sum;
    }
    // Taps of weight zero at either end add nothing; dropping them leaves
    // every sum bit-identical.
    size_t lead = first;
    while (lead + 1 < bank.weights.size() && bank.weights[lead] == 0.0f) ++lead;
    while (bank.weights.size() > lead + 1 && bank.weights.back() == 0.0f) bank.weights.pop_back();
    bank.weights.erase(bank.weights.begin() + static_cast<ptrdiff_t>(first),
                       bank.weights.begin() + static_cast<ptrdiff_t>(lead));
    bank.left[out] = static_cast<uint32_t>(left + static_cast<int64_t>(lead - first));
    bank.count[out] = static_cast<uint32_t>(bank.weights.size() - first);
    bank.offset[out] = first;
  }
  return bank;
}

// Both vertical-pass versions add the taps in the same order with separate
// multiply and add, so they give identical floats.
void vertical_row_portable(const uint8_t* const* rows, const float* w, uint32_t taps, size_t len, float* out) {
  for (size_t i = 0; i < len; ++i) {
    float t = 0.0f;
    for (uint32_t k = 0; k < taps; ++k) t += static_cast<float>(rows[k][i]) * w[k];
    out[i] = t;
  }
}

__attribute__((target("avx2"))) void vertical_row_avx2(const uint8_t* const* rows, const float* w, uint32_t taps,
                                                        size_t len, float* out) {
  size_t i = 0;
  for (; i + 16 <= len; i += 16) {
    __m256 a0 = _mm256_setzero_ps();
    __m256 a1 = _mm256_setzero_ps();
    for (uint32_t k = 0; k < taps; ++k) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + i));
      const __m256 v0 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b));
      const __m256 v1 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(b, 8)));
      const __m256 wk = _mm256_set1_ps(w[k]);
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(v0, wk));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(v1, wk));
    }
    _mm256_storeu_ps(out + i, a0);
    _mm256_storeu_ps(out + i + 8, a1);
  }
  for (; i < len; ++i) {
    float t = 0.0f;
    for (uint32_t k = 0; k < taps; ++k) t += static_cast<float>(rows[k][i]) * w[k];
    out[i] = t;
  }
}

// Clamps to 0..255 and rounds half away from zero (NaN gives 0).
uint8_t to_byte(float v) {
  v = std::min(255.0f, std::max(0.0f, v));
  const int i = static_cast<int>(v);
  return static_cast<uint8_t>(i + (v - static_cast<float>(i) >= 0.5f ? 1 : 0));
}

#if defined(__SSE2__)
// One pixel of three or four channels per 128-bit vector; each lane does the
// scalar operations in the scalar order, so the results are identical.
__m128i to_bytes(__m128 v) {
  v = _mm_min_ps(_mm_set1_ps(255.0f), _mm_max_ps(_mm_setzero_ps(), v));
  const __m128i i = _mm_cvttps_epi32(v);
  const __m128 up = _mm_cmpge_ps(_mm_sub_ps(v, _mm_cvtepi32_ps(i)), _mm_set1_ps(0.5f));
  const __m128i r = _mm_sub_epi32(i, _mm_castps_si128(up));
  return _mm_packus_epi16(_mm_packs_epi32(r, r), _mm_setzero_si128());
}

// `in` must hold one readable float past its last pixel.
template <uint32_t C>
void horizontal_row(const float* in, const FilterBank& bank, uint32_t dw, uint8_t* out) {
  static_assert(C == 3 || C == 4);
  for (uint32_t x = 0; x < dw; ++x) {
    const float* w = bank.weights.data() + bank.offset[x];
    const float* p = in + size_t{bank.left[x]} * C;
    __m128 t = _mm_setzero_ps();
    for (uint32_t k = 0; k < bank.count[x]; ++k, p += C) t = _mm_add_ps(t, _mm_mul_ps(_mm_loadu_ps(p), _mm_set1_ps(w[k])));
    const uint32_t bytes = static_cast<uint32_t>(_mm_cvtsi128_si32(to_bytes(t)));
    uint8_t* d = out + size_t{x} * C;
    d[0] = static_cast<uint8_t>(bytes);
    d[1] = static_cast<uint8_t>(bytes >> 8);
    d[2] = static_cast<uint8_t>(bytes >> 16);
    if constexpr (C == 4) d[3] = static_cast<uint8_t>(bytes >> 24);
  }
}
#else
template <uint32_t C>
void horizontal_row(const float* in, const FilterBank& bank, uint32_t dw, uint8_t* out) {
  static_assert(C == 3 || C == 4);
  for (uint32_t x = 0; x < dw; ++x) {
    const float* w = bank.weights.data() + bank.offset[x];
    const float* p = in + size_t{bank.left[x]} * C;
    float t0 = 0.0f, t1 = 0.0f, t2 = 0.0f, t3 = 0.0f;
    for (uint32_t k = 0; k < bank.count[x]; ++k, p += C) {
      const float wk = w[k];
      t0 += p[0] * wk;
      t1 += p[1] * wk;
      t2 += p[2] * wk;
      if constexpr (C == 4) t3 += p[3] * wk;
    }
    uint8_t* d = out + size_t{x} * C;
    d[0] = to_byte(t0);
    d[1] = to_byte(t1);
    d[2] = to_byte(t2);
    if constexpr (C == 4) d[3] = to_byte(t3);
  }
}
#endif

void horizontal_row_any(const float* in, const FilterBank& bank, uint32_t dw, uint32_t channels, uint8_t* out) {
  for (uint32_t x = 0; x < dw; ++x) {
    const float* w = bank.weights.data() + bank.offset[x];
    for (uint32_t c = 0; c < channels; ++c) {
      const float* p = in + size_t{bank.left[x]} * channels + c;
      float t = 0.0f;
      for (uint32_t k = 0; k < bank.count[x]; ++k, p += channels) t += *p * w[k];
      out[size_t{x} * channels + c] = to_byte(t);
    }
  }
}

}  // namespace

std::vector<uint8_t> resize_pixels(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t channels,
                                   uint32_t dw, uint32_t dh, ResizeFilter filter) {
  if (src.size() != tight_length(sw, sh, channels)) std::abort();
  std::vector<uint8_t> out(tight_length(dw, dh, channels), 0);
  if (out.empty() || src.empty()) return out;
  if (sw == dw && sh == dh) {
    std::copy(src.begin(), src.end(), out.begin());
    return out;
  }

  // An axis whose size does not change is passed through untouched rather
  // than filtered with an identity kernel.
  const bool vertical = sh != dh;
  const bool horizontal = sw != dw;
  const FilterBank vbank = vertical ? make_bank(sh, dh, filter) : FilterBank{};
  const FilterBank hbank = horizontal ? make_bank(sw, dw, filter) : FilterBank{};
  const size_t src_row = size_t{sw} * channels;
  const size_t dst_row = size_t{dw} * channels;
  const auto vertical_row = cpu_has_avx2() ? vertical_row_avx2 : vertical_row_portable;

  // Output rows depend only on the source, so bands of them go to several
  // threads when the image is large enough to pay for them.
  auto resize_rows = [&](uint32_t y_begin, uint32_t y_end) {
    std::vector<float> line(src_row + 1);
    std::vector<const uint8_t*> rows;
    for (uint32_t y = y_begin; y < y_end; ++y) {
      if (vertical) {
        const uint32_t taps = vbank.count[y];
        rows.resize(taps);
        for (uint32_t k = 0; k < taps; ++k) rows[k] = src.data() + (size_t{vbank.left[y]} + k) * src_row;
        vertical_row(rows.data(), vbank.weights.data() + vbank.offset[y], taps, src_row, line.data());
      } else {
        const uint8_t* s = src.data() + size_t{y} * src_row;
        for (size_t i = 0; i < src_row; ++i) line[i] = s[i];
      }
      uint8_t* d = out.data() + size_t{y} * dst_row;
      if (!horizontal) {
        for (size_t i = 0; i < dst_row; ++i) d[i] = to_byte(line[i]);
      } else if (channels == 3) {
        horizontal_row<3>(line.data(), hbank, dw, d);
      } else if (channels == 4) {
        horizontal_row<4>(line.data(), hbank, dw, d);
      } else {
        horizontal_row_any(line.data(), hbank, dw, channels, d);
      }
    }
  };
  const uint64_t work = uint64_t{src.size()} + out.size();
  const uint32_t bands = work < kParallelBytes ? 1u : std::min(dh, 2 * parallel_width());
  parallel_for(bands, [&](size_t b) {
    resize_rows(static_cast<uint32_t>(uint64_t{dh} * b / bands), static_cast<uint32_t>(uint64_t{dh} * (b + 1) / bands));
  });
  return out;
}

RgbImage resize_rgb(const RgbImage& src, uint32_t width, uint32_t height, ResizeFilter filter) {
  require_tight(src);
  return RgbImage(width, height, resize_pixels(src.pixels, src.width, src.height, 3, width, height, filter));
}

std::vector<uint8_t> resize_rgba(std::span<const uint8_t> rgba, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh,
                                 ResizeFilter filter) {
  return resize_pixels(rgba, sw, sh, 4, dw, dh, filter);
}

}  // namespace ostrel
