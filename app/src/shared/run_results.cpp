/*
 * Hands out run serial numbers from an atomic counter and keeps the outcomes of the latest
 * finished runs in a bounded queue that can be searched by serial. Remembering an outcome also
 * wakes the log followers.
 */
#include "shared/run_results.h"

#include "shared/shared_state.h"

namespace ostrel {

// fetch_add returns the previous value, so on a fresh counter the first call gives 1, and 0 keeps
// meaning "no run yet".
uint64_t next_run_serial(SharedState& state) { return state.run_serial.fetch_add(1) + 1; }

void store_run_outcome(SharedState& state, uint64_t serial, RunOutcome outcome) {
  state.run.lock()->outcome = outcome;
  remember_finished_run(state, serial, std::move(outcome));
}

void remember_finished_run(SharedState& state, uint64_t serial, RunOutcome outcome) {
  {
    auto finished = state.finished_runs.lock();
    finished->push_back(FinishedRun{serial, std::move(outcome)});
    while (finished->size() > kFinishedRunsKept) finished->pop_front();
  }
  // The extension connection that owes this run's "run_done" sends it now.
  wake_log_followers(state);
}

std::optional<RunOutcome> finished_run_outcome(SharedState& state, uint64_t serial) {
  auto finished = state.finished_runs.lock();
  // Searches from the newest entry, so a serial recorded twice answers its latest outcome.
  for (auto it = finished->rbegin(); it != finished->rend(); ++it) {
    if (it->serial == serial) return it->outcome;
  }
  return std::nullopt;
}

}  // namespace ostrel
