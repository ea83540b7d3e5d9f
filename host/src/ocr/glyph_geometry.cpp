/*
 * Fits a text line's recognised characters to the ink of a grey plane, and drops the words a tile
 * side cuts. fit_to_ink works on a plane made by grey_plane. It takes the columns darker than an
 * otsu_threshold as runs of ink and uses split_runs_into_words to place each word space in a gap
 * between runs. It then gives each run to a glyph and fills in the glyphs and spaces left without
 * ink. Boxes found on a plane turned by rotate_clockwise and turn_box go back through unturn_box.
 * without_cut_words works on the recogniser's own character list instead, and keeps or drops whole
 * words.
 */
#include "ocr/glyph_geometry.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

namespace ostrel {
namespace {

// Below this grey range a line holds no ink worth measuring.
constexpr int kMinInkContrast = 32;

// Which runs of ink belong to which word: the recogniser's spaces are only
// roughly placed, so each one is moved to a gap between runs of ink, wide
// gaps near the space preferred, keeping the words in order. Answers, per
// word, the index one past its last run.
std::vector<size_t> split_runs_into_words(const std::vector<TextBox>& runs, const std::vector<double>& spaces) {
  // Every word needs at least one run, so with no spaces, or with fewer runs than words, the empty
  // answer makes fit_to_ink hand out runs across the whole line.
  const size_t words = spaces.size() + 1;
  if (spaces.empty() || runs.size() < words) return {};
  const size_t gaps = runs.size() - 1;
  // A gap scores three times its width less its distance from the space. For a space at 15, a gap
  // from 5 to 7 scores 6 - 9 = -3, and a gap from 12 to 20 scores 24 - 1 = 23 and wins.
  auto score = [&](size_t space, size_t gap) {
    const double width = runs[gap + 1].left - runs[gap].right;
    const double at = (runs[gap].right + runs[gap + 1].left) / 2.0;
    return 3.0 * width - std::abs(at - spaces[space]);
  };
  // best[s][g]: the best total with space s in gap g and the spaces before it
  // in earlier gaps.
  constexpr double kNone = -1e300;
  // Cells left at kNone are gaps a space cannot take: too early to leave room for the spaces
  // before it, or too late to leave one gap for each space after it.
  std::vector<std::vector<double>> best(spaces.size(), std::vector<double>(gaps, kNone));
  std::vector<std::vector<size_t>> from(spaces.size(), std::vector<size_t>(gaps, 0));
  for (size_t s = 0; s < spaces.size(); ++s) {
    double prefix = kNone;
    size_t prefix_at = 0;
    // g stops where each space still to come keeps a gap of its own. Since runs.size() is at least
    // the number of words, every row gets at least one cell.
    for (size_t g = s; g + (spaces.size() - s) <= gaps; ++g) {
      if (s == 0) {
        best[s][g] = score(s, g);
        continue;
      }
      // prefix is the running best of the previous space over the gaps before g, so each cell
      // costs one step. The strict comparison keeps the earliest gap on ties.
      if (best[s - 1][g - 1] > prefix) {
        prefix = best[s - 1][g - 1];
        prefix_at = g - 1;
      }
      if (prefix > kNone) {
        best[s][g] = prefix + score(s, g);
        from[s][g] = prefix_at;
      }
    }
  }
  const size_t last = spaces.size() - 1;
  // max_element picks the first best gap for the last space and passes over the kNone cells. The
  // walk back through from then ends each word one past the run just before its space's gap.
  size_t g = std::max_element(best[last].begin(), best[last].end()) - best[last].begin();
  std::vector<size_t> ends(words);
  ends[words - 1] = runs.size();
  for (size_t s = spaces.size(); s-- > 0;) {
    ends[s] = g + 1;
    if (s > 0) g = from[s][g];
  }
  return ends;
}

}  // namespace

Plane grey_plane(const RgbImage& image, const RectU32& area) {
  Plane plane{int(area.width), int(area.height), std::vector<uint8_t>(size_t{area.width} * area.height)};
  for (uint32_t y = 0; y < area.height; ++y) {
    const uint8_t* row = image.at(area.x, area.y + y);
    // Each pixel is three bytes of the image row that starts at area.x, turned into one grey value
    // by screen_luma.
    for (uint32_t x = 0; x < area.width; ++x) plane.pixels[size_t{y} * area.width + x] = screen_luma(row + x * 3);
  }
  return plane;
}

int otsu_threshold(const Plane& plane, const TextBox& box) {
  std::array<uint32_t, 256> histogram{};
  for (int y = box.top; y < box.bottom; ++y) {
    for (int x = box.left; x < box.right; ++x) ++histogram[plane.at(x, y)];
  }
  double total = 0, sum = 0;
  for (int v = 0; v < 256; ++v) {
    total += histogram[v];
    sum += double(v) * histogram[v];
  }
  // between is the between-class variance times the squared pixel count, which peaks at the same
  // threshold.
  double below = 0, below_sum = 0, best = -1;
  int threshold = 127;
  // v stops below 255 because a split there leaves nothing above it. An empty box, or a box of one
  // grey value, never passes the check and keeps 127. Ties keep the lowest v.
  for (int v = 0; v < 255; ++v) {
    below += histogram[v];
    below_sum += double(v) * histogram[v];
    const double above = total - below;
    if (below == 0 || above == 0) continue;
    const double diff = below_sum / below - (sum - below_sum) / above;
    const double between = below * above * diff * diff;
    if (between > best) {
      best = between;
      threshold = v;
    }
  }
  return threshold;
}

Plane rotate_clockwise(const Plane& in) {
  Plane out{in.height, in.width, std::vector<uint8_t>(in.pixels.size())};
  for (int y = 0; y < in.height; ++y) {
    for (int x = 0; x < in.width; ++x) {
      out.pixels[size_t(x) * out.width + (in.height - 1 - y)] = in.pixels[size_t(y) * in.width + x];
    }
  }
  return out;
}

// Both take the height of the plane before the turn, and unturn_box(turn_box(b, h), h) gives b
// back. With h = 10, rows 2 to 5 (bottom exclusive) become columns 5 to 8.
TextBox turn_box(const TextBox& b, int height) { return {height - b.bottom, b.left, height - b.top, b.right}; }
TextBox unturn_box(const TextBox& b, int height) { return {b.top, height - b.right, b.bottom, height - b.left}; }

void fit_to_ink(std::vector<Glyph>& glyphs, const Plane& plane, const TextBox& line) {
  int lo = 255, hi = 0;
  for (int y = line.top; y < line.bottom; ++y) {
    for (int x = line.left; x < line.right; ++x) {
      lo = std::min<int>(lo, plane.at(x, y));
      hi = std::max<int>(hi, plane.at(x, y));
    }
  }
  std::vector<TextBox> runs;
  // Below kMinInkContrast no run is found, so every glyph later falls back to its rough box
  // clamped to the line.
  if (hi - lo >= kMinInkContrast) {
    const int threshold = otsu_threshold(plane, line);
    for (int x = line.left; x < line.right; ++x) {
      int top = -1, bottom = -1;
      for (int y = line.top; y < line.bottom; ++y) {
        // Only pixels at or below the threshold count as ink, so ink is taken to be darker than
        // its ground. A column's run spans its highest to its lowest ink pixel.
        if (plane.at(x, y) > threshold) continue;
        if (top < 0) top = y;
        bottom = y + 1;
      }
      if (top < 0) continue;
      // A column joins the previous run only when it is the very next column, so any column
      // without ink starts a new run.
      if (!runs.empty() && runs.back().right == x) {
        TextBox& run = runs.back();
        run.right = x + 1;
        run.top = std::min(run.top, top);
        run.bottom = std::max(run.bottom, bottom);
      } else {
        runs.push_back(TextBox{x, top, x + 1, bottom});
      }
    }
  }

  // A glyph's place ends where the next one begins: the recogniser tends to
  // stretch the last glyph of a word over what follows.
  for (size_t i = 0; i < glyphs.size(); ++i) {
    if (glyphs[i].code_point == U' ') continue;
    for (size_t j = i + 1; j < glyphs.size(); ++j) {
      if (glyphs[j].code_point == U' ') continue;
      // Only the next non-space glyph clips, and only when it starts further right. An overlapping
      // or out-of-order neighbour leaves the right edge alone.
      if (glyphs[j].box.left > glyphs[i].box.left)
        glyphs[i].box.right = std::min(glyphs[i].box.right, glyphs[j].box.left);
      break;
    }
  }
  // The words as glyph index ranges, and where the recogniser put each space.
  std::vector<std::pair<size_t, size_t>> words;
  std::vector<double> spaces;
  for (size_t i = 0; i < glyphs.size();) {
    if (glyphs[i].code_point == U' ') {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < glyphs.size() && glyphs[end].code_point != U' ') ++end;
    // Runs of spaces, leading and trailing ones included, make no word. Each space lies midway
    // between the previous word's last right edge and this word's first left edge, so spaces has
    // one entry fewer than words, as split_runs_into_words expects.
    if (!words.empty()) spaces.push_back((glyphs[words.back().second - 1].box.right + glyphs[i].box.left) / 2.0);
    words.emplace_back(i, end);
    i = end;
  }
  std::vector<size_t> ends = split_runs_into_words(runs, spaces);
  // With a split, a run is skipped when its centre lies further outside its word's glyph span than
  // the line's height, or 4 pixels if the line is shorter.
  const int reach = std::max(4, line.bottom - line.top);
  auto distance = [](double at, const TextBox& b) { return at < b.left ? b.left - at : at > b.right ? at - b.right : 0.0; };
  for (size_t w = 0; w < words.size(); ++w) {
    const auto [first, end] = words[w];
    // Without a split, the first word's pass spans all runs, and the break at its end keeps them
    // from being handed out again.
    const size_t run_begin = ends.empty() ? 0 : w == 0 ? 0 : ends[w - 1];
    const size_t run_end = ends.empty() ? runs.size() : ends[w];
    const TextBox span{glyphs[first].box.left, line.top, glyphs[end - 1].box.right, line.bottom};
    for (size_t r = run_begin; r < run_end; ++r) {
      const TextBox& run = runs[r];
      const double centre = (run.left + run.right) / 2.0;
      // Without a split every run goes to the nearest glyph of the line.
      const size_t from = ends.empty() ? 0 : first;
      const size_t to = ends.empty() ? glyphs.size() : end;
      if (!ends.empty() && distance(centre, span) > reach) continue;  // stray ink beside the text
      Glyph* owner = nullptr;
      std::pair<double, double> best{0, 0};
      for (size_t i = from; i < to; ++i) {
        Glyph& g = glyphs[i];
        if (g.code_point == U' ') continue;
        // Scores compare as pairs: a glyph whose box holds the run's centre (distance 0) wins, and
        // ties go to the glyph whose centre is nearest.
        const std::pair<double, double> score{distance(centre, g.box),
                                              std::abs(centre - (g.box.left + g.box.right) / 2.0)};
        if (owner == nullptr || score < best) {
          owner = &g;
          best = score;
        }
      }
      if (owner == nullptr) continue;
      // A glyph's first run replaces its rough box; its later runs widen it through extend.
      if (!owner->inked) {
        owner->box = run;
        owner->inked = true;
      } else {
        extend(owner->box, run);
      }
    }
    if (ends.empty()) break;
  }

  for (const auto& [first, end] : words) {
    for (size_t i = first; i < end; ++i) {
      Glyph& g = glyphs[i];
      if (g.inked) continue;
      const Glyph* near = nullptr;
      // Looks outward one glyph at a time within the word, the earlier neighbour first at each
      // distance. A word with no inked glyph falls back to the rough box clamped across the line,
      // with the line's full height.
      for (size_t d = 1; near == nullptr && (i >= first + d || i + d < end); ++d) {
        if (i >= first + d && glyphs[i - d].inked) {
          near = &glyphs[i - d];
        } else if (i + d < end && glyphs[i + d].inked) {
          near = &glyphs[i + d];
        }
      }
      if (near != nullptr) {
        g.box = near->box;
      } else {
        g.box = TextBox{std::clamp(g.box.left, line.left, line.right), line.top,
                    std::clamp(g.box.right, line.left, line.right), line.bottom};
      }
    }
  }
  // A space spans the gap between its neighbours.
  for (size_t i = 0; i < glyphs.size(); ++i) {
    if (glyphs[i].code_point != U' ') continue;
    const TextBox before = i > 0 ? glyphs[i - 1].box : glyphs[i].box;
    const TextBox after = i + 1 < glyphs.size() ? glyphs[i + 1].box : glyphs[i].box;
    // A space at either end of the line uses its own box for the missing neighbour. When the
    // neighbours overlap, the space narrows to nothing at the next glyph's left edge.
    glyphs[i].box = TextBox{std::min(before.right, after.left), line.top, after.left, line.bottom};
  }
}

OcrLineChars without_cut_words(OcrLineChars line, const CutSides& cut, uint32_t width, uint32_t height) {
  if (!line || !(cut.left || cut.top || cut.right || cut.bottom)) return line;
  // A glyph cut at the side may have left only a sliver, or nothing the
  // recogniser placed, right at it; the margin catches those words too.
  constexpr int64_t kMargin = 3;
  // Only the cut sides count. With width 100 and the right side cut, a character whose right edge
  // is 98 exceeds 97 and drops its whole word.
  auto touches = [&](const OcrChar& c) {
    return (cut.left && c.left < kMargin) || (cut.top && c.top < kMargin) ||
           (cut.right && c.right > int64_t{width} - kMargin) || (cut.bottom && c.bottom > int64_t{height} - kMargin);
  };
  std::vector<OcrChar> kept;
  const std::vector<OcrChar>& chars = *line;
  for (size_t start = 0; start < chars.size();) {
    size_t end = start;
    while (end < chars.size() && chars[end].code_point != U' ') ++end;
    // A second space in a row gives end == start, so runs of spaces add no empty word. Each kept
    // word after the first gets one space, copied from its own first character, so the space
    // carries that character's box.
    if (end > start && std::none_of(chars.begin() + start, chars.begin() + end, touches)) {
      if (!kept.empty()) {
        OcrChar space = chars[start];
        space.code_point = U' ';
        kept.push_back(space);
      }
      kept.insert(kept.end(), chars.begin() + start, chars.begin() + end);
    }
    start = end + 1;
  }
  // When every word is dropped, the line becomes nothing rather than empty.
  if (kept.empty()) return std::nullopt;
  return kept;
}

}  // namespace ostrel
