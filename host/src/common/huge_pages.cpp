#include "common/huge_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace ostrel {

void prefer_huge_pages(void* data, size_t size) {
  if (data == nullptr || size < kHugePagesFrom) return;
  // The advice marks the mapping; the kernel then fills every 2 MiB stretch
  // of it with one page. Big allocations are mappings of their own, which
  // begin on a 2 MiB boundary: advising from the page the room starts in
  // lets that first stretch be a huge page too.
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t start = reinterpret_cast<uintptr_t>(data) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size + page - 1) & ~(page - 1);
  // Only advice: where the kernel gives no huge pages, nothing changes.
  (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

std::string copy_big_text(std::string_view text) {
  if (text.size() < kHugePagesFrom) return std::string(text);
  std::string copy;
  copy.reserve(text.size());
  prefer_huge_pages(copy.data(), text.size());
  copy.assign(text);
  return copy;
}

}  // namespace ostrel
