#include "backend/input_backend.h"

#include "backend/desktop_backend.h"
#include "platform/x11/xtest_input.h"

namespace ostrel {

Status run_input_actions(const InputActions& actions, std::stop_token stop) {
  if (actions.empty()) return {};
  return desktop_backend()->run_input(actions, std::move(stop));
}

void release_input_past_exit(const std::filesystem::path& linger, std::chrono::milliseconds limit) {
  release_x11_input_past_exit(linger, limit);
}

}  // namespace ostrel
