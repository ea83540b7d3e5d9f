/*
 * Maps a macro's file name to one entry of the files folder, refusing names that hold NUL and
 * turning slashes into underscores.
 */
#include "runtime/files_folder.h"

#include <string>

#include "config/macro_folder.h"

namespace ostrel {

Result<std::filesystem::path> stored_file_path(std::string_view name, std::string_view label) {
  if (name.find('\0') != std::string_view::npos) {
    std::string shown;
    // Each NUL shows as \0 in the refusal text.
    for (char c : name) c == '\0' ? shown += "\\0" : shown += c;
    return Error::invalid(std::string(label) + ": a file name cannot contain a NUL character: '" + shown + "'");
  }
  std::string flat(name);
  for (char& c : flat) {
    if (c == '/' || c == '\\') c = '_';
  }
  return files_dir() / flat;
}

}  // namespace ostrel
