#pragma once
// Where a macro's stored files live: one flat folder of the application.

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace ostrel {

// The app's files folder joined with the name after every "/" and "\" in it
// became "_", so a name is one entry of the folder. Nothing else is changed:
// the empty name and "." give the folder itself, ".." the data folder. A name
// holding a NUL is refused with a text beginning with `label`: the system
// would end the name there and reach another file.
Result<std::filesystem::path> stored_file_path(std::string_view name, std::string_view label);

}  // namespace ostrel
