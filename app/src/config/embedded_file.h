#pragma once
// Files built into the program from app/assets.

#include <span>
#include <string_view>

namespace ostrel {

struct EmbeddedFile {
  std::string_view name;
  std::string_view text;
};

// The demo macros, in the order in which they are installed.
std::span<const EmbeddedFile> demo_macro_files();

}  // namespace ostrel
