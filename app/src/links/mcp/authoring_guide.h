#pragma once
// The guide that the MCP tool "get_authoring_guide" gives AI clients that
// write desktop macros: app/assets/authoring-guide.txt, built into the program.

#include <span>
#include <string_view>

#include "config/embedded_file.h"

namespace ostrel {

// The embedded file (defined by the generated source).
std::span<const EmbeddedFile> authoring_guide_files();

// The guide's text: one line.
std::string_view mcp_authoring_guide();

}  // namespace ostrel
