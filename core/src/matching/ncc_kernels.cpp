// Cross sums: for each placement x of a row, the sum over the template rows
// of all three channels of template value times haystack value. Exact integers.

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "matching/ncc.h"

namespace ostrel::ncc {
namespace {

// A 32-bit lane gathers two products of at most 255 * 255 per pair of template
// columns; this many pairs keep every lane below 2^31.
constexpr uint32_t kMaxPairsPerLane = 16512;

// Accumulates the cross sums of 16 * NB placements over template rows
// [r0, r1) and column pairs [j0, j1) into out.
//
// A 16-lane load at the placement's column, multiplied pairwise with the
// broadcast column pair (t[2j], t[2j+1]) and summed in pairs, gives the even
// placements; the load one column further gives the odd ones.
template <int NB>
__attribute__((target("avx2"))) inline void cross_group_avx2(const CrossSumArgs& a, uint32_t x, uint32_t r0,
                                                            uint32_t r1, uint32_t j0, uint32_t j1) {
  // Lane k of even[b] collects placement x + 16b + 2k, and lane k of odd[b] collects placement x +
  // 16b + 2k + 1.
  __m256i even[NB];
  __m256i odd[NB];
#pragma GCC unroll 4
  for (int b = 0; b < NB; ++b) {
    even[b] = _mm256_setzero_si256();
    odd[b] = _mm256_setzero_si256();
  }
  const uint32_t ppr = a.pairs_per_row;
  for (uint32_t r = r0; r < r1; ++r) {
    // row_offsets[r] picks the plane row for template row r, so r runs over channel 0's rows, then
    // channel 1's, then channel 2's.
    const int16_t* h = a.plane + a.row_offsets[r] + x;
    const uint32_t* t = a.tpairs + size_t{r} * ppr;
    for (uint32_t j = j0; j < j1; ++j) {
      // The even column sits in the low half, so each 32-bit lane of tv lines up with two adjacent
      // int16 haystack values; madd then gives h[2k] * t[2j] + h[2k+1] * t[2j+1].
      const __m256i tv = _mm256_set1_epi32(static_cast<int>(t[j]));
      // Column pair j of a placement begins 2j haystack columns to its right.
      const int16_t* p = h + 2 * size_t{j};
#pragma GCC unroll 4
      for (int b = 0; b < NB; ++b) {
        const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16 * b));
        const __m256i o = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16 * b + 1));
        even[b] = _mm256_add_epi32(even[b], _mm256_madd_epi16(e, tv));
        odd[b] = _mm256_add_epi32(odd[b], _mm256_madd_epi16(o, tv));
      }
    }
  }
  // Scratch arrays aligned to 32 bytes, as _mm256_store_si256 requires.
  alignas(32) int32_t e[8];
  alignas(32) int32_t o[8];
  for (int b = 0; b < NB; ++b) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(e), even[b]);
    _mm256_store_si256(reinterpret_cast<__m256i*>(o), odd[b]);
    // Adds rather than stores, because cross_chunks_avx2 calls this once per row chunk and pair
    // chunk; cross_sums_avx2 zeroes out beforehand.
    double* d = a.out + x + 16 * b;
    for (int k = 0; k < 8; ++k) {
      // Interleaves the lanes back into placement order: even lanes fill 0, 2, 4 … and odd lanes
      // fill 1, 3, 5 ….
      d[2 * k] += e[k];
      d[2 * k + 1] += o[k];
    }
  }
}

template <int NB>
__attribute__((target("avx2"))) void cross_chunks_avx2(const CrossSumArgs& a, uint32_t x) {
  const uint32_t ppr = a.pairs_per_row;
  // Each row adds two products per pair to a lane, so rows * pairs must not exceed
  // kMaxPairsPerLane: 16512 * 2 * 255 * 255 = 2147385600 < 2^31. With ppr 8 a group covers 2064
  // rows; when a single row has more pairs than the limit, groups take one row and split its
  // pairs.
  const uint32_t row_chunk = ppr <= kMaxPairsPerLane ? kMaxPairsPerLane / std::max(ppr, 1u) : 1;
  const uint32_t pair_chunk = std::min(ppr, kMaxPairsPerLane);
  for (uint32_t r0 = 0; r0 < a.rows; r0 += row_chunk) {
    const uint32_t r1 = std::min(a.rows, r0 + row_chunk);
    for (uint32_t j0 = 0; j0 < ppr; j0 += pair_chunk) {
      cross_group_avx2<NB>(a, x, r0, r1, j0, std::min(ppr, j0 + pair_chunk));
    }
  }
}

void update_columns_portable(const int16_t* in, const int16_t* gone, uint32_t* sum, uint32_t* sq, uint32_t count) {
  for (uint32_t x = 0; x < count; ++x) {
    const int32_t a = in[x];
    const int32_t b = gone[x];
    // The unsigned casts make negative differences wrap, which is still correct mod 2^32; (a -
    // b)(a + b) is a² - b² with both values at most 255.
    sum[x] += static_cast<uint32_t>(a - b);
    sq[x] += static_cast<uint32_t>((a - b) * (a + b));
  }
}

__attribute__((target("avx2"))) void update_columns_avx2(const int16_t* in, const int16_t* gone, uint32_t* sum,
                                                          uint32_t* sq, uint32_t count) {
  uint32_t x = 0;
  // Eight columns per iteration; the leftover columns go through the portable loop, which gives
  // identical results.
  for (; x + 8 <= count; x += 8) {
    const __m256i a = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x)));
    const __m256i b = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(gone + x)));
    const __m256i d = _mm256_sub_epi32(a, b);
    __m256i* s = reinterpret_cast<__m256i*>(sum + x);
    __m256i* q = reinterpret_cast<__m256i*>(sq + x);
    _mm256_storeu_si256(s, _mm256_add_epi32(_mm256_loadu_si256(s), d));
    // mullo keeps the low 32 bits of each product, the same wrap as the portable code.
    _mm256_storeu_si256(q, _mm256_add_epi32(_mm256_loadu_si256(q), _mm256_mullo_epi32(d, _mm256_add_epi32(a, b))));
  }
  update_columns_portable(in + x, gone + x, sum + x, sq + x, count - x);
}

// Window sums are differences of prefix sums mod 2^32; every value below is
// an integer under 2^53, so the double arithmetic is exact.
void window_stats_portable(const uint32_t* const* pre_sum, const uint32_t* const* pre_sq, uint32_t tw, uint32_t count,
                           double n, const double* template_sum, double* spread, double* weighted) {
  for (uint32_t x = 0; x < count; ++x) {
    double i[3];
    double j = 0.0;
    for (int c = 0; c < 3; ++c) {
      // A channel's window sum is at most 255 * 66050, which is below 2^31, so it is read as
      // signed. A window square sum can reach 2^31 or more, so it stays unsigned.
      i[c] = static_cast<double>(static_cast<int32_t>(pre_sum[c][x + tw] - pre_sum[c][x]));
      j += static_cast<double>(pre_sq[c][x + tw] - pre_sq[c][x]);
    }
    spread[x] = n * j - (i[0] * i[0] + i[1] * i[1] + i[2] * i[2]);
    weighted[x] = template_sum[0] * i[0] + template_sum[1] * i[1] + template_sum[2] * i[2];
  }
}

// Four consecutive window sums at once: prefix[x + tw] - prefix[x], wrapping mod 2^32.
__attribute__((target("avx2"))) inline __m128i window_diff(const uint32_t* p, uint32_t x, uint32_t tw) {
  return _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x + tw)),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x)));
}

// Unsigned 32-bit to double: flip the top bit, convert as signed, add 2^31 back.
__attribute__((target("avx2"))) inline __m256d unsigned_pd(__m128i v) {
  // For example 0x80000005 becomes 5 after the flip, and adding 2^31 restores 2147483653; a plain
  // signed conversion would make it negative.
  return _mm256_add_pd(_mm256_cvtepi32_pd(_mm_xor_si128(v, _mm_set1_epi32(static_cast<int>(0x80000000u)))),
                       _mm256_set1_pd(2147483648.0));
}

__attribute__((target("avx2"))) void window_stats_avx2(const uint32_t* const* pre_sum, const uint32_t* const* pre_sq,
                                                        uint32_t tw, uint32_t count, double n,
                                                        const double* template_sum, double* spread, double* weighted) {
  const __m256d nv = _mm256_set1_pd(n);
  const __m256d s0 = _mm256_set1_pd(template_sum[0]);
  const __m256d s1 = _mm256_set1_pd(template_sum[1]);
  const __m256d s2 = _mm256_set1_pd(template_sum[2]);
  uint32_t x = 0;
  for (; x + 4 <= count; x += 4) {
    // Channel sums fit in int32, so the signed conversion is exact.
    const __m256d i0 = _mm256_cvtepi32_pd(window_diff(pre_sum[0], x, tw));
    const __m256d i1 = _mm256_cvtepi32_pd(window_diff(pre_sum[1], x, tw));
    const __m256d i2 = _mm256_cvtepi32_pd(window_diff(pre_sum[2], x, tw));
    const __m256d j = _mm256_add_pd(_mm256_add_pd(unsigned_pd(window_diff(pre_sq[0], x, tw)), unsigned_pd(window_diff(pre_sq[1], x, tw))),
                                    unsigned_pd(window_diff(pre_sq[2], x, tw)));
    const __m256d ii = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(i0, i0), _mm256_mul_pd(i1, i1)), _mm256_mul_pd(i2, i2));
    _mm256_storeu_pd(spread + x, _mm256_sub_pd(_mm256_mul_pd(nv, j), ii));
    _mm256_storeu_pd(weighted + x, _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(s0, i0), _mm256_mul_pd(s1, i1)),
                                                 _mm256_mul_pd(s2, i2)));
  }
  // Fewer than four placements remain; the pointers are advanced so the portable loop indexes from
  // 0.
  if (x < count) {
    const uint32_t* ps[3] = {pre_sum[0] + x, pre_sum[1] + x, pre_sum[2] + x};
    const uint32_t* pq[3] = {pre_sq[0] + x, pre_sq[1] + x, pre_sq[2] + x};
    window_stats_portable(ps, pq, tw, count - x, n, template_sum, spread + x, weighted + x);
  }
}

void scores_portable(const double* cross, const double* spread, const double* weighted, double n,
                     double template_root, uint32_t count, float* out) {
  for (uint32_t x = 0; x < count; ++x) {
    double score = 0.0;
    // A zero spread means a flat window; it scores 0 instead of dividing by zero.
    if (spread[x] != 0.0) {
      score = std::clamp((n * cross[x] - weighted[x]) / (std::sqrt(spread[x]) * template_root), -1.0, 1.0);
    }
    out[x] = static_cast<float>(score);
  }
}

__attribute__((target("avx2"))) void scores_avx2(const double* cross, const double* spread, const double* weighted,
                                                  double n, double template_root, uint32_t count, float* out) {
  const __m256d nv = _mm256_set1_pd(n);
  const __m256d root = _mm256_set1_pd(template_root);
  const __m256d lo = _mm256_set1_pd(-1.0);
  const __m256d hi = _mm256_set1_pd(1.0);
  const __m256d zero = _mm256_setzero_pd();
  uint32_t x = 0;
  for (; x + 4 <= count; x += 4) {
    const __m256d sp = _mm256_loadu_pd(spread + x);
    const __m256d num = _mm256_sub_pd(_mm256_mul_pd(nv, _mm256_loadu_pd(cross + x)), _mm256_loadu_pd(weighted + x));
    __m256d score = _mm256_div_pd(num, _mm256_mul_pd(_mm256_sqrt_pd(sp), root));
    score = _mm256_min_pd(_mm256_max_pd(score, lo), hi);
    // Flat lanes have divided by zero. Blending after the clamp sets them to exactly 0, as the
    // portable path does.
    score = _mm256_blendv_pd(score, zero, _mm256_cmp_pd(sp, zero, _CMP_EQ_OQ));
    _mm_storeu_ps(out + x, _mm256_cvtpd_ps(score));
  }
  // Handles the 0 to 3 remaining placements; with count - x of 0 it does nothing.
  scores_portable(cross + x, spread + x, weighted + x, n, template_root, count - x, out + x);
}

// Straight int64 dot products over the tw real columns, which never read the padding.
void cross_sums_portable(const CrossSumArgs& a) {
  for (uint32_t x = 0; x < a.count; ++x) {
    int64_t s = 0;
    for (uint32_t r = 0; r < a.rows; ++r) {
      const int16_t* h = a.plane + a.row_offsets[r] + x;
      const int16_t* t = a.tplane + size_t{r} * a.padded_width;
      int64_t row = 0;
      for (uint32_t j = 0; j < a.tw; ++j) row += int32_t{t[j]} * int32_t{h[j]};
      s += row;
    }
    a.out[x] = static_cast<double>(s);
  }
}

// One placement as a dot product along the template rows; costs about what
// one placement of a 16-placement group costs, so leftovers waste nothing.
__attribute__((target("avx2"))) void cross_single_avx2(const CrossSumArgs& a, uint32_t x) {
  // Template rows are zero padded to a multiple of 16, so whole 16-wide chunks cover tw and the
  // padding adds nothing.
  const uint32_t chunks = a.padded_width / 16;
  // Each row adds two products per chunk to a lane, so chunks * row_chunk stays within
  // kMaxPairsPerLane. Chunk totals are added into int64 between row chunks.
  const uint32_t row_chunk = std::max(1u, kMaxPairsPerLane / chunks);
  int64_t total = 0;
  for (uint32_t r0 = 0; r0 < a.rows; r0 += row_chunk) {
    const uint32_t r1 = std::min(a.rows, r0 + row_chunk);
    __m256i acc = _mm256_setzero_si256();
    for (uint32_t r = r0; r < r1; ++r) {
      const int16_t* h = a.plane + a.row_offsets[r] + x;
      const int16_t* t = a.tplane + size_t{r} * a.padded_width;
      for (uint32_t k = 0; k < chunks; ++k) {
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + 16 * k)),
                                                      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + 16 * k))));
      }
    }
    alignas(32) int32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
    for (int32_t v : lanes) total += v;
  }
  a.out[x] = static_cast<double>(total);
}

__attribute__((target("avx2"))) void cross_sums_avx2(const CrossSumArgs& a) {
  uint32_t x = 0;
  // Zeroed first, because the group kernels accumulate into out.
  std::fill_n(a.out, a.count, 0.0);
  // Groups of 64, then one group of 48, 32 or 16, then single placements. With count 100: one
  // group of 64, 36 / 16 = 2 gives a group of 32, and 4 singles remain.
  for (; x + 64 <= a.count; x += 64) cross_chunks_avx2<4>(a, x);
  switch ((a.count - x) / 16) {
    case 3:
      cross_chunks_avx2<3>(a, x);
      x += 48;
      break;
    case 2:
      cross_chunks_avx2<2>(a, x);
      x += 32;
      break;
    case 1:
      cross_chunks_avx2<1>(a, x);
      x += 16;
      break;
    default:
      break;
  }
  for (; x < a.count; ++x) cross_single_avx2(a, x);
}

}  // namespace

// Both tables are built once on first use. Avx2 must be passed only on a CPU that has it, as
// best_kernel ensures.
const RowOps& row_ops(Kernel kernel) {
  static const RowOps portable = {update_columns_portable, window_stats_portable, scores_portable,
                                  cross_sums_portable};
  static const RowOps avx2 = {update_columns_avx2, window_stats_avx2, scores_avx2, cross_sums_avx2};
  return kernel == Kernel::Avx2 ? avx2 : portable;
}

}  // namespace ostrel::ncc
