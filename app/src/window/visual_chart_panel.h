#pragma once
// The visual compatibility chart, painted over the whole window while a
// check is active.

#include "shared/state_types.h"
#include "window/window_runner.h"

namespace ostrel {

// Paints the chart, its title and the "Cancel check" button over the whole
// window, and records the frame (count, scale, enlarge hint) in `chart`.
// Called under the VisualChartState lock, so a capture never sees half a frame.
void paint_visual_chart(FrameContext& frame, VisualChartState& chart);

}  // namespace ostrel
