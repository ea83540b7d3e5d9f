#include "shared/mcp_token.h"

#include "config/settings_load.h"
#include "shared/shared_state.h"

namespace ostrel {

std::string use_mcp_token(SharedState& state) {
  McpTokenFile file = read_mcp_token_file();
  const std::string problem = file.problem.empty() ? std::string() : file.path.string() + ": " + file.problem;
  // Held across the log line, so that two links meeting the same problem at
  // once log it once.
  auto logged = state.token_file_problem.lock();
  if (problem != *logged && !problem.empty()) {
    append_log(state, "warn", "token file " + problem + " — no token is used");
  }
  *logged = problem;
  return std::move(file.token);
}

}  // namespace ostrel
