#pragma once
// The visual compatibility chart, painted over the whole window while a
// check is active.

#include "shared/state_types.h"
#include "window/window_runner.h"

namespace ostrel {

// Called under the VisualChartState lock.
void paint_visual_chart(FrameContext& frame, VisualChartState& chart);

}  // namespace ostrel
