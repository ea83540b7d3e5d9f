#pragma once
// The self-test's beacon strip: a bar that steps 4 pt to the right every
// frame, a fixed anchor in the same colour and a patch that flips colour on
// every Up-arrow frame, painted at the top of the window while the self-test
// measures. Each frame is recorded for the measurement.

#include <cstdint>

#include "common/wait_clock.h"
#include "shared/state_types.h"

namespace ostrel {

class FrameContext;

// The bar's offset from the strip's left edge for the next frame (points).
uint32_t beacon_position(const SelfTestState& self_test);

// Notes a frame's Up-arrow presses: however many, the patch flips once.
void note_arrow_up(SelfTestState& self_test, int presses, MonotonicTime now);

// Records a painted frame: its position, the pixels per point and the time;
// the oldest 100 paints go once 401 are kept.
void record_beacon_frame(SelfTestState& self_test, uint32_t pos, float pixels_per_point, MonotonicTime now);

// Watches the frame's keys, paints the strip over the top of the window
// (the layout below it stays where it is) and records the frame, stamped on
// `clock`; called under the SelfTestState lock while `running` is set.
void paint_beacon_strip(FrameContext& frame, SelfTestState& self_test, WaitClock& clock);

}  // namespace ostrel
