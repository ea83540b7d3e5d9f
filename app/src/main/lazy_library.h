#pragma once
// Shared libraries that the native host links against but loads only on the
// first call into them: the OCR engine, the D-Bus and PipeWire clients and
// their dependencies are not needed to answer most requests, and loading them
// costs more than the rest of a fresh host's start. The build generates one
// LazyLibrary per library, with a stand-in for each function the program
// calls (cmake/lazy_libraries.py).

#include <cstddef>
#include <mutex>

namespace ostrel {

// A vtable that the program refers to, copied from the library when it loads.
struct LazyCopy {
  const char* name;
  void* place;
  size_t size;
};

struct LazyLibrary {
  const char* soname;
  const char* const* names;  // the functions, one slot each
  size_t count;
  void** slots;  // the stand-ins jump through these
  const LazyCopy* copies;
  size_t copy_count;
  std::once_flag loaded;
};

}  // namespace ostrel

// Loads the library and fills its slots, once; the stand-ins call it on the
// first call of any of its functions, from any thread. A library that cannot
// be loaded (or lacks a function) ends the process with a message: the
// program cannot go on without the function it was about to call.
extern "C" void ostrel_lazy_load(ostrel::LazyLibrary* library) noexcept;
