/*
 * Implements WaitStatus, which owns the status line for one host wait. The constructor shows zero
 * elapsed, each progress call rewrites the line, and the destructor clears it.
 */
#include "runtime/wait_status.h"

#include "shared/shared_state.h"

namespace ostrel {

WaitStatus::WaitStatus(SharedState& state, std::string label, uint64_t total_ms, uint64_t note_after_ms)
    : state_(state),
      label_(std::move(label)),
      total_ms_(total_ms),
      total_s_(total_ms / 1000 + (total_ms % 1000 != 0 ? 1 : 0)),
      note_after_ms_(note_after_ms) {
  progress(0);
}

WaitStatus::~WaitStatus() { set_status_line(state_, ""); }

void WaitStatus::progress(uint64_t elapsed_ms) {
  if (total_ms_ == 0) return;
  set_status_line(state_, "waiting " + std::to_string(elapsed_ms / 1000) + "/" + std::to_string(total_s_) + " s for " +
                              label_);
  // The note is logged at most once, and never when the note time is at or past the total: with
  // total 1000 and note 1200, no note appears.
  if (noted_ || elapsed_ms < note_after_ms_ || note_after_ms_ >= total_ms_) return;
  append_log(state_, "status", "waiting for " + label_ + " (up to " + std::to_string(total_s_) + " s)");
  noted_ = true;
}

WaitProgress WaitStatus::reporter() {
  return [this](uint64_t elapsed_ms) { progress(elapsed_ms); };
}

}  // namespace ostrel
