/*
 * Serves the first embedded guide file's text.
 */
#include "links/mcp/authoring_guide.h"

namespace ostrel {

std::string_view mcp_authoring_guide() {
  std::string_view text = authoring_guide_files().front().text;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace ostrel
