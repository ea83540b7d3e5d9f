#pragma once
// One spare frame buffer kept between captures. A fresh buffer the size of a
// display costs a page fault per 4 KiB the first time it is written, and the
// allocator hands large buffers back to the system when they are freed, so
// without it every capture would write its frame into fresh, zero-filled
// memory. A frame gives its pixels back here when it ends, and the next
// capture writes into them.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ostrel {

// A buffer of `size` bytes: the spare when it is large enough (its contents
// are whatever the last frame left there), a new zero-filled one otherwise.
// The caller writes every byte.
std::vector<uint8_t> take_spare_frame_pixels(size_t size);

// Keeps `pixels` as the spare when it holds more than the one kept, so the
// largest display's frame fits; small buffers are left to their owner.
void keep_spare_frame_pixels(std::vector<uint8_t>&& pixels);

}  // namespace ostrel
