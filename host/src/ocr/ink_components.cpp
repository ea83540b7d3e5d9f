/*
 * Finds the connected areas of a pixel mask and measures the shape of one area. label_components
 * gathers each row's runs of set pixels and joins the runs of neighbouring rows in a union-find
 * forest through find_root. It then numbers the sets into Component boxes and, on request, a
 * per-pixel label image. area_spread, widest_part, hull_fill, enclosed_by and has_hole read that
 * label image within one component's box and count only the pixels carrying its id. drawn_line
 * judges a spread from area_spread.
 */
#include "ocr/ink_components.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace ostrel {
namespace {

// A stretch of set pixels in row y. Runs are stored row by row, left to right, and the joining
// pass relies on that order.
struct Run {
  uint32_t y = 0;
  uint32_t begin = 0;
  uint32_t end = 0;  // one past
};

}  // namespace

uint32_t find_root(std::vector<uint32_t>& parent, uint32_t i) {
  while (parent[i] != i) {
    // Each step points i at its grandparent, halving the path so later lookups are shorter.
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

std::vector<Component> label_components(const std::vector<uint8_t>& mask, uint32_t width, uint32_t height,
                                        bool diagonal, std::vector<uint32_t>* labels) {
  std::vector<Run> runs;
  // row_start[y] is the index of row y's first run; the extra entry at height closes the last
  // row's range.
  std::vector<size_t> row_start(size_t{height} + 1, 0);
  for (uint32_t y = 0; y < height; ++y) {
    row_start[y] = runs.size();
    const uint8_t* row = &mask[size_t{y} * width];
    for (uint32_t x = 0; x < width;) {
      if (!row[x]) {
        ++x;
        continue;
      }
      const uint32_t begin = x;
      while (x < width && row[x]) ++x;
      runs.push_back(Run{y, begin, x});
    }
  }
  row_start[height] = runs.size();

  std::vector<uint32_t> parent(runs.size());
  std::iota(parent.begin(), parent.end(), 0u);
  // With the diagonal reach, a run above touches when it only meets a corner. Above [0, 3) and
  // this run [3, 5) join only when diagonal is set, because 3 + 0 <= 3 skips the run above
  // otherwise.
  const uint32_t reach = diagonal ? 1 : 0;
  for (uint32_t y = 1; y < height; ++y) {
    size_t above = row_start[y - 1];
    const size_t above_end = row_start[y];
    for (size_t r = row_start[y]; r < row_start[y + 1]; ++r) {
      // Runs of the row above that touch this one: they overlap once widened
      // by the diagonal reach.
      while (above < above_end && runs[above].end + reach <= runs[r].begin) ++above;
      for (size_t a = above; a < above_end && runs[a].begin < runs[r].end + reach; ++a) {
        const uint32_t ra = find_root(parent, uint32_t(a)), rr = find_root(parent, uint32_t(r));
        // The larger root is hung under the smaller, so every set's root is its earliest run,
        // which lies in the set's topmost row.
        if (ra != rr) parent[std::max(ra, rr)] = std::min(ra, rr);
      }
    }
  }

  std::vector<uint32_t> id(runs.size());
  std::vector<Component> components;
  for (size_t r = 0; r < runs.size(); ++r) {
    const uint32_t root = find_root(parent, uint32_t(r));
    if (root == r) {
      id[r] = uint32_t(components.size());
      // A new component starts from its root run, whose row is the component's top. Later runs
      // only widen left, right and bottom, and the ids follow the order of each area's first run.
      components.push_back(Component{runs[r].begin, runs[r].y, runs[r].end, runs[r].y + 1, 0});
    } else {
      id[r] = id[root];  // roots come first: every run joins a run before it
    }
    Component& c = components[id[r]];
    c.left = std::min(c.left, runs[r].begin);
    c.right = std::max(c.right, runs[r].end);
    c.bottom = std::max(c.bottom, runs[r].y + 1);
    c.pixels += runs[r].end - runs[r].begin;
  }
  if (labels != nullptr) {
    // The label image takes the mask's width x height; pixels in no run keep kNoComponent.
    labels->assign(size_t{width} * height, kNoComponent);
    for (size_t r = 0; r < runs.size(); ++r) {
      std::fill(labels->begin() + size_t{runs[r].y} * width + runs[r].begin,
                labels->begin() + size_t{runs[r].y} * width + runs[r].end, id[r]);
    }
  }
  return components;
}

AreaSpread area_spread(const std::vector<uint32_t>& labels, uint32_t width, const Component& area, uint32_t id) {
  double n = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  for (uint32_t y = area.top; y < area.bottom; ++y) {
    for (uint32_t x = area.left; x < area.right; ++x) {
      if (labels[size_t{y} * width + x] != id) continue;
      // Coordinates are taken from the box's corner, and only pixels labelled id inside the box
      // are counted.
      const double dx = double(x - area.left), dy = double(y - area.top);
      n += 1;
      sx += dx;
      sy += dy;
      sxx += dx * dx;
      syy += dy * dy;
      sxy += dx * dy;
    }
  }
  // An id with no pixel in the box answers all zeros.
  if (n == 0) return {};
  const double mx = sx / n, my = sy / n;
  const double vxx = sxx / n - mx * mx, vyy = syy / n - my * my, vxy = sxy / n - mx * my;
  // The eigenvalues of the covariance; a bar of length L spreads L^2 / 12
  // along itself, and a pixel 1 / 12 on its own.
  const double mid = (vxx + vyy) / 2, half = std::sqrt((vxx - vyy) * (vxx - vyy) / 4 + vxy * vxy);
  AreaSpread spread;
  // A row of 5 pixels has x variance 2, so its length is sqrt(12 * 2 + 1) = 5 and its thickness is
  // sqrt(0 + 1) = 1; a lone pixel measures 1 by 1. The max with 0 keeps rounding from making the
  // root's argument negative.
  spread.length = std::sqrt(12 * (mid + half) + 1);
  spread.thickness = std::sqrt(std::max(0.0, 12 * (mid - half)) + 1);
  // The main axis (vxy, major - vxx) or, for an upright or lying area, its own.
  const double major = mid + half;
  const double ax = std::abs(vxy) > 1e-9 ? vxy : (vxx >= vyy ? 1.0 : 0.0);
  const double ay = std::abs(vxy) > 1e-9 ? major - vxx : (vxx >= vyy ? 0.0 : 1.0);
  // The absolute values fold slants either way into 0 to pi / 2. A round area with equal variances
  // and no covariance counts as lying.
  spread.lean = std::atan2(std::abs(ax), std::abs(ay));
  return spread;
}

bool drawn_line(const AreaSpread& spread) {
  constexpr double kMaxThickness = 4;
  constexpr double kMinLength = 40;
  return spread.thickness <= kMaxThickness && spread.length >= kMinLength;
}

double widest_part(const std::vector<uint32_t>& labels, uint32_t width, const Component& area, uint32_t id) {
  // Chamfer distances (3 a step across, 4 diagonally) to the nearest pixel
  // outside the area, in a box one pixel larger all round.
  const uint32_t w = area.width() + 2, h = area.height() + 2;
  // kFar marks area pixels not yet reached and leaves room to add 4 without overflow. The ring of
  // zeros round the box gives every area pixel an outside pixel within reach.
  constexpr uint32_t kFar = UINT32_MAX / 2;
  std::vector<uint32_t> d(size_t{w} * h, 0);
  for (uint32_t y = 1; y + 1 < h; ++y) {
    for (uint32_t x = 1; x + 1 < w; ++x) {
      if (labels[size_t{area.top + y - 1} * width + area.left + x - 1] == id) d[size_t{y} * w + x] = kFar;
    }
  }
  // The first pass carries distances from the left and above, the second from the right and below.
  // Only after both passes does each pixel hold its chamfer distance, so the maximum is taken in
  // the second pass.
  for (uint32_t y = 1; y + 1 < h; ++y) {
    for (uint32_t x = 1; x + 1 < w; ++x) {
      uint32_t& v = d[size_t{y} * w + x];
      if (v == 0) continue;
      v = std::min({v, d[size_t{y} * w + x - 1] + 3, d[size_t{y - 1} * w + x] + 3, d[size_t{y - 1} * w + x - 1] + 4,
                    d[size_t{y - 1} * w + x + 1] + 4});
    }
  }
  uint32_t widest = 0;
  for (uint32_t y = h - 1; y-- > 1;) {
    for (uint32_t x = w - 1; x-- > 1;) {
      uint32_t& v = d[size_t{y} * w + x];
      if (v == 0) continue;
      v = std::min({v, d[size_t{y} * w + x + 1] + 3, d[size_t{y + 1} * w + x] + 3, d[size_t{y + 1} * w + x + 1] + 4,
                    d[size_t{y + 1} * w + x - 1] + 4});
      widest = std::max(widest, v);
    }
  }
  // Dividing by 3 turns steps into pixels. A lone pixel, 3 from its outside neighbours, gives 2;
  // the centre of a 3 x 3 block, 6 from the ring, gives 4.
  return 2.0 * widest / 3.0;
}

double hull_fill(const std::vector<uint32_t>& labels, uint32_t width, const Component& area, uint32_t id) {
  // The corners of each row's run from its first pixel to its last; the
  // hull of those is the hull of the pixels' squares.
  struct Point {
    int64_t x, y;
  };
  std::vector<Point> points;
  for (uint32_t y = area.top; y < area.bottom; ++y) {
    // first starts at area.right and last at 0, so first > last marks a row with no pixel of the
    // area.
    uint32_t first = area.right, last = 0;
    for (uint32_t x = area.left; x < area.right; ++x) {
      if (labels[size_t{y} * width + x] != id) continue;
      first = std::min(first, x);
      last = x;
    }
    if (first > last) continue;
    // Taking only each row's ends fills the gaps inside the row, which does not change the hull.
    for (int64_t dy : {0, 1}) {
      points.push_back(Point{int64_t{first}, int64_t{y} + dy});
      points.push_back(Point{int64_t{last} + 1, int64_t{y} + dy});
    }
  }
  // Any row with a pixel gives four points, so fewer than three means the id has no pixel in the
  // box.
  if (points.size() < 3 || area.pixels == 0) return 0;
  std::sort(points.begin(), points.end(), [](const Point& a, const Point& b) {
    return a.x != b.x ? a.x < b.x : a.y < b.y;
  });
  const auto turn = [](const Point& o, const Point& a, const Point& b) {
    return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
  };
  // Andrew's monotone chain: the lower side left to right, the upper back.
  std::vector<Point> hull;
  for (int pass = 0; pass < 2; ++pass) {
    const size_t start = hull.size();
    for (size_t k = 0; k < points.size(); ++k) {
      const Point& p = pass == 0 ? points[k] : points[points.size() - 1 - k];
      while (hull.size() >= start + 2 && turn(hull[hull.size() - 2], hull.back(), p) <= 0) hull.pop_back();
      hull.push_back(p);
    }
    // The last point of each pass is the first point of the other, so each pass drops it once.
    hull.pop_back();
  }
  int64_t twice_area = 0;
  for (size_t k = 0; k < hull.size(); ++k) {
    const Point& a = hull[k];
    const Point& b = hull[(k + 1) % hull.size()];
    twice_area += a.x * b.y - b.x * a.y;
  }
  // The shoelace sum gives twice the hull's area, so the answer is pixels over hull area; a solid
  // 4 x 2 block gives 8 / 8 = 1.
  return twice_area == 0 ? 0 : 2.0 * area.pixels / double(std::abs(twice_area));
}

std::vector<uint8_t> enclosed_by(const std::vector<uint32_t>& labels, uint32_t width, const Component& area,
                                 uint32_t id) {
  // Floods the box from its sides through the pixels not the area's; what
  // stays unreached is enclosed.
  const uint32_t w = area.width(), h = area.height();
  const auto own = [&](uint32_t i) { return labels[size_t{area.top + i / w} * width + area.left + i % w] == id; };
  std::vector<uint8_t> enclosed(size_t{w} * h, 1);
  std::vector<uint32_t> stack;
  const auto push = [&](uint32_t x, uint32_t y) {
    const uint32_t i = y * w + x;
    // A pixel already reached, or owned by the area, stops the flood. Pixels of other areas let it
    // through, so they count as enclosed when they lie inside a hole.
    if (!enclosed[i] || own(i)) return;
    enclosed[i] = 0;
    stack.push_back(i);
  };
  for (uint32_t x = 0; x < w; ++x) {
    push(x, 0);
    push(x, h - 1);
  }
  for (uint32_t y = 0; y < h; ++y) {
    push(0, y);
    push(w - 1, y);
  }
  // The flood steps only across and down, never diagonally, so a ring that label_components joined
  // at a corner still closes off its inside.
  while (!stack.empty()) {
    const uint32_t i = stack.back();
    stack.pop_back();
    const uint32_t x = i % w, y = i / w;
    if (x > 0) push(x - 1, y);
    if (x + 1 < w) push(x + 1, y);
    if (y > 0) push(x, y - 1);
    if (y + 1 < h) push(x, y + 1);
  }
  // The area's own pixels are never reached and start at 1, so they are cleared here.
  for (uint32_t i = 0; i < w * h; ++i) {
    if (own(i)) enclosed[i] = 0;
  }
  return enclosed;
}

bool has_hole(const std::vector<uint32_t>& labels, uint32_t width, const Component& area, uint32_t id) {
  const std::vector<uint8_t> enclosed = enclosed_by(labels, width, area, id);
  return std::find(enclosed.begin(), enclosed.end(), 1) != enclosed.end();
}

}  // namespace ostrel
