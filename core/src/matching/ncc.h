#pragma once
// The correlation engine behind ncc_score_map and the refinement windows of
// the coarse-to-fine search. Internal to the matching library and its tests.
//
// Every sum is an exact integer: window sums come from running column sums,
// cross sums of template and window are integer dot products, and the score
// is the Pearson correlation in the form
//   (n P - sum_c S_c I_c) / sqrt((n sum_c J_c - sum_c I_c^2) (n sum_c Q_c - sum_c S_c^2))
// with only the final square root and division rounded. It equals the score
// from 64-bit floating-point sums to well within 1e-6, a flat window (or
// template) is recognised exactly, and a placement scores the same whichever
// region it is computed in.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/rgb_image.h"
#include "matching/template_match.h"

namespace ostrel::ncc {

enum class Kernel { Portable, Avx2 };

// Avx2 when the CPU has it, else Portable.
Kernel best_kernel();

class Correlator {
 public:
  explicit Correlator(const RgbImage& templ);

  // Scores of the placements [px, px + pw) x [py, py + ph) (template top-left
  // corners in haystack pixels), row by row into out with the given row
  // stride. Every placement must keep the template inside the haystack.
  void score_region(const RgbImage& haystack, uint32_t px, uint32_t py, uint32_t pw, uint32_t ph, float* out,
                    size_t out_stride, Kernel kernel) const;

 private:
  // Templates of at most kFastPixels pixels: 32-bit window sums, vectorised.
  void score_fast(const RgbImage& haystack, uint32_t px, uint32_t py, uint32_t pw, uint32_t ph, float* out,
                  size_t out_stride, Kernel kernel) const;
  // Larger templates: 64-bit sums and 128-bit products.
  void score_wide(const RgbImage& haystack, uint32_t px, uint32_t py, uint32_t pw, uint32_t ph, float* out,
                  size_t out_stride, Kernel kernel) const;
  // The template's part of the cross-sum arguments, with the band's row offsets.
  struct CrossSumArgs cross_sum_args(const size_t* row_offsets) const;

  uint32_t tw_ = 0;
  uint32_t th_ = 0;
  uint32_t pairs_per_row_ = 0;
  uint32_t padded_width_ = 0;  // tw rounded up to 16
  int64_t n_ = 0;
  int64_t sum_[3] = {};
  double template_root_ = 0.0;  // sqrt(n * sum of squares - sum^2), added over the channels
  bool flat_ = true;
  std::vector<int16_t> planes_;  // [channel][row][column], rows padded to padded_width_
  std::vector<uint32_t> pairs_;  // [channel][row][column pair], low half the even column
};

ScoreMap ncc_score_map(const RgbImage& haystack, const RgbImage& templ, Kernel kernel);

// Cross sums, all channels together, for `count` consecutive placements of
// one row. The template is seen as 3 * th rows, channel by channel.
struct CrossSumArgs {
  const int16_t* plane;        // haystack at the first placement; planes zero padded on the right
  const size_t* row_offsets;   // element offset of each of the 3 * th rows from plane
  const int16_t* tplane;       // template values, 3 * th rows of padded_width, zero padded
  const uint32_t* tpairs;      // template column pairs, 3 * th rows of pairs_per_row
  uint32_t tw;
  uint32_t padded_width;       // tw rounded up to 16
  uint32_t rows;               // 3 * th
  uint32_t pairs_per_row;
  uint32_t count;
  double* out;                 // count sums (exact integers), overwritten
};

// The per-row steps of templates of at most kFastPixels pixels, whose window
// sums fit in 32 bits; both builds give identical results.
struct RowOps {
  // Column sums and square sums mod 2^32: add row `in`, remove row `gone`.
  void (*update_columns)(const int16_t* in, const int16_t* gone, uint32_t* sum, uint32_t* sq, uint32_t count);
  // From prefix sums along the row (per channel): n * sum J - sum I^2 and
  // sum S_c * I_c of each placement.
  void (*window_stats)(const uint32_t* const* pre_sum, const uint32_t* const* pre_sq, uint32_t tw, uint32_t count,
                       double n, const double* template_sum, double* spread, double* weighted);
  // Scores from cross sums and window statistics; 0 where spread is 0.
  void (*scores)(const double* cross, const double* spread, const double* weighted, double n, double template_root,
                 uint32_t count, float* out);
  void (*cross_sums)(const CrossSumArgs& args);
};

constexpr int64_t kFastPixels = 66050;  // 255^2 * n < 2^32

const RowOps& row_ops(Kernel kernel);

}  // namespace ostrel::ncc
