#include "desktop/spare_frame_pixels.h"

#include <sys/mman.h>

#include "common/huge_pages.h"

#include <cstdint>
#include <mutex>
#include <utility>

namespace ostrel {
namespace {

// Below this a buffer is cheap to make anew (the allocator keeps such
// blocks itself).
constexpr size_t kWorthKeeping = size_t{1} << 20;

struct Spare {
  std::mutex mutex;
  std::vector<uint8_t> pixels;
};

Spare& spare() {
  // Never destroyed: a frame may end on a thread that outlives main.
  static auto* const kept = new Spare();
  return *kept;
}

// Maps the pages of a new buffer in one call: writing them one fault at a
// time costs several times more. Kernels before 5.14 refuse the advice and
// the pages are faulted in as they are written.
void map_pages_now(const std::vector<uint8_t>& pixels, size_t size) {
#ifdef MADV_POPULATE_WRITE
  constexpr uintptr_t kPage = 4096;
  const auto begin = (reinterpret_cast<uintptr_t>(pixels.data()) + kPage - 1) & ~(kPage - 1);
  const auto end = (reinterpret_cast<uintptr_t>(pixels.data()) + size) & ~(kPage - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)pixels;
  (void)size;
#endif
}

}  // namespace

std::vector<uint8_t> take_spare_frame_pixels(size_t size) {
  std::vector<uint8_t> pixels;
  {
    Spare& s = spare();
    std::lock_guard lock(s.mutex);
    if (size >= kWorthKeeping && s.pixels.capacity() >= size) pixels = std::exchange(s.pixels, {});
  }
  if (pixels.capacity() < size && size >= kWorthKeeping) {
    pixels.reserve(size);
    prefer_huge_pages(pixels.data(), size);
    map_pages_now(pixels, size);
  }
  // Within the capacity nothing is allocated; only a tail past the old size is zeroed.
  pixels.resize(size);
  return pixels;
}

void keep_spare_frame_pixels(std::vector<uint8_t>&& pixels) {
  if (pixels.capacity() < kWorthKeeping) return;
  std::vector<uint8_t> smaller;
  Spare& s = spare();
  std::lock_guard lock(s.mutex);
  if (pixels.capacity() > s.pixels.capacity()) smaller = std::exchange(s.pixels, std::move(pixels));
}

}  // namespace ostrel
