#include "window/visual_chart_panel.h"

namespace ostrel {

void paint_visual_chart(FrameContext&, VisualChartState&) {
  // Not built yet: nothing starts a chart.
}

}  // namespace ostrel
