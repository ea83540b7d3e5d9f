#pragma once
// The token of the local links (the MCP bridge's hello, the extension's
// admission) as the links take it from the token file.

#include <string>

namespace ostrel {

struct SharedState;

// The token file's token (read_mcp_token_file). A file that gives none for a
// reason other than being absent is logged, with its path and why, once for
// as long as the same problem lasts.
std::string use_mcp_token(SharedState& state);

}  // namespace ostrel
