#pragma once
// Starting a desktop macro run on its own "macro" thread.

#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "shared/state_types.h"

namespace ostrel {

struct SharedState;

struct RunRequest {
  std::string name;
  std::string source;
  Json args = Json::object();
  Json context = Json::object();
  std::optional<MacroCallInfo> call;
};

// Starts the run; false when a run is active or a visual chart blocks runs.
bool start_macro_run(const std::shared_ptr<SharedState>& state, RunRequest request);

}  // namespace ostrel
