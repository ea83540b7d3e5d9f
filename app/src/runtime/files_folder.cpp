#include "runtime/files_folder.h"

#include <string>

#include "config/macro_folder.h"

namespace ostrel {

std::filesystem::path stored_file_path(std::string_view name) {
  std::string flat(name);
  for (char& c : flat) {
    if (c == '/' || c == '\\') c = '_';
  }
  return files_dir() / flat;
}

}  // namespace ostrel
