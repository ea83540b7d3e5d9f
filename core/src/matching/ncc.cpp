#include "matching/ncc.h"

#include <algorithm>
#include <cmath>

#include "util/cpu_features.h"
#include "util/parallel.h"

namespace ostrel::ncc {
namespace {

// Output rows handled per haystack conversion; keeps the converted planes of
// a band in the second-level cache.
constexpr uint32_t kBandRows = 64;
constexpr uint32_t kBlock = 16;
// Maps of fewer placement-pixel products than this are scored on one thread.
constexpr uint64_t kParallelWork = uint64_t{1} << 24;

uint32_t round_up(uint32_t v, uint32_t m) { return (v + m - 1) / m * m; }

using Wide = __int128;

// The haystack rows of one band of placement rows as three int16 planes, one
// per channel, zero padded on the right. Plane row k holds haystack row
// (first placement row of the band) - 1 + k: the row that leaves the window
// first, then the rows under the band.
class BandPlanes {
 public:
  BandPlanes(uint32_t pw, uint32_t cols, uint32_t pairs_per_row, uint32_t th, uint32_t band)
      : cols_(cols),
        // Loads run up to 2 * pairs_per_row (or padded width) elements past the
        // last computed placement.
        stride_(size_t{round_up(pw, kBlock)} + 2 * size_t{pairs_per_row} + 2 * kBlock),
        plane_size_((size_t{band} + th) * stride_),
        data_(3 * plane_size_, 0),
        offsets_(3 * size_t{th}) {
    for (uint32_t c = 0; c < 3; ++c) {
      for (uint32_t r = 0; r < th; ++r) offsets_[c * size_t{th} + r] = c * plane_size_ + r * stride_;
    }
  }

  void fill(const uint8_t* src, size_t k) {
    int16_t* d0 = data_.data() + k * stride_;
    int16_t* d1 = d0 + plane_size_;
    int16_t* d2 = d1 + plane_size_;
    for (uint32_t x = 0; x < cols_; ++x, src += 3) {
      d0[x] = src[0];
      d1[x] = src[1];
      d2[x] = src[2];
    }
  }

  const int16_t* row(uint32_t c, size_t k) const { return data_.data() + c * plane_size_ + k * stride_; }
  const size_t* offsets() const { return offsets_.data(); }

 private:
  uint32_t cols_;
  size_t stride_;
  size_t plane_size_;
  std::vector<int16_t> data_;
  std::vector<size_t> offsets_;
};

// Runs the cross sums over the runs of 16-placement blocks that hold a
// window with contrast; a flat window scores 0 whatever its cross sum.
template <class Live>
void cross_sums_of_live_blocks(const RowOps& ops, CrossSumArgs args, uint32_t pw, Live live, double* cross) {
  const uint32_t pw16 = round_up(pw, kBlock);
  auto block_live = [&](uint32_t b) {
    const uint32_t end = std::min(b + kBlock, pw);
    for (uint32_t x = b; x < end; ++x) {
      if (live(x)) return true;
    }
    return false;
  };
  const int16_t* plane = args.plane;
  for (uint32_t b0 = 0; b0 < pw16;) {
    if (!block_live(b0)) {
      b0 += kBlock;
      continue;
    }
    uint32_t b1 = b0 + kBlock;
    while (b1 < pw16 && block_live(b1)) b1 += kBlock;
    args.plane = plane + b0;
    args.count = std::min(b1, pw) - b0;
    args.out = cross + b0;
    ops.cross_sums(args);
    b0 = b1;
  }
}

}  // namespace

Kernel best_kernel() { return cpu_has_avx2() ? Kernel::Avx2 : Kernel::Portable; }

Correlator::Correlator(const RgbImage& templ) : tw_(templ.width), th_(templ.height) {
  require_tight(templ);
  pairs_per_row_ = (tw_ + 1) / 2;
  padded_width_ = round_up(tw_, kBlock);
  n_ = int64_t{tw_} * th_;
  const size_t plane = size_t{padded_width_} * th_;
  const size_t pair_plane = size_t{pairs_per_row_} * th_;
  planes_.assign(3 * plane, 0);
  pairs_.assign(3 * pair_plane, 0);

  int64_t squares[3] = {};
  for (uint32_t r = 0; r < th_; ++r) {
    const uint8_t* row = templ.row(r);
    for (uint32_t x = 0; x < tw_; ++x) {
      for (uint32_t c = 0; c < 3; ++c) {
        const uint32_t v = row[size_t{x} * 3 + c];
        sum_[c] += v;
        squares[c] += v * v;
        planes_[c * plane + size_t{r} * padded_width_ + x] = static_cast<int16_t>(v);
        uint32_t& pair = pairs_[c * pair_plane + size_t{r} * pairs_per_row_ + x / 2];
        pair |= (x % 2 == 0) ? v : v << 16;
      }
    }
  }
  Wide spread = 0;
  for (uint32_t c = 0; c < 3; ++c) spread += Wide{n_} * squares[c] - Wide{sum_[c]} * sum_[c];
  flat_ = spread == 0;  // also true for a template without pixels
  template_root_ = std::sqrt(static_cast<double>(spread));
}

void Correlator::score_region(const RgbImage& haystack, uint32_t px, uint32_t py, uint32_t pw, uint32_t ph,
                              float* out, size_t out_stride, Kernel kernel) const {
  if (pw == 0 || ph == 0) return;
  if (flat_) {
    for (uint32_t y = 0; y < ph; ++y) std::fill_n(out + y * out_stride, pw, 0.0f);
    return;
  }
  if (n_ <= kFastPixels) {
    score_fast(haystack, px, py, pw, ph, out, out_stride, kernel);
  } else {
    score_wide(haystack, px, py, pw, ph, out, out_stride, kernel);
  }
}

void Correlator::score_fast(const RgbImage& haystack, uint32_t px, uint32_t py, uint32_t pw, uint32_t ph, float* out,
                            size_t out_stride, Kernel kernel) const {
  const RowOps& ops = row_ops(kernel);
  const uint32_t cols = pw + tw_ - 1;
  const uint32_t band = std::min(ph, kBandRows);
  BandPlanes planes(pw, cols, pairs_per_row_, th_, band);

  // Per channel: column sums and square sums over the th rows under the
  // current placement row, and their prefix sums along the row, all mod 2^32;
  // window sums (differences of prefix sums) are below 2^32, so exact.
  std::vector<uint32_t> columns(6 * size_t{cols}, 0);
  std::vector<uint32_t> prefix(6 * (size_t{cols} + 1), 0);
  uint32_t* col_sum[3];
  uint32_t* col_sq[3];
  uint32_t* pre_sum[3];
  uint32_t* pre_sq[3];
  for (uint32_t c = 0; c < 3; ++c) {
    col_sum[c] = columns.data() + c * size_t{cols};
    col_sq[c] = columns.data() + (3 + c) * size_t{cols};
    pre_sum[c] = prefix.data() + c * (size_t{cols} + 1);
    pre_sq[c] = prefix.data() + (3 + c) * (size_t{cols} + 1);
  }
  const double n = static_cast<double>(n_);
  const double template_sum[3] = {static_cast<double>(sum_[0]), static_cast<double>(sum_[1]),
                                  static_cast<double>(sum_[2])};
  std::vector<double> spread(pw);
  std::vector<double> weighted(pw);
  std::vector<double> cross(round_up(pw, kBlock), 0.0);

  CrossSumArgs args = cross_sum_args(planes.offsets());

  for (uint32_t y0 = 0; y0 < ph; y0 += band) {
    const uint32_t bh = std::min(band, ph - y0);
    // The first band has no row leaving: its plane row 0 stays zero.
    for (size_t k = y0 == 0 ? 1 : 0; k < size_t{bh} + th_; ++k) planes.fill(haystack.at(px, py + y0 - 1 + k), k);
    if (y0 == 0) {
      for (uint32_t r = 1; r <= th_; ++r) {
        for (uint32_t c = 0; c < 3; ++c) {
          ops.update_columns(planes.row(c, r), planes.row(c, 0), col_sum[c], col_sq[c], cols);
        }
      }
    }
    for (uint32_t yy = 0; yy < bh; ++yy) {
      const uint32_t y = y0 + yy;
      if (y > 0) {
        for (uint32_t c = 0; c < 3; ++c) {
          ops.update_columns(planes.row(c, yy + th_), planes.row(c, yy), col_sum[c], col_sq[c], cols);
        }
      }
      for (uint32_t c = 0; c < 3; ++c) {
        uint32_t* ps = pre_sum[c];
        uint32_t* pq = pre_sq[c];
        const uint32_t* cs = col_sum[c];
        const uint32_t* cq = col_sq[c];
        for (uint32_t x = 0; x < cols; ++x) {
          ps[x + 1] = ps[x] + cs[x];
          pq[x + 1] = pq[x] + cq[x];
        }
      }
      ops.window_stats(pre_sum, pre_sq, tw_, pw, n, template_sum, spread.data(), weighted.data());
      args.plane = planes.row(0, size_t{yy} + 1);
      cross_sums_of_live_blocks(
          ops, args, pw, [&](uint32_t x) { return spread[x] != 0.0; }, cross.data());
      ops.scores(cross.data(), spread.data(), weighted.data(), n, template_root_, pw, out + y * out_stride);
    }
  }
}

CrossSumArgs Correlator::cross_sum_args(const size_t* row_offsets) const {
  CrossSumArgs args{};
  args.row_offsets = row_offsets;
  args.tplane = planes_.data();
  args.tpairs = pairs_.data();
  args.tw = tw_;
  args.padded_width = padded_width_;
  args.rows = 3 * th_;
  args.pairs_per_row = pairs_per_row_;
  return args;
}

// Templates too large for 32-bit window sums: 64-bit sums, 128-bit products.
void Correlator::score_wide(const RgbImage& haystack, uint32_t px, uint32_t py, uint32_t pw, uint32_t ph, float* out,
                            size_t out_stride, Kernel kernel) const {
  const RowOps& ops = row_ops(kernel);
  const uint32_t cols = pw + tw_ - 1;
  const size_t values = size_t{cols} * 3;
  const uint32_t band = std::min(ph, kBandRows);
  BandPlanes planes(pw, cols, pairs_per_row_, th_, band);

  // Sums and square sums of each column and channel (x * 3 + c).
  std::vector<int64_t> col_sum(values, 0);
  std::vector<int64_t> col_sq(values, 0);
  for (uint32_t r = 0; r < th_; ++r) {
    const uint8_t* src = haystack.at(px, py + r);
    for (size_t i = 0; i < values; ++i) {
      const int64_t v = src[i];
      col_sum[i] += v;
      col_sq[i] += v * v;
    }
  }
  std::vector<Wide> spread(pw);
  std::vector<Wide> weighted(pw);
  std::vector<double> cross(round_up(pw, kBlock), 0.0);

  CrossSumArgs args = cross_sum_args(planes.offsets());

  for (uint32_t y0 = 0; y0 < ph; y0 += band) {
    const uint32_t bh = std::min(band, ph - y0);
    for (size_t k = 1; k < size_t{bh} + th_; ++k) planes.fill(haystack.at(px, py + y0 - 1 + k), k);
    for (uint32_t yy = 0; yy < bh; ++yy) {
      const uint32_t y = y0 + yy;
      if (y > 0) {
        const uint8_t* in = haystack.at(px, py + y + th_ - 1);
        const uint8_t* gone = haystack.at(px, py + y - 1);
        for (size_t i = 0; i < values; ++i) {
          const int64_t a = in[i];
          const int64_t b = gone[i];
          col_sum[i] += a - b;
          col_sq[i] += a * a - b * b;
        }
      }
      int64_t s[3] = {};
      int64_t q[3] = {};
      for (uint32_t j = 0; j < tw_; ++j) {
        for (uint32_t c = 0; c < 3; ++c) {
          s[c] += col_sum[size_t{j} * 3 + c];
          q[c] += col_sq[size_t{j} * 3 + c];
        }
      }
      for (uint32_t x = 0; x < pw; ++x) {
        spread[x] = Wide{n_} * (q[0] + q[1] + q[2]) - (Wide{s[0]} * s[0] + Wide{s[1]} * s[1] + Wide{s[2]} * s[2]);
        weighted[x] = Wide{sum_[0]} * s[0] + Wide{sum_[1]} * s[1] + Wide{sum_[2]} * s[2];
        if (x + 1 < pw) {
          const size_t in = (size_t{x} + tw_) * 3;
          const size_t gone = size_t{x} * 3;
          for (uint32_t c = 0; c < 3; ++c) {
            s[c] += col_sum[in + c] - col_sum[gone + c];
            q[c] += col_sq[in + c] - col_sq[gone + c];
          }
        }
      }
      args.plane = planes.row(0, size_t{yy} + 1);
      cross_sums_of_live_blocks(
          ops, args, pw, [&](uint32_t x) { return spread[x] != 0; }, cross.data());
      float* o = out + y * out_stride;
      for (uint32_t x = 0; x < pw; ++x) {
        double score = 0.0;
        if (spread[x] != 0) {
          const Wide num = Wide{n_} * static_cast<int64_t>(cross[x]) - weighted[x];
          score = static_cast<double>(num) / (std::sqrt(static_cast<double>(spread[x])) * template_root_);
        }
        o[x] = static_cast<float>(std::clamp(score, -1.0, 1.0));
      }
    }
  }
}

ScoreMap ncc_score_map(const RgbImage& haystack, const RgbImage& templ, Kernel kernel) {
  require_tight(haystack);
  require_tight(templ);
  ScoreMap map;
  if (templ.width > haystack.width || templ.height > haystack.height) return map;
  map.width = haystack.width - templ.width + 1;
  map.height = haystack.height - templ.height + 1;
  map.scores.assign(size_t{map.width} * map.height, 0.0f);
  const Correlator correlator(templ);
  // A placement scores the same in any region, so bands of rows go to
  // several threads when the map is large enough to pay for them.
  const uint64_t work = uint64_t{map.width} * map.height * templ.width * templ.height;
  const uint32_t bands =
      work < kParallelWork ? 1u : std::clamp<uint32_t>(map.height / kBandRows, 1u, 2 * parallel_width());
  parallel_for(bands, [&](size_t b) {
    const auto y0 = static_cast<uint32_t>(uint64_t{map.height} * b / bands);
    const auto y1 = static_cast<uint32_t>(uint64_t{map.height} * (b + 1) / bands);
    correlator.score_region(haystack, 0, y0, map.width, y1 - y0, map.scores.data() + size_t{y0} * map.width,
                            map.width, kernel);
  });
  return map;
}

}  // namespace ostrel::ncc
