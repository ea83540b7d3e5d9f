#include "ocr/ink_components.h"

#include <algorithm>
#include <numeric>

namespace ostrel {
namespace {

struct Run {
  uint32_t y = 0;
  uint32_t begin = 0;
  uint32_t end = 0;  // one past
};

}  // namespace

uint32_t find_root(std::vector<uint32_t>& parent, uint32_t i) {
  while (parent[i] != i) {
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

std::vector<Component> label_components(const std::vector<uint8_t>& mask, uint32_t width, uint32_t height,
                                        bool diagonal, std::vector<uint32_t>* labels) {
  std::vector<Run> runs;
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
    labels->assign(size_t{width} * height, kNoComponent);
    for (size_t r = 0; r < runs.size(); ++r) {
      std::fill(labels->begin() + size_t{runs[r].y} * width + runs[r].begin,
                labels->begin() + size_t{runs[r].y} * width + runs[r].end, id[r]);
    }
  }
  return components;
}

}  // namespace ostrel
