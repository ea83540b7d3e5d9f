#include "ocr/text_lines.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>

#include "ocr/ink_components.h"

namespace ostrel {
namespace {

// Grey below this is ink.
constexpr uint8_t kInk = 128;
// Components taller than this are pictures or shapes, not letters.
constexpr uint32_t kMaxLetterHeight = 96;
// Components smaller than this are marks (dots, commas, hyphens, the dots of
// i and j): they join a line but do not start or carry one.
constexpr uint32_t kMinLetterHeight = 4;
constexpr uint32_t kMinLetterPixels = 5;
// Letters join a line across a gap of at most this share of the line's
// letter height (a word space is about half of it).
constexpr double kJoinGap = 1.0;
// Letters of one line overlap by at least this share of the smaller height,
// and differ in height by at most this factor.
constexpr double kMinOverlap = 0.5;
constexpr double kMaxHeightRatio = 2.5;
// A shape no more than a quarter of a line's letter height high (and half as
// wide) may be one of its marks, such as the dot of a large i.
constexpr int kMarkShare = 4;
// Letters set in cells of one width (a monospaced or pixel font, or letters
// spaced out) stand at a steady pitch: the steps from one letter's cell to
// the next differ by at most this factor, give or take kPitchSlack half
// pixels (at small sizes a glyph's middle may sit a pixel off its cell's: a
// bold t, an l). Such a line's words are one blank cell apart, which for
// cells wider than the letters are high is more than the usual gap: a letter
// up to kBlankCellReach of its shortest steps on (give or take the same
// slack) still joins the line. A step of more than kBlankCellStep steps
// passes over a blank cell.
constexpr double kSteadyPitch = 1.3;
constexpr int kPitchSlack = 4;
constexpr double kBlankCellReach = 2.5;
constexpr double kBlankCellStep = 1.4;
// Letters spaced out wider than a word space ("G A M E  O V E R" in a game's
// pixel font) show no pitch until two of them stand in one line: a lone
// letter takes a second one across a gap of up to this share of its height
// when the two are alike, as high as each other and on one row within
// kAlikeShare of the height.
constexpr double kSpacedGap = 1.5;
constexpr double kAlikeShare = 0.15;
// A letter at least this many pixels wide and high that fills this share of
// its box is a solid block: no glyph of a font at that size is one (a
// stroke, a dash or the bar of a sans-serif I is thinner).
constexpr uint32_t kMinBlockSide = 4;
constexpr double kBlockFill = 0.9;
// A letter at least kMinShapeSide pixels high or wide whose widest part is
// at least kShapeWidth of its size (the geometric mean of its width and height) is a
// solid shape too: a filled triangle, disc or ellipse. The strokes of a
// glyph, bold ones included, are at most about 0.4 of its size wide; a
// narrow glyph (a bold 1 in a badge) is little more than its stem, so a
// letter less than kShapeWidth as wide as high, or as high as wide, is no
// solid shape.
constexpr uint32_t kMinShapeSide = 12;
constexpr double kShapeWidth = 0.5;
// A block more than kStemShare times as high as it is wide is an upright
// stem (a bold I, l or 1 set large) rather than a solid shape.
constexpr double kStemShare = 3;
// A stipple (a dithered fill: the icon of an old X application) is ink whose
// pixels meet at their corners only: a piece of at least kMinBlockSide each
// way that fills at least kStippleFill of its box, fewer than kStippleJoins
// of whose pixels touch another side by side. Glyphs drawn without smoothing
// have such pixels along their slanted strokes only, and fill less.
constexpr double kStippleFill = 0.4;
constexpr double kStippleJoins = 0.25;
// A dot (see LetterKind) fills at least kDotFill of its box and kDotHull of
// its convex hull, has no hole and is at most kDotAspect times as wide as
// high or as high as wide. Glyphs are bent, open or holed; of those that
// are none of it, a stem or a dash is longer, and only a full stop, a
// colon's dots and the dot of an i or j are as round.
constexpr double kDotFill = 0.6;
constexpr double kDotHull = 0.85;
constexpr double kDotAspect = 2;
// A thin straight stroke that leans at least kStrokeLean (radians) from
// upright is a slash, a piece of a letter parted at a pale joint (an arm of
// a small v or Y) or a stroke of a drawing (a hand or a tick of a clock):
// not a word on its own. It is at most kStrokeThickness pixels thick and at
// least kStrokeLength times as long. (An upright one is the stem of an l, an
// I or a 1.)
constexpr double kStrokeLean = 0.26;
constexpr double kStrokeThickness = 4.5;
constexpr double kStrokeLength = 3;
// A cluster of this many letters standing above each other is turned text.
constexpr size_t kMinTurnedLetters = 6;

bool stippled(const std::vector<uint32_t>& label, uint32_t width, const Component& c, uint32_t id) {
  if (std::min(c.width(), c.height()) < kMinBlockSide || c.pixels < kStippleFill * double(c.width()) * c.height()) {
    return false;
  }
  uint32_t joined = 0;
  for (uint32_t y = c.top; y < c.bottom; ++y) {
    for (uint32_t x = c.left; x < c.right; ++x) {
      const size_t i = size_t{y} * width + x;
      if (label[i] != id) continue;
      joined += (x + 1 < c.right && label[i + 1] == id) || (y + 1 < c.bottom && label[i + width] == id);
    }
  }
  return joined < kStippleJoins * c.pixels;
}

bool dot_shaped(const std::vector<uint32_t>& label, uint32_t width, const Component& c, uint32_t id) {
  return c.pixels >= kDotFill * double(c.width()) * c.height() && c.width() <= kDotAspect * c.height() &&
         c.height() <= kDotAspect * c.width() && hull_fill(label, width, c, id) >= kDotHull &&
         !has_hole(label, width, c, id);
}

int overlap(int a0, int a1, int b0, int b1) { return std::min(a1, b1) - std::max(a0, b0); }

TextBox box_of(const Component& c) { return TextBox{int(c.left), int(c.top), int(c.right), int(c.bottom)}; }

int join_gap(int letter_height) { return std::max(3, int(kJoinGap * letter_height + 0.5)); }

// What a letter is: a glyph; a piece that is no glyph on its own but may
// stand in a line (a slanted stroke, a block as narrow as the stem of a bold
// I); a solid shape no glyph is (a filled square, disc or triangle, a
// block cursor, a stippled icon); or a dot: a round blob without a hole,
// which beside larger letters is their punctuation (the dot of a large i, a
// full stop, a colon) and among pieces of its own size a drawn dot (a
// status light, the dots of a halftone or a scatter chart).
enum class LetterKind : uint8_t { Glyph, Shape, Solid, Dot };

// A grid of cells: the pitch and the middle of one cell, in half pixels;
// pitch 0 for none.
struct CellGrid {
  double pitch = 0;
  double origin = 0;
};

// A cell of a line: the middle of the ink in it and the ink's width, in
// half pixels. Glyphs that touch (two digits of a small font) make one cell
// as wide as two, whose middle lies between two cells of the grid.
struct Cell {
  int middle = 0;
  int width = 0;
};

struct Line {
  TextBox box;
  int letter_height = 0;  // the tallest letter's
  int letters = 1;
  // The right end of its ink, small marks on its letters' height included
  // (the colon of "Name: value"): the next letter's gap is measured from it.
  int ink_right = 0;
  // The cell of its last letter: from that letter's left edge to the right
  // end of the pieces that start within it (a glyph of a pixel font may come
  // apart in pieces, as the stem, bar and bowl of a G); and the middle of the
  // cell before, in half pixels (0 for none). The steps from one cell's
  // middle to the next (steps over a blank cell left out) give the pitch: a
  // monospaced font centres its glyphs in their cells, so that a narrow glyph
  // (an I, a 1) starts further into its cell than a wide one: the middles
  // keep the pitch, the left edges do not. The steps to the last cell are
  // counted as they stand, that cell may still grow.
  int cell_left = 0;
  int cell_right = 0;
  int previous_middle = 0;
  struct Steps {
    int shortest = 0;
    int longest = 0;
    int count = 0;
    // Takes a step unless it passes over a blank cell.
    void take(int step) {
      if (count > 0 && step >= kBlankCellStep * shortest) return;
      shortest = count == 0 ? step : std::min(shortest, step);
      longest = std::max(longest, step);
      ++count;
    }
  };
  Steps steps;  // between cells before the last
  // Its cells before the last.
  std::vector<Cell> cells;
  // The larger line whose mark its first letter may be (SIZE_MAX for none):
  // it joins that line when no other letter joins it.
  size_t mark_of = SIZE_MAX;
  // Its letters that are no glyph on their own: solid blocks and shapes,
  // slanted strokes; and of those the solid ones that are no upright stem
  // either (see LetterKind).
  int shapes = 0;
  int solids = 0;
  // Its dots and the height of the tallest (see LetterKind).
  int dots = 0;
  int dot_height = 0;
  // The pieces of ink of its letters.
  std::vector<uint32_t> parts;
  // The grid of a terminal's page that it stands on, pitch 0 for none (see
  // page_grid).
  CellGrid grid;

  Line(const TextBox& letter, LetterKind kind, uint32_t part)
      : box(letter),
        letter_height(letter.bottom - letter.top),
        ink_right(letter.right),
        cell_left(letter.left),
        cell_right(letter.right),
        shapes(kind == LetterKind::Shape || kind == LetterKind::Solid),
        solids(kind == LetterKind::Solid),
        dots(kind == LetterKind::Dot),
        dot_height(kind == LetterKind::Dot ? letter.bottom - letter.top : 0),
        parts{part} {}

  // Whether its dots are drawn dots beside letters `height` pixels high:
  // at least half as high as they are.
  bool drawn_dots(int height) const { return dots > 0 && 2 * dot_height > height; }

  // Whether it holds solid shapes alone, as seen from letters `height`
  // pixels high beside it.
  bool all_solid(int height) const {
    return solids + dots == letters && (dots == 0 || drawn_dots(height));
  }
  bool all_solid() const { return all_solid(letter_height); }

  // How many of its letters are no glyphs: shapes, and its dots when drawn.
  int no_glyphs() const { return shapes + (drawn_dots(letter_height) ? dots : 0); }

  void add(const TextBox& letter, LetterKind kind, uint32_t part) {
    extend(box, letter);
    parts.push_back(part);
    shapes += kind == LetterKind::Shape || kind == LetterKind::Solid;
    solids += kind == LetterKind::Solid;
    dots += kind == LetterKind::Dot;
    if (kind == LetterKind::Dot) dot_height = std::max(dot_height, letter.bottom - letter.top);
    letter_height = std::max(letter_height, letter.bottom - letter.top);
    ink_right = std::max(ink_right, letter.right);
    ++letters;
    step_to(letter);
  }

  // Takes the letters of another line that joins it (its cells stay its
  // own).
  void take_letters(const Line& other) {
    extend(box, other.box);
    ink_right = std::max(ink_right, other.ink_right);
    letter_height = std::max(letter_height, other.letter_height);
    letters += other.letters;
    parts.insert(parts.end(), other.parts.begin(), other.parts.end());
    shapes += other.shapes;
    solids += other.solids;
    dots += other.dots;
    dot_height = std::max(dot_height, other.dot_height);
  }

  // Takes a mark that carries the line on (see carries_line): a dash, a
  // full stop or a comma, which in a monospaced font fills a cell of its own.
  void carry(const TextBox& mark) {
    ink_right = std::max(ink_right, mark.right);
    step_to(mark);
  }

  // Moves the last cell on to the ink of a letter or mark (or grows it, for
  // a piece of its glyph).
  void step_to(const TextBox& ink) {
    if (piece_of_cell(ink)) {
      cell_right = std::max(cell_right, ink.right);
      return;
    }
    if (previous_middle > 0) steps.take(cell_middle() - previous_middle);
    previous_middle = cell_middle();
    cells.push_back(last_cell());
    cell_left = ink.left;
    cell_right = ink.right;
  }

  int cell_middle() const { return cell_left + cell_right; }
  Cell last_cell() const { return Cell{cell_middle(), 2 * (cell_right - cell_left)}; }

  // Whether a letter is a piece of the glyph in the last cell: it starts
  // within the cell, or right at its end and is (or the cell is) a sliver,
  // less than half as wide as the other or as the line's letters are high
  // (an arm of a w, the stem of a wide G broken off its bowl; two digits
  // that touch are each about as wide as the other and a glyph is).
  bool piece_of_cell(const TextBox& letter) const {
    if (letter.left < cell_right) return true;
    const int narrower = std::min(letter.right - letter.left, cell_right - cell_left);
    const int wider = std::max(letter.right - letter.left, cell_right - cell_left);
    return letter.left == cell_right && (2 * narrower < wider || 2 * narrower < letter_height);
  }

  // Its steps, the one to its last cell included.
  Steps all_steps() const {
    Steps all = steps;
    if (previous_middle > 0) all.take(cell_middle() - previous_middle);
    return all;
  }

  // Whether its letters stand at a steady pitch.
  static bool steady(const Steps& all) {
    return all.count > 0 && all.shortest > 0 && all.longest <= kSteadyPitch * all.shortest + kPitchSlack;
  }

  // Whether a letter lies within one blank cell of the line's last letter,
  // the line standing at a steady pitch.
  bool one_cell_on(const TextBox& letter) const {
    const Steps all = all_steps();
    return steady(all) && letter.left + letter.right - cell_middle() <= kBlankCellReach * all.shortest + kPitchSlack;
  }

  // All its cells.
  std::vector<Cell> all_cells() const {
    std::vector<Cell> all = cells;
    all.push_back(last_cell());
    return all;
  }

  // Whether a letter `gap` pixels on may be the second of a line of letters
  // spaced out.
  bool spaced_out_by(const TextBox& letter, int gap) const {
    const double alike = kAlikeShare * letter_height;
    return letters == 1 && gap <= kSpacedGap * letter_height &&
           std::abs((letter.bottom - letter.top) - letter_height) <= alike &&
           std::abs(letter.top - box.top) <= alike && std::abs(letter.bottom - box.bottom) <= alike;
  }

  // Whether a letter `gap` pixels on stands close enough to join the line.
  bool reaches(const TextBox& letter, int gap) const {
    return gap <= join_gap(letter_height) || one_cell_on(letter) || spaced_out_by(letter, gap);
  }
};

// Spatial buckets of letters, for their neighbours.
class Grid {
 public:
  Grid(const std::vector<TextBox>& boxes, int width, int height) {
    columns_ = std::max(1, (width + kCell - 1) / kCell);
    rows_ = std::max(1, (height + kCell - 1) / kCell);
    cells_.resize(size_t(columns_) * rows_);
    for (size_t i = 0; i < boxes.size(); ++i) {
      const auto [cx0, cy0, cx1, cy1] = cells_of(boxes[i]);
      for (int cy = cy0; cy <= cy1; ++cy) {
        for (int cx = cx0; cx <= cx1; ++cx) cells_[size_t(cy) * columns_ + cx].push_back(uint32_t(i));
      }
    }
  }
  // Calls f(index) for the boxes in cells that the area touches (a box may
  // come more than once).
  template <class F>
  void near(const TextBox& area, F f) const {
    const auto [cx0, cy0, cx1, cy1] = cells_of(area);
    for (int cy = cy0; cy <= cy1; ++cy) {
      for (int cx = cx0; cx <= cx1; ++cx) {
        for (uint32_t i : cells_[size_t(cy) * columns_ + cx]) f(i);
      }
    }
  }

 private:
  static constexpr int kCell = 32;
  // The first and last cell columns and rows that a box touches, clipped to
  // the grid (an empty range when it lies wholly outside).
  std::array<int, 4> cells_of(const TextBox& b) const {
    auto cell = [](int v) { return v >= 0 ? v / kCell : -1; };
    return {std::max(0, cell(b.left)), std::max(0, cell(b.top)), std::min(columns_ - 1, cell(b.right - 1)),
            std::min(rows_ - 1, cell(b.bottom - 1))};
  }
  int columns_ = 1;
  int rows_ = 1;
  std::vector<std::vector<uint32_t>> cells_;
};

// Which letters stand in turned text: each letter's nearest neighbour lies
// beside it in an upright line and above or below it in a turned one. Such
// letters are clustered with the like letters above and below them; clusters
// of enough letters are the turned regions.
std::vector<TextBox> turned_regions(const std::vector<TextBox>& letters, const Grid& grid) {
  auto around = [](const TextBox& a) {
    const int size = std::max(a.right - a.left, a.bottom - a.top);
    return TextBox{a.left - 2 * size, a.top - 2 * size, a.right + 2 * size, a.bottom + 2 * size};
  };
  // Gaps to a letter beside (overlapping in height) and above or below
  // (overlapping in width).
  auto gaps = [](const TextBox& a, const TextBox& b) {
    const int dx = std::max({b.left - a.right, a.left - b.right, 0});
    const int dy = std::max({b.top - a.bottom, a.top - b.bottom, 0});
    const int min_h = std::min(a.bottom - a.top, b.bottom - b.top);
    const int min_w = std::min(a.right - a.left, b.right - b.left);
    const bool beside = dy == 0 && overlap(a.top, a.bottom, b.top, b.bottom) * 3 >= min_h;
    const bool stacked = dx == 0 && overlap(a.left, a.right, b.left, b.right) * 3 >= min_w;
    return std::pair(beside ? dx : INT32_MAX, stacked ? dy : INT32_MAX);
  };
  std::vector<uint8_t> upward(letters.size());
  for (size_t i = 0; i < letters.size(); ++i) {
    int beside = INT32_MAX, above = INT32_MAX;
    grid.near(around(letters[i]), [&](uint32_t j) {
      if (j == i) return;
      const auto [dx, dy] = gaps(letters[i], letters[j]);
      beside = std::min(beside, dx);
      above = std::min(above, dy);
    });
    upward[i] = above < beside;
  }
  std::vector<uint32_t> parent(letters.size());
  std::iota(parent.begin(), parent.end(), 0u);
  for (size_t i = 0; i < letters.size(); ++i) {
    if (!upward[i]) continue;
    const int reach = std::max(3, letters[i].right - letters[i].left);
    grid.near(around(letters[i]), [&](uint32_t j) {
      if (j == i || !upward[j] || gaps(letters[i], letters[j]).second > reach) return;
      const uint32_t ri = find_root(parent, uint32_t(i)), rj = find_root(parent, j);
      if (ri != rj) parent[std::max(ri, rj)] = std::min(ri, rj);
    });
  }
  std::vector<size_t> count(letters.size());
  std::vector<TextBox> extent(letters.size());
  for (size_t i = 0; i < letters.size(); ++i) {
    if (!upward[i]) continue;
    const uint32_t r = find_root(parent, uint32_t(i));
    if (count[r]++ == 0) extent[r] = letters[i];
    extend(extent[r], letters[i]);
  }
  std::vector<TextBox> regions;
  for (size_t r = 0; r < letters.size(); ++r) {
    if (count[r] >= kMinTurnedLetters) regions.push_back(extent[r]);
  }
  // Neighbouring lines of turned text form one region: the layout pass
  // orients a block of several lines more surely than a single line. Merged
  // regions may reach new neighbours, so merging goes on until none is left.
  auto narrow = [](const TextBox& r) { return std::min(r.right - r.left, r.bottom - r.top); };
  for (size_t before = 0; before != regions.size();) {
    before = regions.size();
    std::vector<uint32_t> group(regions.size());
    std::iota(group.begin(), group.end(), 0u);
    for (size_t i = 0; i < regions.size(); ++i) {
      for (size_t j = i + 1; j < regions.size(); ++j) {
        const int margin = std::max(narrow(regions[i]), narrow(regions[j]));
        if (overlap(regions[i].left, regions[i].right, regions[j].left, regions[j].right) > -margin &&
            overlap(regions[i].top, regions[i].bottom, regions[j].top, regions[j].bottom) > -margin) {
          const uint32_t ri = find_root(group, uint32_t(i)), rj = find_root(group, uint32_t(j));
          if (ri != rj) group[std::max(ri, rj)] = std::min(ri, rj);
        }
      }
    }
    std::vector<TextBox> merged;
    std::vector<size_t> slot(regions.size());
    for (size_t i = 0; i < regions.size(); ++i) {
      const uint32_t r = find_root(group, uint32_t(i));
      if (r == i) {
        slot[i] = merged.size();
        merged.push_back(regions[i]);
      } else {
        extend(merged[slot[r]], regions[i]);
      }
    }
    regions = std::move(merged);
  }
  return regions;
}

bool inside_any(const TextBox& b, const std::vector<TextBox>& regions) {
  return std::any_of(regions.begin(), regions.end(), [&](const TextBox& r) {
    return overlap(b.left, b.right, r.left, r.right) > 0 && overlap(b.top, b.bottom, r.top, r.bottom) > 0;
  });
}

// A line of one shape as wide as it is tall, this much taller than a letter
// after it and set apart from it by more than a letter gap is an icon before
// a label, not the label's first letter: a capital before small letters
// ("Us", "Te" in a serif font of small x-height) stands as tall above them
// but as close as the letters of a word.
constexpr double kIconWidthShare = 0.8;
constexpr double kIconHeightRatio = 1.6;
constexpr double kIconGapShare = 0.15;
constexpr int kMinIconGap = 2;

bool icon_before(const Line& line, int letter_height, int gap) {
  return line.letters == 1 && line.box.right - line.box.left >= kIconWidthShare * line.letter_height &&
         line.letter_height >= kIconHeightRatio * letter_height &&
         gap >= std::max<double>(kMinIconGap, kIconGapShare * line.letter_height);
}

// A solid shape stands apart from glyphs beside it by a word space or more
// (an icon before its label, a block cursor after a prompt): it is no letter
// of their line, nor they of its. Touching or as close as the letters of a
// word (a large full stop, a pixel font's dash) it is.
constexpr double kApartShare = 0.25;

bool held_apart(bool solid, bool glyphs, int glyph_height, int gap) {
  return solid && glyphs && gap >= kApartShare * glyph_height;
}

bool fits_line(const Line& line, const TextBox& letter, LetterKind kind, int gap) {
  const int h = letter.bottom - letter.top;
  if (icon_before(line, h, gap)) return false;
  const bool solid = kind == LetterKind::Solid || (kind == LetterKind::Dot && 2 * h > line.letter_height);
  if (solid ? held_apart(true, !line.all_solid(h), line.letter_height, gap)
            : held_apart(line.all_solid(h), true, h, gap)) {
    return false;
  }
  const int line_h = line.box.bottom - line.box.top;
  if (overlap(line.box.top, line.box.bottom, letter.top, letter.bottom) < kMinOverlap * std::min(h, line_h)) {
    return false;
  }
  return h <= kMaxHeightRatio * line.letter_height && line.letter_height <= kMaxHeightRatio * h;
}

// Whether a shape lies where a mark of a line may: beside or within it (its
// ink taken to the end of the marks that carry it on), from a little above
// its letters' tops to a little below their bottoms.
bool in_mark_reach(const Line& line, int cx, int cy) {
  const int lh = line.letter_height;
  return cx >= line.box.left - join_gap(lh) && cx <= std::max(line.box.right, line.ink_right) + join_gap(lh) &&
         cy >= line.box.top - lh * 6 / 10 && cy <= line.box.bottom + lh * 4 / 10;
}

// A mark small enough to be a line's punctuation (a colon, a full stop, a
// comma, a hyphen: up to a third of its letters' height, the comma of small
// serif text being that high), on the height of its letters and close enough
// after them that a letter as close after the mark would join: it carries
// the line on.
constexpr int kCarryShare = 3;

bool carries_line(const Line& line, const TextBox& mark) {
  const int h = mark.bottom - mark.top, w = mark.right - mark.left;
  const int cy = (mark.top + mark.bottom) / 2;
  return kCarryShare * h <= line.letter_height && kMarkShare * w <= 2 * line.letter_height && cy >= line.box.top &&
         cy < line.box.bottom && mark.left >= line.box.left &&
         mark.left - line.ink_right <= join_gap(line.letter_height);
}

// How far a point lies from a line's box, across and down.
int distance_to(const TextBox& box, int cx, int cy) {
  return std::max({box.top - cy, cy - box.bottom, 0}) + std::max({box.left - cx, cx - box.right, 0});
}

// The line whose mark a shape too small to be one of its letters may be (the
// dot of a large i, a large full stop): the nearest open line of letters at
// least kMarkShare times as high that it lies beside or within; SIZE_MAX for
// none.
size_t line_marked_by(const TextBox& shape, const std::vector<Line>& lines, const std::vector<size_t>& open) {
  const int h = shape.bottom - shape.top, w = shape.right - shape.left;
  const int cx = (shape.left + shape.right) / 2, cy = (shape.top + shape.bottom) / 2;
  size_t best = SIZE_MAX;
  for (size_t index : open) {
    const Line& line = lines[index];
    if (kMarkShare * h > line.letter_height || kMarkShare * w > 2 * line.letter_height ||
        !in_mark_reach(line, cx, cy)) {
      continue;
    }
    if (best == SIZE_MAX || distance_to(line.box, cx, cy) < distance_to(lines[best].box, cx, cy)) best = index;
  }
  return best;
}

// The lines without those marked gone.
void drop_gone(std::vector<Line>& lines, const std::vector<uint8_t>& gone) {
  size_t kept = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!gone[i]) lines[kept++] = lines[i];
  }
  lines.erase(lines.begin() + std::ptrdiff_t(kept), lines.end());
}

// Shapes that stayed alone where they may be marks of a larger line join
// it; shapes that small letters joined are words of small text beside large
// text ("Order 98765 OK" with "OK" a quarter as high), which stay lines of
// their own.
void join_lone_marks(std::vector<Line>& lines) {
  std::vector<size_t> host(lines.size(), SIZE_MAX);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].letters == 1) host[i] = lines[i].mark_of;
  }
  std::vector<uint8_t> gone(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    size_t to = host[i];
    for (size_t hops = 0; to != SIZE_MAX && host[to] != SIZE_MAX && hops < lines.size(); ++hops) to = host[to];
    if (to == SIZE_MAX || to == i) continue;
    extend(lines[to].box, lines[i].box);
    lines[to].ink_right = std::max(lines[to].ink_right, lines[i].ink_right);
    gone[i] = 1;
  }
  drop_gone(lines, gone);
}

// A row of at least kPatternPieces pieces of ink of which kPatternShare or
// more are alike (as wide, as high and of as many pixels) is a pattern: the
// dots of a halftone, the crosses left between its merged dots, a rating's
// five stars, four of them lit. The recogniser reads it as a word of one
// letter over and over ("kk kk"); words repeat a letter two or three
// times, and the digits of a number differ now and then.
constexpr size_t kPatternPieces = 5;
constexpr double kPatternShare = 0.8;

bool pattern(const Line& line, const std::vector<Component>& parts) {
  if (line.parts.size() < kPatternPieces) return false;
  // The pieces alike the middle one, by pixels.
  std::vector<uint32_t> by_pixels = line.parts;
  std::nth_element(by_pixels.begin(), by_pixels.begin() + by_pixels.size() / 2, by_pixels.end(),
                   [&](uint32_t a, uint32_t b) { return parts[a].pixels < parts[b].pixels; });
  const Component& middle = parts[by_pixels[by_pixels.size() / 2]];
  const auto alike = [&](uint32_t id) {
    const Component& c = parts[id];
    return c.width() == middle.width() && c.height() == middle.height() && c.pixels == middle.pixels;
  };
  return double(std::count_if(line.parts.begin(), line.parts.end(), alike)) >= kPatternShare * line.parts.size();
}

// A terminal or a listing in a monospaced font sets every row on one grid
// of cells, and its columns (the fields of `ls -l`, `df` or `ps`) stand
// several blank cells apart, further than a word space: such a row is one
// line all the same. A line's letters stand on a grid when more than
// kGridShare of its cells' middles, and more than kGridSteps, lie within
// kGridSlack half pixels of the cells of one pitch: a glyph that comes
// apart in pieces side by side (the stems of an m) makes a cell of its own
// now and then. A terminal's page shows one grid in most of its lines (see
// page_grid); two lines of one row on that grid, of letters of one size,
// join across at most kGridReach cells. A line of shapes alone (a block
// cursor) joins none.
constexpr int kGridSteps = 4;
constexpr double kGridShare = 0.75;
constexpr int kGridSlack = 3;
constexpr double kGridSlackShare = 0.2;
constexpr double kGridPitchMatch = 0.05;
constexpr int kGridReach = 16;
constexpr double kGridHeightRatio = 1.6;

bool holds_glyphs(const Line& line) { return line.letters > line.no_glyphs(); }

// The median of values (a copy is sorted).
double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// How far off the middle of its cell a glyph on a grid of `pitch` may lie:
// kGridSlack half pixels, at most kGridSlackShare of the pitch (on a grid of
// small cells, a wider slack holds most places by chance).
double grid_slack(double pitch) { return std::min<double>(kGridSlack, kGridSlackShare * pitch); }

// Where a cell lies on a grid of `pitch`, in cells from a cell's middle
// at 0: a cell as wide as n cells of the pitch holds n glyphs, and its
// middle lies (n - 1) / 2 cells past the first one's.
double cell_place(const Cell& cell, double origin, double pitch) {
  const double glyphs = std::max(1.0, std::round(cell.width / pitch));
  return (cell.middle - origin) / pitch - (glyphs - 1) / 2;
}

// How far a cell lies from the grid's cells, in half pixels.
double off_grid(const Cell& cell, const CellGrid& grid) {
  const double at = cell_place(cell, grid.origin, grid.pitch);
  return std::abs(at - std::round(at)) * grid.pitch;
}

// How many cells lie within `slack` half pixels of the grid's.
size_t cells_on(const std::vector<Cell>& cells, const CellGrid& grid, double slack) {
  return size_t(std::count_if(cells.begin(), cells.end(), [&](const Cell& c) { return off_grid(c, grid) <= slack; }));
}

// The step from one cell to the next along cells in order: the middle of
// the steps up to kBlankCellStep times the shortest quarter of them (a step
// over a blank cell is longer; two narrow glyphs side by side, an "il",
// stand a little closer than the pitch); 0 for none.
double single_step(const std::vector<Cell>& cells) {
  std::vector<double> steps;
  for (size_t i = 1; i < cells.size(); ++i) {
    if (cells[i].middle > cells[i - 1].middle) steps.push_back(cells[i].middle - cells[i - 1].middle);
  }
  if (steps.empty()) return 0;
  std::sort(steps.begin(), steps.end());
  const double quarter = steps[(steps.size() - 1) / 4];
  std::erase_if(steps, [&](double s) { return s > kBlankCellStep * quarter; });
  return median_of(steps);
}

// The grid that most cells lie on, within `slack` half pixels, among the
// pitches from kPitchLow to kPitchHigh times `step`: each pitch tried, in
// steps fine enough that the last cell moves less than half the slack,
// with the phase that holds the most cells; then the line through the
// cells on the best one against their places, fitted by least squares.
// (Fitted from a first pitch alone, a grid drifts off the cells of a long
// line before it is refined: a step of 11 half pixels taken for a pitch of
// 10.9 is a whole cell off after 55 cells.)
constexpr double kPitchLow = 0.8;
constexpr double kPitchHigh = 1.25;

bool near_pitch(double step, double pitch) { return step >= kPitchLow * pitch && step <= kPitchHigh * pitch; }

CellGrid comb_fit(const std::vector<Cell>& cells, double step) {
  const double lo = kPitchLow * step, hi = kPitchHigh * step;
  if (cells.size() < 2 || !(lo > 0)) return {};
  const auto [first, last] = std::minmax_element(
      cells.begin(), cells.end(), [](const Cell& a, const Cell& b) { return a.middle < b.middle; });
  const double span = double(last->middle - first->middle) / lo + 1;
  CellGrid best;
  size_t most = 0;
  std::vector<double> phases(cells.size());
  for (double pitch = lo; pitch <= hi; pitch += grid_slack(pitch) / (2 * span)) {
    const double slack = grid_slack(pitch);
    for (size_t i = 0; i < cells.size(); ++i) {
      const double at = cell_place(cells[i], 0, pitch);
      phases[i] = (at - std::floor(at)) * pitch;
    }
    std::sort(phases.begin(), phases.end());
    // The window of twice the slack round the circle of phases that holds
    // the most.
    const size_t n = phases.size();
    const auto phase = [&](size_t k) { return k < n ? phases[k] : phases[k - n] + pitch; };
    for (size_t i = 0, j = 0; i < n; ++i) {
      j = std::max(j, i);
      while (j + 1 < i + n && phase(j + 1) - phases[i] <= 2 * slack) ++j;
      if (j - i + 1 > most) {
        most = j - i + 1;
        best = CellGrid{pitch, (phases[i] + phase(j)) / 2};
      }
    }
  }
  for (int round = 0; round < 2 && best.pitch > 0; ++round) {
    double n = 0, sk = 0, sm = 0, skk = 0, skm = 0;
    for (const Cell& c : cells) {
      if (off_grid(c, best) > grid_slack(best.pitch)) continue;
      // The cell's place in cells from the origin, as the middle of its
      // glyphs: a whole number of cells, or a half for an even count.
      const double at = cell_place(c, best.origin, best.pitch);
      const double k = std::round(at) + (c.middle - best.origin) / best.pitch - at;
      n += 1;
      sk += k;
      sm += c.middle;
      skk += k * k;
      skm += k * c.middle;
    }
    const double spread = n * skk - sk * sk;
    if (n < 2 || spread <= 0) break;
    const double pitch = (n * skm - sk * sm) / spread;
    if (!(pitch >= lo && pitch <= hi)) break;
    best = CellGrid{pitch, (sm - pitch * sk) / n};
  }
  return best;
}

// The grid a line's letters stand on, if any, of a pitch near `step` (by
// default the line's own single step).
CellGrid grid_of(const Line& line, double step = 0) {
  const std::vector<Cell> cells = line.all_cells();
  if (cells.size() <= size_t(kGridSteps)) return {};
  const CellGrid grid = comb_fit(cells, step > 0 ? step : single_step(cells));
  if (grid.pitch <= 0) return {};
  const size_t kept = cells_on(cells, grid, grid_slack(grid.pitch));
  if (kept <= size_t(kGridSteps) || double(kept) <= kGridShare * double(cells.size())) return {};
  return grid;
}

// Whether the cells of a line lie on `grid`: more than kGridShare of them
// within `slack` half pixels of its cells' middles; and a line long enough
// to show a grid of its own has no other pitch that holds more of its cells
// by more than one (a grid of a pitch near the page's holds most cells of a
// short line by chance; a line of a proportional font fits its own best).
bool on_grid(const Line& line, const CellGrid& grid, double slack = 0) {
  if (slack <= 0) slack = grid_slack(grid.pitch);
  const std::vector<Cell> cells = line.all_cells();
  const size_t held = cells_on(cells, grid, slack);
  if (double(held) <= kGridShare * double(cells.size())) return false;
  const CellGrid own = grid_of(line, grid.pitch);
  return own.pitch == 0 || std::abs(own.pitch - grid.pitch) <= kGridPitchMatch * grid.pitch ||
         cells_on(cells, own, grid_slack(own.pitch)) <= cells_on(cells, grid, grid_slack(grid.pitch)) + 1;
}

// The grid of a terminal's page: the grid that the cells of all its lines
// long enough to show one lie on (a terminal sets all its rows on one grid,
// from its left side), when at least kPageGridLines lines stand on it, more
// than kPageGridShare of those lines, and at least kAlignedRows of the lines
// on it start in one column (labels of a proportional font scattered over a
// window fit a grid of some pitch now and then, each at its own place, and
// their word spaces would be taken for blank cells). The rows of a terminal
// all stand on one grid, the short ones too ("$ ls -l", which show no pitch
// of their own); text in a proportional font shows a grid by chance, in a
// line here and there. A narrow glyph drawn off the middle of its cell (the bar of a
// t, the foot of an l) lies up to kPageGridSlack of a cell off the grid.
constexpr int kPageGridLines = 3;
constexpr int kAlignedRows = 2;
constexpr double kPageGridShare = 0.5;
constexpr double kPageGridSlack = 0.25;

CellGrid page_grid(const std::vector<Line>& lines, const std::vector<uint8_t>& patterns) {
  // The lines long enough to show a grid, and the step most of them show:
  // the grid is fitted to the cells of those whose steps are near it (the
  // lines of text of other sizes on the page have pitches of their own).
  std::vector<size_t> long_lines;
  std::vector<double> steps;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].cells.size() < size_t(kGridSteps) || patterns[i]) continue;
    long_lines.push_back(i);
    steps.push_back(single_step(lines[i].all_cells()));
  }
  if (long_lines.size() < size_t(kPageGridLines)) return {};
  const double step = median_of(steps);
  std::vector<Cell> cells;
  for (size_t k = 0; k < long_lines.size(); ++k) {
    if (!near_pitch(steps[k], step)) continue;
    const std::vector<Cell> own = lines[long_lines[k]].all_cells();
    cells.insert(cells.end(), own.begin(), own.end());
  }
  const CellGrid best = comb_fit(cells, step);
  if (best.pitch <= 0) return {};
  int agreeing = 0;
  std::map<long, int> starts;  // lines on the grid by the cell they start in
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    if (patterns[i] || !holds_glyphs(line) || !on_grid(line, best)) continue;
    ++starts[std::lround(cell_place(line.all_cells().front(), best.origin, best.pitch))];
    agreeing += line.cells.size() >= size_t(kGridSteps) && grid_of(line, best.pitch).pitch > 0 &&
                near_pitch(single_step(line.all_cells()), best.pitch);
  }
  int aligned = 0;
  for (const auto& [cell, count] : starts) aligned = std::max(aligned, count);
  return agreeing >= kPageGridLines && agreeing > kPageGridShare * double(long_lines.size()) &&
                 aligned >= kAlignedRows
             ? best
             : CellGrid{};
}

// Whether two lines of one row lie on the page's grid, the second at most
// kGridReach cells after the first.
bool on_one_grid(const Line& a, const Line& b, const CellGrid& page) {
  if (page.pitch <= 0) return false;
  const double slack = std::max(grid_slack(page.pitch), kPageGridSlack * page.pitch);
  const double cells = (b.all_cells().front().middle - a.cell_middle()) / page.pitch;
  return cells >= 0.5 && cells <= kGridReach + 0.5 && on_grid(a, page, slack) && on_grid(b, page, slack);
}

// Whether two lines of one row hold letters of one size, or the smaller
// is punctuation of the larger's row (a comma or a full stop too large for
// a mark, within the larger's height and a third of it below).
bool one_size(const Line& a, const Line& b) {
  const Line& taller = a.letter_height >= b.letter_height ? a : b;
  const Line& shorter = &taller == &a ? b : a;
  return taller.letter_height <= kGridHeightRatio * shorter.letter_height ||
         (shorter.box.top >= taller.box.top && shorter.box.bottom <= taller.box.bottom + taller.letter_height / 3);
}

void join_grid_rows(std::vector<Line>& lines, const std::vector<Component>& parts) {
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.box.left < b.box.left; });
  // A pattern (the dots of a halftone) stands on a grid too.
  std::vector<uint8_t> patterns(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) patterns[i] = pattern(lines[i], parts);
  const CellGrid page = page_grid(lines, patterns);
  if (page.pitch > 0) {
    const double slack = std::max(grid_slack(page.pitch), kPageGridSlack * page.pitch);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!patterns[i] && on_grid(lines[i], page, slack)) lines[i].grid = page;
    }
  }
  std::vector<uint8_t> gone(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    if (gone[i] || !holds_glyphs(lines[i])) continue;
    for (bool joined = true; joined;) {
      joined = false;
      Line& line = lines[i];
      // The nearest line after it on its row.
      size_t next = SIZE_MAX;
      for (size_t j = i + 1; j < lines.size(); ++j) {
        const Line& other = lines[j];
        if (gone[j] || other.box.left < line.ink_right) continue;
        if (next != SIZE_MAX && other.box.left >= lines[next].box.left) break;
        const int shared = overlap(line.box.top, line.box.bottom, other.box.top, other.box.bottom);
        if (2 * shared >= std::min(line.box.bottom - line.box.top, other.box.bottom - other.box.top)) next = j;
      }
      if (next == SIZE_MAX) break;
      Line& other = lines[next];
      if (!holds_glyphs(other) || !one_size(line, other) || !on_one_grid(line, other, page)) break;
      line.cells.push_back(line.last_cell());
      line.cells.insert(line.cells.end(), other.cells.begin(), other.cells.end());
      line.steps = other.steps;
      line.previous_middle = other.previous_middle;
      line.cell_left = other.cell_left;
      line.cell_right = other.cell_right;
      line.take_letters(other);
      gone[next] = 1;
      joined = true;
    }
  }
  drop_gone(lines, gone);
}

// A line may come apart where the line finder took a different way. Pale
// letters (the thin strokes of small serif text, lighter than kInk) leave no
// component, and the gap they leave splits a line in two ("I accept th" and
// "Terms"); a letter broken into pieces starts a line of its own with its
// first small piece, and the letter before it stays alone ("B" and "aker"),
// or, that piece standing a word space on (the bowl of the "a" of "and"),
// the words before and after it stay apart. Two lines of one row are one
// line when they stand closer than kCloseShare of their letters' height,
// or, their letters being of one size (neither kIconHeightRatio times the
// other's height), no further apart than letters join across (see
// join_gap, for the lower of the two): an icon held apart from its label by
// a word space is taller than the label's letters. They are
// also one line when their gap holds faint ink in at least kFaintShare of
// its columns with no blank stretch wider than a gap their letters join
// across; the gap may be up to kFaintReach letter heights. (An icon stands
// further from its label, and its smoothed edges are faint ink at the ends
// of the gap only.)
// A letter may also break into a large piece and a small one (the bowl of a
// serif "a" or an arm of a "v" joined to the rest by a pale hairline): the
// small piece is too short beside the line's capitals to join it, starts a
// line of its own, and the letters after it join that nearer line. Such a
// line starts where that line's ink ends or before: it is part of that
// line, and whatever its height when it lies within that line's height and
// starts within the box of its letters.
constexpr uint8_t kFaintInk = 224;
constexpr double kFaintReach = 3;
constexpr double kFaintShare = 1.0 / 3;
constexpr double kCloseShare = 0.5;

struct GapInk {
  int faint = 0;   // columns with faint ink
  int widest = 0;  // the widest run of columns without
};

// The columns from x0 to x1 between rows y0 and y1.
GapInk gap_ink(const GreyImage& page, int x0, int x1, int y0, int y1) {
  GapInk gap;
  int run = 0;
  for (int x = std::max(0, x0); x < std::min(int(page.width), x1); ++x) {
    bool faint = false;
    for (int y = std::max(0, y0); y < std::min(int(page.height), y1) && !faint; ++y) {
      faint = *page.at(uint32_t(x), uint32_t(y)) < kFaintInk;
    }
    gap.faint += faint;
    run = faint ? 0 : run + 1;
    gap.widest = std::max(gap.widest, run);
  }
  return gap;
}

// Whether `next`, which starts before `line`'s ink ends, is a part of it
// (or `line` a part of `next`): the shorter lies within the taller's height.
bool piece_of(const Line& line, const Line& next) {
  const Line& taller = line.box.bottom - line.box.top >= next.box.bottom - next.box.top ? line : next;
  const Line& shorter = &taller == &line ? next : line;
  return shorter.box.top >= taller.box.top - 1 && shorter.box.bottom <= taller.box.bottom + 1;
}

void join_parted_lines(std::vector<Line>& lines, const GreyImage& page) {
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.box.left < b.box.left; });
  std::vector<uint8_t> gone(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    if (gone[i]) continue;
    for (bool joined = true; joined;) {
      joined = false;
      Line& line = lines[i];
      const int reach = int(kFaintReach * line.letter_height);
      size_t best = SIZE_MAX;
      int best_gap = 0;
      for (size_t j = i + 1; j < lines.size() && lines[j].box.left <= line.ink_right + reach; ++j) {
        const Line& next = lines[j];
        const int gap = next.box.left - line.ink_right;
        if (gone[j]) continue;
        if (next.box.left <= line.box.right) {
          if (!piece_of(line, next)) continue;
          best = j;
          best_gap = gap;
          break;
        }
        if (best != SIZE_MAX && gap >= best_gap) continue;
        if (2 * overlap(line.box.top, line.box.bottom, next.box.top, next.box.bottom) <
                std::min(line.letter_height, next.letter_height) ||
            next.letter_height > kMaxHeightRatio * line.letter_height ||
            line.letter_height > kMaxHeightRatio * next.letter_height) {
          continue;
        }
        best = j;
        best_gap = gap;
      }
      if (best == SIZE_MAX) break;
      const Line& next = lines[best];
      const int top = std::max(line.box.top, next.box.top), bottom = std::min(line.box.bottom, next.box.bottom);
      const int lower = std::min(line.letter_height, next.letter_height);
      const GapInk gap = gap_ink(page, line.ink_right, next.box.left, top, bottom);
      const bool one_size = std::max(line.letter_height, next.letter_height) < kIconHeightRatio * lower;
      const double close_gap = one_size ? join_gap(lower) : kCloseShare * lower;
      const bool close = best_gap <= 0 || (best_gap <= close_gap && !icon_before(line, next.letter_height, best_gap));
      if (!close && (gap.faint < kFaintShare * best_gap || gap.widest > join_gap(lower))) break;
      if (line.all_solid(next.letter_height) != next.all_solid(line.letter_height) &&
          held_apart(true, true, (line.all_solid(next.letter_height) ? next : line).letter_height, best_gap)) {
        break;
      }
      line.take_letters(next);
      gone[best] = 1;
      joined = true;
    }
  }
  drop_gone(lines, gone);
}

// Whether a line is text: ink that glyphs explain, which the recogniser
// is given to read (it reads any ink as some letter). A line of solid
// blocks, shapes, drawn dots and slanted strokes alone is none (a coloured
// square, a status light, a disc, a cursor, the dots of a halftone), nor is
// a single piece of ink among such shapes (the hands of a clock among its
// ticks, the tip of a triangle on a line drawn through it): a glyph of text
// stands beside other glyphs. A lone piece is one glyph only when shaped
// as one: at least kMinLoneHeight pixels high (a smaller one is a tick or a
// sliver), no sliver the picture's side cut, at least kLoneTallness times
// as high as wide (a digit, a capital, a letter with an ascender; a ring, a
// cross, a box or a disc drawn is as wide as high, give or take a pixel),
// drawn with strokes no wider than kLoneStroke of its height, and with at
// most kMaxLoneHoles holes (an 8, a B; three cells of a table icon are none).
// A lone piece more than kMaxLoneHeight pixels high is a drawing: text that
// large stands in words, and an up arrow, block or thin, reads as a sure t.
// Shaped so, it may still be a drawing (a tick, a figure of an icon): it
// stays a line to read, which is text only when the recogniser reads it
// surely (see TextLine).
constexpr int kMinLoneHeight = 6;
constexpr int kMaxLoneHeight = 24;
constexpr size_t kMaxLoneHoles = 2;
constexpr double kLoneTallness = 1.1;
constexpr double kLoneStroke = 0.45;
// A lone piece at the picture's left or right side, more than kSliverShare
// times as high as wide, is a sliver of ink the side cut (the edge of a
// glyph or of a frame).
constexpr int kSliverShare = 3;

bool glyphs_explain(const Line& line, const std::vector<Component>& parts, const std::vector<uint32_t>& label,
                    uint32_t label_width) {
  const int shapes = line.no_glyphs();
  const int glyphs = line.letters - shapes;
  if (glyphs == 0 || (glyphs == 1 && shapes > 0) || pattern(line, parts)) return false;
  if (line.letters > 1) return true;
  const Component& piece = parts[line.parts.front()];
  const int width = int(piece.width()), height = int(piece.height());
  const bool sliver = (piece.left == 0 || piece.right == label_width) && kSliverShare * width < height;
  if (height < kMinLoneHeight || height > kMaxLoneHeight || kLoneTallness * width > height || sliver ||
      widest_part(label, label_width, piece, line.parts.front()) > kLoneStroke * height) {
    return false;
  }
  std::vector<uint32_t> hole_label;
  return label_components(enclosed_by(label, label_width, piece, line.parts.front()), piece.width(), piece.height(),
                          false, &hole_label)
             .size() <= kMaxLoneHoles;
}

}  // namespace

TextLayout find_text_lines(const GreyImage& page) {
  const uint32_t w = page.width, h = page.height;
  std::vector<uint8_t> ink(page.pixels.size());
  for (size_t i = 0; i < ink.size(); ++i) ink[i] = page.pixels[i] < kInk;
  std::vector<uint32_t> label;
  const std::vector<Component> parts = label_components(ink, w, h, true, &label);

  std::vector<TextBox> letters, marks;
  std::vector<LetterKind> kind;  // per letter
  std::vector<uint32_t> letter_part;  // per letter: its piece of ink
  for (uint32_t id = 0; id < parts.size(); ++id) {
    const Component& c = parts[id];
    // Ink across the whole picture from side to side, and up or down to a
    // side, is the ground round what the picture shows (the page's corners
    // round a badge that fills a small picture), no letter.
    if (c.height() > kMaxLetterHeight || (c.left == 0 && c.right == w && (c.top == 0 || c.bottom == h))) continue;
    if (c.height() < kMinLetterHeight || c.pixels < kMinLetterPixels) {
      marks.push_back(box_of(c));
      continue;
    }
    letters.push_back(box_of(c));
    letter_part.push_back(id);
    const double size = std::sqrt(double(c.width()) * double(c.height()));
    const bool block = c.pixels >= kBlockFill * double(c.width()) * double(c.height());
    const uint32_t short_side = std::min(c.width(), c.height()), long_side = std::max(c.width(), c.height());
    const bool solid_shape = short_side >= kMinBlockSide &&
                             (block || (long_side >= kMinShapeSide && short_side >= kShapeWidth * long_side &&
                                        widest_part(label, w, c, id) >= kShapeWidth * size));
    const AreaSpread spread = area_spread(label, w, c, id);
    const bool stroke = spread.lean >= kStrokeLean && spread.thickness <= kStrokeThickness &&
                        spread.length >= kStrokeLength * spread.thickness;
    const bool stem = block && kStemShare * c.width() < c.height();
    if (stippled(label, w, c, id)) {
      kind.push_back(LetterKind::Solid);
    } else if (solid_shape && !stem) {
      kind.push_back(LetterKind::Solid);
    } else if (solid_shape || stroke) {
      kind.push_back(LetterKind::Shape);
    } else {
      kind.push_back(dot_shaped(label, w, c, id) ? LetterKind::Dot : LetterKind::Glyph);
    }
  }
  TextLayout layout;
  const Grid grid(letters, int(w), int(h));
  layout.turned = turned_regions(letters, grid);

  std::vector<size_t> by_left(letters.size());
  std::iota(by_left.begin(), by_left.end(), size_t{0});
  std::stable_sort(by_left.begin(), by_left.end(),
                   [&](size_t a, size_t b) { return letters[a].left < letters[b].left; });
  std::vector<TextBox> marks_by_left = marks;
  std::sort(marks_by_left.begin(), marks_by_left.end(),
            [](const TextBox& a, const TextBox& b) { return a.left < b.left; });
  std::vector<Line> lines;
  std::vector<size_t> open;  // the lines that letters further right may still join
  size_t next_mark = 0;
  for (const size_t index_by_left : by_left) {
    const TextBox& letter = letters[index_by_left];
    if (inside_any(letter, layout.turned)) continue;
    // The marks before this letter carry the line they stand on: of the
    // lines they may carry, the one whose ink ends nearest before them (the
    // dot of the i of "Disk" carries "Di", not the icon before it).
    for (; next_mark < marks_by_left.size() && marks_by_left[next_mark].left < letter.left; ++next_mark) {
      const TextBox& mark = marks_by_left[next_mark];
      size_t carried = SIZE_MAX;
      for (size_t index : open) {
        if (carries_line(lines[index], mark) &&
            (carried == SIZE_MAX || lines[index].ink_right > lines[carried].ink_right)) {
          carried = index;
        }
      }
      if (carried != SIZE_MAX) lines[carried].carry(mark);
    }
    size_t best = SIZE_MAX;
    int best_gap = 0, best_overlap = 0;
    for (size_t k = 0; k < open.size();) {
      const size_t index = open[k];
      const Line& line = lines[index];
      const int gap = letter.left - line.ink_right;
      // Letters come from left to right: none later joins a line this far
      // behind, not even one as tall as a letter of the line may be.
      if (gap > join_gap(int(kMaxHeightRatio * line.letter_height)) && !line.one_cell_on(letter)) {
        open[k] = open.back();
        open.pop_back();
        continue;
      }
      ++k;
      if (!line.reaches(letter, gap) || !fits_line(line, letter, kind[index_by_left], gap)) continue;
      const int shared = overlap(line.box.top, line.box.bottom, letter.top, letter.bottom);
      if (best == SIZE_MAX || gap < best_gap || (gap == best_gap && shared > best_overlap)) {
        best = index;
        best_gap = gap;
        best_overlap = shared;
      }
    }
    if (best != SIZE_MAX) {
      lines[best].add(letter, kind[index_by_left], letter_part[index_by_left]);
    } else {
      Line fresh(letter, kind[index_by_left], letter_part[index_by_left]);
      fresh.mark_of = line_marked_by(letter, lines, open);
      open.push_back(lines.size());
      lines.push_back(fresh);
    }
  }
  join_lone_marks(lines);
  join_grid_rows(lines, parts);
  join_parted_lines(lines, page);
  std::erase_if(lines, [&](const Line& line) { return !glyphs_explain(line, parts, label, w); });

  // Marks join the line they lie on or just above or below (the dots of i
  // and j sit above the letters' tops). The lines are looked up by the
  // boxes that their marks may reach.
  std::vector<TextBox> reach;
  for (const Line& line : lines) {
    const int lh = line.letter_height, right = std::max(line.box.right, line.ink_right);
    reach.push_back(TextBox{line.box.left - join_gap(lh), line.box.top - lh * 6 / 10, right + join_gap(lh) + 1,
                            line.box.bottom + lh * 4 / 10 + 1});
  }
  const std::vector<Line> found = lines;
  const Grid line_grid(reach, int(w), int(h));
  for (const TextBox& mark : marks) {
    size_t best = SIZE_MAX;
    int best_distance = 0;
    const int cx = (mark.left + mark.right) / 2, cy = (mark.top + mark.bottom) / 2;
    line_grid.near(TextBox{cx, cy, cx + 1, cy + 1}, [&](uint32_t k) {
      if (!in_mark_reach(found[k], cx, cy)) return;
      const int distance = distance_to(found[k].box, cx, cy);
      if (best == SIZE_MAX || distance < best_distance || (distance == best_distance && k < best)) {
        best = k;
        best_distance = distance;
      }
    });
    if (best != SIZE_MAX) extend(lines[best].box, mark);
  }

  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
    return std::pair(a.box.top, a.box.left) < std::pair(b.box.top, b.box.left);
  });
  for (const Line& line : lines) layout.lines.push_back(TextLine{line.box, line.letters, line.grid.pitch / 2, line.grid.origin / 2});
  return layout;
}

}  // namespace ostrel
