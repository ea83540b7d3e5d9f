#include "backend/input_backend.h"

#include "backend/desktop_backend.h"

namespace ostrel {

Status run_input_actions(const InputActions& actions, std::stop_token stop) {
  if (actions.empty()) return {};
  return desktop_backend()->run_input(actions, std::move(stop));
}

}  // namespace ostrel
