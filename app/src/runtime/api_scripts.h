#pragma once
// The macro API prelude and its add-on as built into the program.

#include <span>
#include <string_view>

#include "config/embedded_file.h"

namespace ostrel {

// "osr-api.js", then "osr-api-addon.js".
std::span<const EmbeddedFile> osr_api_files();

std::string_view osr_api_prelude();
std::string_view osr_api_addon();

}  // namespace ostrel
