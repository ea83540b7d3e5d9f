#pragma once
// Which run is which: a serial number for every admitted run and the
// outcomes of the latest finished ones, for requesters that must report the
// outcome of their own run and not of whichever run ended last.

#include <cstdint>
#include <optional>

#include "shared/state_types.h"

namespace ostrel {

struct SharedState;

// How many finished runs are remembered.
inline constexpr size_t kFinishedRunsKept = 32;

// Draws the serial number of a run being admitted (the first is 1).
uint64_t next_run_serial(SharedState& state);

// Stores the outcome of run `serial` as the last outcome and remembers it
// under the serial. A run stores its outcome before it ends.
void store_run_outcome(SharedState& state, uint64_t serial, RunOutcome outcome);

// Remembers the outcome under the serial only (the caller stored it as the
// last outcome together with the rest of the run record).
void remember_finished_run(SharedState& state, uint64_t serial, RunOutcome outcome);

// The remembered outcome of run `serial`, if it has finished.
std::optional<RunOutcome> finished_run_outcome(SharedState& state, uint64_t serial);

}  // namespace ostrel
