#pragma once
// Template matching: zero-mean normalised cross-correlation over the red,
// green and blue channels together, peak picking, coarse-to-fine search for
// large searches, optional neighbouring template sizes and overlap
// suppression. Pure functions: no state and no I/O; large searches spread
// over the cores and answer exactly what one thread would.

#include <cstdint>
#include <vector>

#include "image/rgb_image.h"

namespace ostrel {

// One match in the pixel coordinates of the haystack that was searched.
struct MatchRect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  float score = 0.0f;  // in [-1, 1]
  float scale = 1.0f;  // template scale that produced the match

  bool operator==(const MatchRect&) const = default;
};

// Scores of every placement of a template: width = haystack width - template
// width + 1, height likewise; cell (x, y) is the template with its top-left
// corner on haystack pixel (x, y). Cells not computed hold 0.
struct ScoreMap {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<float> scores;

  float at(uint32_t x, uint32_t y) const { return scores[size_t{y} * width + x]; }
};

struct SearchOptions {
  uint64_t max_results = 16;
  float min_score = 0.8f;
  float scale = 1.0f;
  bool allow_size_variation = false;
};

// Matches best first, overlaps (intersection over union >= 0.25) removed, at
// most options.max_results of them.
std::vector<MatchRect> search_template(const RgbImage& haystack, const RgbImage& templ, const SearchOptions& options);

// Peaks at or above threshold for one template scale, unsorted and with
// overlaps kept. Large searches go through a quarter-size pass first; an
// unchanged copy of the template (scale 1) is found whatever that pass sees.
std::vector<MatchRect> search_at_scale(const RgbImage& haystack, const RgbImage& templ, float scale, float threshold);

// The caller guarantees the template is no wider and no taller than the haystack.
ScoreMap ncc_score_map(const RgbImage& haystack, const RgbImage& templ);

// Cells at or above threshold with no strictly greater neighbour inside the
// map, in row-major order, moved by the offset.
std::vector<MatchRect> pick_peaks(const ScoreMap& map, uint32_t template_width, uint32_t template_height,
                                  int32_t offset_x, int32_t offset_y, float threshold, float scale);

// The template scales search_template tries, in order.
std::vector<float> search_scales(const SearchOptions& options);

// The threshold of the quarter-size pass for a final threshold.
float coarse_threshold(float threshold);

// The template as search_at_scale uses it for this scale: unchanged when the
// scale is within 0.001 of 1, else resampled (Lanczos3 to enlarge, Triangle
// otherwise).
RgbImage template_at_scale(const RgbImage& templ, float scale);

}  // namespace ostrel
