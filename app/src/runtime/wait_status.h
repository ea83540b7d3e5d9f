#pragma once
// What a run shows while the host waits on the screen for it (an image, a
// colour, a text, an area holding still or changing): the status line with
// the elapsed and total seconds, and one log line once the wait goes on past
// its first stretch. The host's waits tell their progress between looks, and
// end within one interval of the run's stop (run_stop_token).

#include <cstdint>
#include <string>
#include <string_view>

#include "common/poll_until.h"

namespace ostrel {

struct SharedState;

// How long each kind of wait runs before the log says that it waits.
inline constexpr uint64_t kColorWaitNoteMs = 500;
inline constexpr uint64_t kImageWaitNoteMs = 800;
inline constexpr uint64_t kTextWaitNoteMs = 1200;
inline constexpr uint64_t kStillWaitNoteMs = 1500;

class WaitStatus {
 public:
  // A wait of `total_ms` for what `label` names ("image 'a.png'"): the status
  // line says "waiting 0/{total} s for {label}" from now on, unless the wait
  // has no time at all.
  WaitStatus(SharedState& state, std::string label, uint64_t total_ms, uint64_t note_after_ms);
  // The status line is empty again, however the wait ended.
  ~WaitStatus();
  WaitStatus(const WaitStatus&) = delete;
  WaitStatus& operator=(const WaitStatus&) = delete;

  // The wait has gone on for `elapsed_ms`: the status line shows the whole
  // seconds; the first time that is at least the note's time, the log says
  // "waiting for {label} (up to {total} s)".
  void progress(uint64_t elapsed_ms);

  // progress, for the host's waits.
  WaitProgress reporter();

 private:
  SharedState& state_;
  std::string label_;
  uint64_t total_ms_;
  uint64_t total_s_;
  uint64_t note_after_ms_;
  bool noted_ = false;
};

}  // namespace ostrel
