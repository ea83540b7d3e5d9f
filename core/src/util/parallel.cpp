#include "util/parallel.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace ostrel {

unsigned parallel_width() {
  static const unsigned width = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  return width;
}

void parallel_for(size_t count, const std::function<void(size_t)>& work, unsigned width) {
  if (count == 0) return;
  const size_t threads = std::min<size_t>(count, std::max(width, 1u));
  std::atomic<size_t> next{0};
  auto drain = [&] {
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) work(i);
  };
  std::vector<std::jthread> helpers;
  helpers.reserve(threads - 1);
  for (size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(drain);
    } catch (const std::system_error&) {
      break;
    }
  }
  drain();
}

}  // namespace ostrel
