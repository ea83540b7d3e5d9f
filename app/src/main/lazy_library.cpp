#include "main/lazy_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void fail(const ostrel::LazyLibrary& library, const char* what) {
  const char* reason = ::dlerror();
  std::string text = "cannot load " + std::string(library.soname) + ": " + what;
  if (reason != nullptr) text += std::string(" (") + reason + ")";
  text += "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  std::abort();
}

}  // namespace

extern "C" void ostrel_lazy_load(ostrel::LazyLibrary* library) noexcept {
  std::call_once(library->loaded, [library] {
    // Global, as the dynamic linker would have loaded it at start: code that
    // looks a symbol up in the global scope finds it there.
    void* handle = ::dlopen(library->soname, RTLD_LAZY | RTLD_GLOBAL);
    if (handle == nullptr) fail(*library, "the library is missing");
    for (size_t i = 0; i < library->copy_count; ++i) {
      const ostrel::LazyCopy& copy = library->copies[i];
      const void* from = ::dlsym(handle, copy.name);
      if (from == nullptr) fail(*library, copy.name);
      std::memcpy(copy.place, from, copy.size);
    }
    // Every copy is in place before a stand-in can skip the loading.
    for (size_t i = 0; i < library->count; ++i) {
      void* function = ::dlsym(handle, library->names[i]);
      if (function == nullptr) fail(*library, library->names[i]);
      __atomic_store_n(&library->slots[i], function, __ATOMIC_RELEASE);
    }
  });
}
