#pragma once
// Room for big values in huge pages. Fresh memory costs a page fault on its
// first touch, one per 4 KiB page; in a virtual machine each fault can cost
// some 14 µs, so filling a fresh 16 MB buffer took 55 ms where the copy
// itself takes 1 ms. Room of several megabytes asks the kernel for 2 MiB
// pages instead (where it offers them on request), one fault each.

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel {

// Room this big or bigger asks for huge pages.
constexpr size_t kHugePagesFrom = size_t{4} << 20;

// Asks for huge pages for [data, data + size) when `size` is at least
// kHugePagesFrom. Call it before the room is first written; memory already
// touched keeps its pages.
void prefer_huge_pages(void* data, size_t size);

// A copy of `text`; when it is big, its room prefers huge pages.
std::string copy_big_text(std::string_view text);

}  // namespace ostrel
