#include "ocr/tesseract_lines.h"

#include <tesseract/baseapi.h>
#include <tesseract/pageiterator.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>

#include "common/text.h"
#include "ocr/glyph_geometry.h"
#include "ocr/text_pattern.h"
#include "resize/resize.h"

namespace ostrel {
namespace {

using tesseract::TessBaseAPI;

// Lines whose text is this short are enlarged this much before recognition,
// and read at their own size too with kOwnSizeRoom of their height round them.
constexpr int kSmallTextHeight = 14;
constexpr double kSmallTextScale = 2.0;
constexpr double kOwnSizeRoom = 1.5;
// Where two readings of a line differ, one the recogniser is less than this
// sure of (its word confidence, 0 to 100) does not replace the other.
constexpr double kSureWord = 50;
// A line is text only when the recogniser reads it at least kSureLine sure
// (the mean confidence of its characters): ink that is no text (the figures
// of icons, a tick, a texture, hazard stripes, noise) reads as some letters
// too, less surely than text does; at 95 a rain cloud read as "ye" and
// stripes as "MK". A line of few pieces of ink looks like a drawing
// more easily (a ring, a cross, a spinner's arc read as O, x, C): each
// piece fewer than kEnoughPieces asks kSurePerPiece more.
// A row of two or more pieces on a terminal's grid of cells is text by the
// grid it stands on: its reading stands unless the recogniser reads it
// less than kSureGridRow sure (a misread prompt, "$ ls" as "$s"); a lone
// piece on it (the last prompt's "$") asks kSureLine.
constexpr double kSureLine = 95.5;
constexpr int kEnoughPieces = 6;
constexpr double kSurePerPiece = 0.5;
constexpr double kSureGridRow = 50;

double sureness_needed(const LineBox& box) {
  if (box.cell_width > 0) return box.pieces > 1 ? kSureGridRow : kSureLine;
  return kSureLine + kSurePerPiece * std::max(0, kEnoughPieces - std::max(box.pieces, 1));
}
// The recogniser reads a line from its letters' box stretched to the heights
// of ascenders and descenders it expects, and a few pixels round that; where
// the image ends closer it reads a clipped box at another scale, and misreads
// glyphs that it reads surely with room round them (the digits of a blocky
// score font: "00255" as "002755"). So the line's plane reaches at least this
// share of its text height past the text on each side, in background where
// the line's own padding stops.
constexpr double kRoom = 0.5;
// A line of at least kMinSpacedLetters runs of ink whose middle gap between
// them (the lower of two middle ones: of the two gaps of "GO 2" or
// "$ ls", the word space is no letter gap) is at least kSpacedOutGap of its
// height has its letters spaced out.
// It is read with its letter gaps cut to kClosedGap of its height, and its
// word spaces (gaps over kWordGap times the middle one) to kClosedSpace.
constexpr size_t kMinSpacedLetters = 3;
constexpr double kSpacedOutGap = 0.6;
constexpr double kClosedGap = 0.25;
constexpr double kClosedSpace = 0.8;
constexpr double kWordGap = 1.3;
// Pixels of the ink image below this are a line's solid ink; a line whose
// solid ink and background differ by less than kMinStretch in plain grey is
// read from the ink image.
constexpr uint8_t kSolidInk = 64;
constexpr int kMinStretch = 24;
// A line is drawn sharp, without smoothed edges, when fewer than this share
// of its ink pixels (below kFaintEdge) lie between solid ink and faint; it is
// read in black (the ink image below kHalfInk) and white.
constexpr uint8_t kFaintEdge = 224;
constexpr double kMaxSharpShade = 0.08;
constexpr uint8_t kHalfInk = 128;
// A pixel font's letters are nearly as wide as high, and the recogniser,
// which knows the narrower letters of ordinary type, reads such a letter at
// some sizes as two ("02038" as "020238", "00043" as "000435"). A sharp line
// whose letters' middle width is at least kWideLetter of its height is read
// at kWideLineHeight of its height and kWideLineWidth of its width: the
// letters then have the proportions of ordinary type, and the reduction
// smooths their stepped edges.
constexpr double kWideLetter = 0.7;
constexpr double kWideLineHeight = 0.9;
constexpr double kWideLineWidth = 0.72;

// The pixels (x0, y0) to (x1, y1) of a line as the recogniser reads them:
// the plain grey stretched from the line's ink (black) to its background
// (white), so that the glyphs keep the shades they were drawn with, and white
// wherever the ink image finds no ink (other fills, erased frames). The ink
// image itself serves when the line shows no clear ink and background.
Plane line_plane(const PreparedImage& page, const LineBox& box, int x0, int y0, int x1, int y1, bool& sharp) {
  const GreyImage& ink = page.ink;
  const GreyImage& grey = page.grey;
  Plane plane{x1 - x0, y1 - y0, std::vector<uint8_t>(size_t(x1 - x0) * (y1 - y0))};
  std::array<uint32_t, 256> ground{}, marks{};
  uint64_t inked = 0, shaded = 0;
  for (int y = std::max(box.top, 0); y < std::min(box.bottom, int(ink.height)); ++y) {
    for (int x = std::max(box.left, 0); x < std::min(box.right, int(ink.width)); ++x) {
      const uint8_t v = *ink.at(uint32_t(x), uint32_t(y));
      if (v == 255) ++ground[*grey.at(uint32_t(x), uint32_t(y))];
      if (v < kSolidInk) ++marks[*grey.at(uint32_t(x), uint32_t(y))];
      inked += v < kFaintEdge;
      shaded += v >= kSolidInk && v < kFaintEdge;
    }
  }
  sharp = inked > 0 && double(shaded) < kMaxSharpShade * double(inked);
  if (sharp) {
    // Glyphs drawn without smoothing (a game's pixel font), in black and
    // white: the recogniser reads a score line that mixes two shades of
    // ink (a grey high score beside a dark score) surely only that way.
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        plane.pixels[size_t(y - y0) * plane.width + (x - x0)] = *ink.at(uint32_t(x), uint32_t(y)) < kHalfInk ? 0 : 255;
      }
    }
    return plane;
  }
  auto quantile = [](const std::array<uint32_t, 256>& histogram, double q) {
    const uint64_t total = std::accumulate(histogram.begin(), histogram.end(), uint64_t{0});
    uint64_t seen = 0;
    for (int v = 0; v < 256; ++v) {
      seen += histogram[v];
      if (total > 0 && double(seen) >= q * double(total)) return v;
    }
    return 255;
  };
  const uint64_t ground_count = std::accumulate(ground.begin(), ground.end(), uint64_t{0});
  const uint64_t mark_count = std::accumulate(marks.begin(), marks.end(), uint64_t{0});
  const int background = quantile(ground, 0.5);
  const bool light_text = quantile(marks, 0.5) > background;
  const int solid = quantile(marks, light_text ? 0.95 : 0.05);
  const bool stretch = ground_count > 0 && mark_count > 0 && std::abs(solid - background) >= kMinStretch;
  for (int y = y0; y < y1; ++y) {
    uint8_t* out = &plane.pixels[size_t(y - y0) * plane.width];
    for (int x = x0; x < x1; ++x) {
      const uint8_t v = *ink.at(uint32_t(x), uint32_t(y));
      if (!stretch || v == 255) {
        out[x - x0] = v;
      } else {
        const int g = *grey.at(uint32_t(x), uint32_t(y));
        out[x - x0] = uint8_t(std::clamp(255 * (g - solid) / (background - solid), 0, 255));
      }
    }
  }
  return plane;
}

// The plane with blank background added round it, so that it reaches at
// least `room` pixels past the line on each side; the line's box moves with
// it, and `shift` answers how far right and down the plane's pixels went.
Plane with_room(const Plane& plane, TextBox& line, int room, int& shift_x, int& shift_y, bool open_left = false,
                bool open_right = false) {
  shift_x = open_left ? 0 : std::max(0, room - line.left);
  shift_y = std::max(0, room - line.top);
  const int extra_x = open_right ? 0 : std::max(0, line.right + room - plane.width);
  const int extra_y = std::max(0, line.bottom + room - plane.height);
  line = TextBox{line.left + shift_x, line.top + shift_y, line.right + shift_x, line.bottom + shift_y};
  if (shift_x == 0 && shift_y == 0 && extra_x == 0 && extra_y == 0) return plane;
  Plane out{plane.width + shift_x + extra_x, plane.height + shift_y + extra_y, {}};
  out.pixels.assign(size_t(out.width) * out.height, 255);
  for (int y = 0; y < plane.height; ++y) {
    std::copy_n(&plane.pixels[size_t(y) * plane.width], plane.width,
                &out.pixels[size_t(y + shift_y) * out.width + shift_x]);
  }
  return out;
}

// Runs of columns of the line that hold ink, as [begin, end) pairs.
std::vector<std::pair<int, int>> ink_column_runs(const Plane& plane, const TextBox& line) {
  const int threshold = otsu_threshold(plane, line);
  std::vector<std::pair<int, int>> runs;
  for (int x = line.left; x < line.right; ++x) {
    bool inked = false;
    for (int y = line.top; y < line.bottom && !inked; ++y) inked = plane.at(x, y) <= threshold;
    if (!inked) continue;
    if (!runs.empty() && runs.back().second == x) {
      runs.back().second = x + 1;
    } else {
      runs.emplace_back(x, x + 1);
    }
  }
  return runs;
}

// Whether the line's letters (its runs of inked columns) are in the middle
// at least kWideLetter of its height wide.
bool wide_letters(const Plane& plane, const TextBox& line) {
  const std::vector<std::pair<int, int>> runs = ink_column_runs(plane, line);
  if (runs.empty()) return false;
  std::vector<int> widths;
  for (const auto& [begin, end] : runs) widths.push_back(end - begin);
  std::nth_element(widths.begin(), widths.begin() + widths.size() / 2, widths.end());
  return widths[widths.size() / 2] >= kWideLetter * (line.bottom - line.top);
}

// The line with the blank columns between its letters cut down to
// kClosedGap of its height, and those of word spaces to kClosedSpace, when
// its letters stand spaced out (most gaps are at least kSpacedOutGap of the
// height): the recogniser, which knows letters set close, reads "V" of
// "G A M E  O V E R" as "W". Answers the plane unchanged, and `source_x`
// empty, for a line set as usual; else `source_x` holds the column of the
// plane that each column of the answer comes from, and `line` is moved.
Plane closed_up(const Plane& plane, TextBox& line, std::vector<int>& source_x) {
  source_x.clear();
  const int height = line.bottom - line.top;
  const std::vector<std::pair<int, int>> runs = ink_column_runs(plane, line);
  if (runs.size() < kMinSpacedLetters) return plane;
  std::vector<int> gaps;
  for (size_t i = 1; i < runs.size(); ++i) gaps.push_back(runs[i].first - runs[i - 1].second);
  std::vector<int> sorted = gaps;
  std::nth_element(sorted.begin(), sorted.begin() + (sorted.size() - 1) / 2, sorted.end());
  const int letter_gap = sorted[(sorted.size() - 1) / 2];
  if (letter_gap < kSpacedOutGap * height) return plane;
  for (int x = 0; x < runs.front().second; ++x) source_x.push_back(x);
  for (size_t i = 1; i < runs.size(); ++i) {
    const double share = gaps[i - 1] > kWordGap * letter_gap ? kClosedSpace : kClosedGap;
    const int kept = std::min(gaps[i - 1], int(std::lround(share * height)));
    for (int x = runs[i - 1].second; x < runs[i - 1].second + kept; ++x) source_x.push_back(x);
    for (int x = runs[i].first; x < runs[i].second; ++x) source_x.push_back(x);
  }
  for (int x = runs.back().second; x < plane.width; ++x) source_x.push_back(x);
  Plane out{int(source_x.size()), plane.height, std::vector<uint8_t>(source_x.size() * size_t(plane.height))};
  for (int y = 0; y < plane.height; ++y) {
    for (int x = 0; x < out.width; ++x) out.pixels[size_t(y) * out.width + x] = plane.at(source_x[size_t(x)], y);
  }
  const auto moved = [&](int x) {
    return int(std::lower_bound(source_x.begin(), source_x.end(), x) - source_x.begin());
  };
  line.left = moved(line.left);
  line.right = moved(line.right - 1) + 1;
  return out;
}

// A pixel font draws a zero and a capital O alike, and the recogniser reads
// a zero at the start of a number as a letter now and then ("O0043",
// "oO0047"). In a word of digits and such letters alone (punctuation round
// it aside), with at least kDigitsForZeros digits, the letters are zeros.
constexpr int kDigitsForZeros = 2;

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

void zeros_among_digits(std::vector<Glyph>& glyphs) {
  for (size_t start = 0; start < glyphs.size();) {
    size_t end = start;
    while (end < glyphs.size() && glyphs[end].code_point != U' ') ++end;
    size_t first = start, last = end;
    while (first < last && !is_unicode_alphanumeric(glyphs[first].code_point)) ++first;
    while (last > first && !is_unicode_alphanumeric(glyphs[last - 1].code_point)) --last;
    int digits = 0;
    bool number = first < last;
    for (size_t i = first; i < last && number; ++i) {
      const char32_t c = glyphs[i].code_point;
      digits += is_ascii_digit(c);
      number = is_ascii_digit(c) || c == U'O' || c == U'o';
    }
    if (number && digits >= kDigitsForZeros) {
      for (size_t i = first; i < last; ++i) {
        if (!is_ascii_digit(glyphs[i].code_point)) glyphs[i].code_point = U'0';
      }
    }
    start = end + 1;
  }
}

// On a terminal's grid of cells a word space is a blank cell. The
// recogniser, which knows proportional type, puts its spaces by the gaps it
// sees, and a narrow glyph stands in the middle of its cell, well apart from
// its neighbours: it reads "run.jpg" as "run. jpg" and "tmpfs" as "tmp fs".
// So on the grid the spaces go where the cells are blank: a cell holds a
// glyph when ink lies within kCellCore of a cell of its middle (a monospaced
// font centres its glyphs; only a glyph's edges reach the cell's sides).
// Ink of horizontal runs longer than kRuleCells cells is left out where
// other ink stands over most of it: an underline or a line through words
// joins their cells.
constexpr double kCellCore = 0.25;
constexpr double kRuleCells = 1.5;

// Each glyph goes to a cell that holds ink, in order, nearest to where the
// recogniser read it; a space stands between two glyphs when a blank cell
// lies between theirs.
void spaces_at_blank_cells(std::vector<Glyph>& glyphs, const Plane& plane, const TextBox& line, double cell_width,
                           double cell_middle) {
  const int threshold = otsu_threshold(plane, line);
  const int rule = int(std::ceil(kRuleCells * cell_width));
  std::vector<uint8_t> inked(size_t(plane.width), 0);
  std::vector<std::pair<int, int>> long_runs;
  for (int y = line.top; y < line.bottom; ++y) {
    for (int x = line.left; x < line.right;) {
      if (plane.at(x, y) > threshold) {
        ++x;
        continue;
      }
      int end = x;
      while (end < line.right && plane.at(end, y) <= threshold) ++end;
      if (end - x <= rule) {
        std::fill(inked.begin() + x, inked.begin() + end, 1);
      } else {
        long_runs.emplace_back(x, end);
      }
      x = end;
    }
  }
  // A long run over columns mostly blank besides is text of its own: the
  // dashes of "drw----r-x" that touch, a rule of dashes.
  std::vector<uint8_t> dashes(inked.size(), 0);
  for (const auto& [x0, x1] : long_runs) {
    if (2 * std::count(inked.begin() + x0, inked.begin() + x1, 1) < x1 - x0) {
      std::fill(dashes.begin() + x0, dashes.begin() + x1, 1);
    }
  }
  for (size_t x = 0; x < inked.size(); ++x) inked[x] |= dashes[x];
  // The cells whose middles lie over the line, and whether each holds ink.
  const long first = std::lround(std::ceil((line.left - cell_middle) / cell_width - 0.5));
  const long last = std::lround(std::floor((line.right - cell_middle) / cell_width + 0.5));
  std::vector<double> middles;
  std::vector<uint8_t> full;
  for (long k = first; k <= last; ++k) {
    const double m = cell_middle + double(k) * cell_width;
    const int x0 = std::max(line.left, int(std::floor(m - kCellCore * cell_width)));
    const int x1 = std::min(line.right, int(std::ceil(m + kCellCore * cell_width)));
    middles.push_back(m);
    full.push_back(x0 < x1 && std::any_of(inked.begin() + x0, inked.begin() + x1, [](uint8_t v) { return v; }));
  }
  std::vector<size_t> cells;  // the inked ones
  for (size_t k = 0; k < full.size(); ++k) {
    if (full[k]) cells.push_back(k);
  }
  std::vector<Glyph> letters;
  for (const Glyph& g : glyphs) {
    if (g.code_point != U' ') letters.push_back(g);
  }
  if (cells.empty() || letters.empty()) return;
  // The glyphs in order onto the inked cells in order, several to a cell or
  // none as it comes (a misread may join two glyphs or part one), by the
  // least sum of distances from where each was read.
  const size_t n = letters.size(), m = cells.size();
  constexpr double kFar = 1e300;
  std::vector<double> cost(n * m, kFar);
  std::vector<size_t> from(n * m, 0);
  for (size_t i = 0; i < n; ++i) {
    const double at = (letters[i].box.left + letters[i].box.right) / 2.0;
    double best = kFar;
    size_t best_at = 0;
    for (size_t c = 0; c < m; ++c) {
      if (i > 0 && cost[(i - 1) * m + c] < best) {
        best = cost[(i - 1) * m + c];
        best_at = c;
      }
      const double before = i == 0 ? 0 : best;
      if (before >= kFar) continue;
      cost[i * m + c] = before + std::abs(at - middles[cells[c]]);
      from[i * m + c] = best_at;
    }
  }
  std::vector<size_t> cell_of(n);
  cell_of[n - 1] = size_t(std::min_element(cost.begin() + std::ptrdiff_t((n - 1) * m), cost.end()) - cost.begin()) -
                   (n - 1) * m;
  for (size_t i = n - 1; i > 0; --i) cell_of[i - 1] = from[i * m + cell_of[i]];
  std::vector<Glyph> out;
  out.reserve(glyphs.size());
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && std::find(full.begin() + std::ptrdiff_t(cells[cell_of[i - 1]]), full.begin() + std::ptrdiff_t(cells[cell_of[i]]), 0) !=
                     full.begin() + std::ptrdiff_t(cells[cell_of[i]])) {
      out.push_back(Glyph{U' ', TextBox{out.back().box.right, letters[i].box.top, letters[i].box.left, letters[i].box.bottom}});
    }
    out.push_back(letters[i]);
  }
  glyphs = std::move(out);
}

// One word of a reading: its glyphs [begin, end), the columns it spans on
// the upright plane, and how sure the recogniser is of it.
struct ReadWord {
  size_t begin = 0, end = 0;
  int left = 0, right = 0;
  double confidence = 0;
};

// What the recogniser reads on a plane, word by word, and the sum of its
// characters' confidences.
struct Reading {
  std::vector<Glyph> glyphs;
  std::vector<ReadWord> words;
  double symbol_confidence = 0;
  int symbols = 0;
};

// The characters of words [first, last) of a reading, spaces aside.
std::u32string word_letters(const Reading& reading, size_t first, size_t last) {
  std::u32string out;
  for (size_t w = first; w < last; ++w) {
    for (size_t i = reading.words[w].begin; i < reading.words[w].end; ++i) out.push_back(reading.glyphs[i].code_point);
  }
  return out;
}

// How sure the recogniser is of a reading: the mean confidence of its
// characters (0 without any). A word's own confidence is at most that of
// the spaces round it, low where the recogniser doubts a word space ("Step
// 1" read right, both words at 0), so it tells less whether the ink is text.
double mean_confidence(const Reading& reading) {
  return reading.symbols > 0 ? reading.symbol_confidence / reading.symbols : 0;
}

// Two readings of one line settled word by word. Their words are matched by
// place, into runs of words of either reading that overlap each other along
// the line. Where a run's characters are the same in both (spaces aside),
// `first`'s words stand: it shows word spaces more surely. Where runs
// differ, `first`'s words stand too unless `second` is surer of its words
// there and at least kSureWord sure: then `second` gives its words to them
// all. How sure a reading is there is its mean word confidence over all the
// runs that differ (nothing, for a reading without words in them). The runs
// that read alike take no part: how sure the recogniser is of words both
// read alike tells nothing of which reading is right where they part; and
// each differing run decided alone follows differences of a point either way.
std::vector<Glyph> settled_by_words(const Reading& first, const Reading& second) {
  struct Run {
    size_t first_begin, first_end, second_begin, second_end;
    bool same;
  };
  std::vector<Run> runs;
  double first_sum = 0, second_sum = 0;
  int first_count = 0, second_count = 0;
  for (size_t i = 0, j = 0; i < first.words.size() || j < second.words.size();) {
    const size_t i0 = i, j0 = j;
    // A run starts with the leftmost word left and takes in the words of
    // either reading that begin before it ends.
    int right = 0;
    if (j == second.words.size() || (i < first.words.size() && first.words[i].left <= second.words[j].left)) {
      right = first.words[i++].right;
    } else {
      right = second.words[j++].right;
    }
    for (bool grew = true; grew;) {
      grew = false;
      if (i < first.words.size() && first.words[i].left < right) {
        right = std::max(right, first.words[i++].right);
        grew = true;
      }
      if (j < second.words.size() && second.words[j].left < right) {
        right = std::max(right, second.words[j++].right);
        grew = true;
      }
    }
    const bool same = word_letters(first, i0, i) == word_letters(second, j0, j);
    runs.push_back(Run{i0, i, j0, j, same});
    if (same) continue;
    for (size_t w = i0; w < i; ++w) first_sum += first.words[w].confidence;
    for (size_t w = j0; w < j; ++w) second_sum += second.words[w].confidence;
    first_count += int(i - i0);
    second_count += int(j - j0);
  }
  const double first_sure = first_count > 0 ? first_sum / first_count : 0;
  const double second_sure = second_count > 0 ? second_sum / second_count : 0;
  const bool take_second = second_sure > first_sure && second_sure >= kSureWord;
  std::vector<Glyph> out;
  const auto take = [&](const Reading& from, size_t begin, size_t end) {
    for (size_t w = begin; w < end; ++w) {
      if (!out.empty()) out.push_back(Glyph{U' ', from.glyphs[from.words[w].begin].box});
      out.insert(out.end(), from.glyphs.begin() + std::ptrdiff_t(from.words[w].begin),
                 from.glyphs.begin() + std::ptrdiff_t(from.words[w].end));
    }
  };
  for (const Run& run : runs) {
    if (take_second && !run.same) {
      take(second, run.second_begin, run.second_end);
    } else {
      take(first, run.first_begin, run.first_end);
    }
  }
  return out;
}

// Reads `reading` scaled by `scale` down and `scale_x` across; places come
// back in the pixels of the plane before it was closed up and given room
// (`shift_x`, `shift_y` and `source_x` as with_room and closed_up answer).
Result<Reading> read_plane(TessBaseAPI& api, const Plane& reading, double scale, double scale_x, int shift_x,
                           int shift_y, const std::vector<int>& source_x) {
  Plane input = reading;
  if (scale != 1.0 || scale_x != 1.0) {
    const int width = std::max(1, int(std::lround(reading.width * scale_x)));
    const int height = std::max(1, int(std::lround(reading.height * scale)));
    input = Plane{width, height,
                  resize_pixels(reading.pixels, uint32_t(reading.width), uint32_t(reading.height), 1, uint32_t(width),
                                uint32_t(height), ResizeFilter::Triangle)};
  }
  // A place on the reading plane in the upright plane's pixels.
  const auto upright_place = [&](int l, int t, int r, int b) {
    TextBox place{int(std::floor(l / scale_x)) - shift_x, int(std::floor(t / scale)) - shift_y,
                  int(std::ceil(r / scale_x)) - shift_x, int(std::ceil(b / scale)) - shift_y};
    if (!source_x.empty()) {
      const int last = int(source_x.size()) - 1;
      place.left = source_x[size_t(std::clamp(place.left, 0, last))];
      place.right = source_x[size_t(std::clamp(place.right - 1, 0, last))] + 1;
    }
    return place;
  };
  Reading out;
  api.SetImage(input.pixels.data(), input.width, input.height, 1, input.width);
  api.SetSourceResolution(int(std::lround(96 * scale)));
  if (api.Recognize(nullptr) != 0) return Error::general("Tesseract could not read a text line");
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (it && !it->Empty(tesseract::RIL_SYMBOL)) {
    it->Begin();
    do {
      std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_SYMBOL));
      int l = 0, t = 0, r = 0, b = 0;
      if (!text || !it->BoundingBox(tesseract::RIL_SYMBOL, &l, &t, &r, &b)) continue;
      const TextBox place = upright_place(l, t, r, b);
      if (out.words.empty() || it->IsAtBeginningOf(tesseract::RIL_WORD)) {
        if (!out.glyphs.empty()) out.glyphs.push_back(Glyph{U' ', place});
        out.words.push_back(ReadWord{out.glyphs.size(), out.glyphs.size(), place.left, place.right,
                                     it->Confidence(tesseract::RIL_WORD)});
      }
      out.symbol_confidence += it->Confidence(tesseract::RIL_SYMBOL);
      ++out.symbols;
      for (char32_t cp : utf8_code_points(text.get())) out.glyphs.push_back(Glyph{cp, place});
      ReadWord& word = out.words.back();
      word.end = out.glyphs.size();
      word.left = std::min(word.left, place.left);
      word.right = std::max(word.right, place.right);
    } while (it->Next(tesseract::RIL_SYMBOL));
  }
  return out;
}

}  // namespace

int line_padding(const LineBox& box) {
  const int thickness = std::min(box.right - box.left, box.bottom - box.top);
  return std::clamp(thickness / 4, 3, 16);
}

std::vector<LineBox> detect_lines(TessBaseAPI& api, const GreyImage& grey) {
  std::vector<LineBox> lines;
  api.SetImage(grey.pixels.data(), static_cast<int>(grey.width), static_cast<int>(grey.height), 1,
               static_cast<int>(grey.width));
  api.SetSourceResolution(96);
  std::unique_ptr<tesseract::PageIterator> it(api.AnalyseLayout());
  if (!it) return lines;  // nothing that looks like text
  it->Begin();
  do {
    if (!tesseract::PTIsTextType(it->BlockType())) continue;
    int l = 0, t = 0, r = 0, b = 0;
    if (!it->BoundingBox(tesseract::RIL_WORD, &l, &t, &r, &b)) continue;
    if (lines.empty() || it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) {
      tesseract::Orientation orientation = tesseract::ORIENTATION_PAGE_UP;
      tesseract::WritingDirection direction;
      tesseract::TextlineOrder order;
      float deskew = 0;
      it->Orientation(&orientation, &direction, &order, &deskew);
      // Quarter turns clockwise that bring the text's "up" to the top.
      static constexpr int kTurns[] = {0, 3, 2, 1};
      lines.push_back(LineBox{{l, t, r, b}, kTurns[orientation & 3]});
    } else {
      extend(lines.back(), TextBox{l, t, r, b});
    }
  } while (it->Next(tesseract::RIL_WORD));
  return lines;
}

Result<OcrLineChars> recognize_line(TessBaseAPI& api, const PreparedImage& page, const LineBox& box) {
  const GreyImage& grey = page.ink;
  const int pad = line_padding(box);
  const int x0 = std::max(0, box.left - pad);
  const int y0 = std::max(0, box.top - pad);
  const int x1 = std::min(static_cast<int>(grey.width), box.right + pad);
  const int y1 = std::min(static_cast<int>(grey.height), box.bottom + pad);
  if (x1 <= x0 || y1 <= y0) return OcrLineChars{};
  bool sharp = false;
  Plane upright = line_plane(page, box, x0, y0, x1, y1, sharp);
  TextBox line{box.left - x0, box.top - y0, box.right - x0, box.bottom - y0};
  // Heights of the crop before each quarter turn, to map boxes back.
  std::vector<int> heights;
  for (int i = 0; i < box.clockwise_turns; ++i) {
    heights.push_back(upright.height);
    line = turn_box(line, upright.height);
    upright = rotate_clockwise(upright);
  }
  // What the recogniser reads: the line closed up when its letters are
  // spaced out, with room round it. Its columns map back to the upright
  // plane's, where the glyphs are fitted to the ink.
  TextBox reading_line = line;
  std::vector<int> source_x;
  const Plane closed = closed_up(upright, reading_line, source_x);
  const int text_height = line.bottom - line.top;
  const bool small = text_height < kSmallTextHeight;
  const bool wide = !small && sharp && wide_letters(upright, line);
  const auto read_at = [&](double room, double scale, double scale_x) {
    TextBox room_line = reading_line;
    int shift_x = 0, shift_y = 0;
    const Plane reading = with_room(closed, room_line, int(std::ceil(room * text_height)), shift_x, shift_y,
                                    box.clockwise_turns == 0 && box.left <= 0,
                                    box.clockwise_turns == 0 && box.right >= int(grey.width));
    return read_plane(api, reading, scale, scale_x, shift_x, shift_y, source_x);
  };
  // Small text is read enlarged, a wide pixel font narrowed.
  auto read = small  ? read_at(kRoom, kSmallTextScale, kSmallTextScale)
              : wide ? read_at(kRoom, kWideLineHeight, kWideLineWidth)
                     : read_at(kRoom, 1.0, 1.0);
  if (!read) return read.error();
  double sure = mean_confidence(*read);
  if (small) {
    // Enlarging blurs what fine detail a small glyph has: the dot inside a
    // bold monospace zero fills the counter, and the zero reads as 6 or 8.
    // So small text is read at its own size too, where the recogniser
    // scales the sharp pixels itself, and the two readings are settled word
    // by word: a line's whole-line confidence is mostly that of the words
    // both read alike, and the enlarged reading, surer of those, kept its
    // "6" for the zero ("exit code 6") over the own size's surer "0".
    auto own = read_at(kOwnSizeRoom, 1.0, 1.0);
    if (!own) return own.error();
    sure = std::max(sure, mean_confidence(*own));
    if (box.pieces == 1) {
      // One glyph, read twice: the surer reading is the glyph's.
      if (mean_confidence(*own) > mean_confidence(*read)) read = std::move(own);
    } else {
      read->glyphs = settled_by_words(*read, *own);
    }
  }
  if (sure < sureness_needed(box)) return OcrLineChars{};
  std::vector<Glyph> glyphs = std::move(read->glyphs);
  if (glyphs.empty()) return OcrLineChars{};
  zeros_among_digits(glyphs);
  if (box.cell_width > 0 && box.pieces > 1) {
    spaces_at_blank_cells(glyphs, upright, line, box.cell_width, box.cell_middle - x0);
  }
  fit_to_ink(glyphs, upright, line);
  std::vector<OcrChar> chars;
  chars.reserve(glyphs.size());
  for (const Glyph& g : glyphs) {
    TextBox b = g.box;
    for (auto h = heights.rbegin(); h != heights.rend(); ++h) b = unturn_box(b, *h);
    chars.push_back(OcrChar{g.code_point, b.left + x0, b.top + y0, b.right + x0, b.bottom + y0});
  }
  return OcrLineChars{std::move(chars)};
}

}  // namespace ostrel
