#include "engine/macro_run.h"

namespace ostrel {

bool start_macro_run(const std::shared_ptr<SharedState>&, RunRequest) {
  // Not built yet: no run starts.
  return false;
}

}  // namespace ostrel
