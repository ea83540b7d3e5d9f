#pragma once
// The display list, the display cache and the choice of a display from a hint.
// Display origins and sizes are logical units; hints and capture pixels are
// physical screen pixels (logical values times the scale factor).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/host_reply.h"
#include "common/wait_clock.h"
#include "image/rect.h"

namespace ostrel {

// One monitor as the capture code sees it.
struct DisplayInfo {
  uint32_t id = 0;  // RandR output id
  int32_t x = 0;    // logical origin
  int32_t y = 0;
  uint32_t width = 0;  // logical size
  uint32_t height = 0;
  double scale = 1.0;  // physical pixels per logical unit
};

// The display chosen for a hint.
struct ResolvedDisplay {
  double scale = 1.0;
  uint32_t id = 0;
  int32_t x = 0;  // logical origin
  int32_t y = 0;
};

// An area on the display of interest, in physical pixels; width and height > 0.
using DisplayHint = RectI32;

// The RandR output ids of the active monitors, monitor after monitor.
Result<std::vector<uint32_t>> list_monitor_ids();

// The geometry of the monitor holding the output; fields that cannot be read
// are 0, a scale that cannot be read is 1.0.
DisplayInfo monitor_geometry(uint32_t id);

// The display for a hint (or the default display), remembered for 1500 ms on
// `clock`.
Result<ResolvedDisplay> resolve_display(const std::optional<DisplayHint>& hint,
                                        WaitClock& clock = steady_wait_clock());

// Forgets the monitor list and the remembered answers.
void clear_display_cache();

// The answer of the host method get_display_list.
HostReply get_display_list();

// ---- A Wayland desktop without an X server ----
// It has no monitor list to read: the portal's picture (the screen-cast
// stream, or a screenshot) is then the one display, at the desktop's origin,
// with the scale of the stream's frames. The portal back end answers with these.

ResolvedDisplay portal_display();
// The display list: that one display, or "display_list_failed: {x_error} — …"
// while the portal has given no stream size.
HostReply portal_display_list(const std::string& x_error);

// ---- The choice of a monitor, separate from the X server for testing ----

// A monitor's rectangle in physical pixels.
RectI32 physical_rect(const DisplayInfo& info);

// The overlap area of a rectangle with a monitor's physical rectangle.
int64_t overlap_area(const RectI32& rect, const RectI32& monitor);

// Index of the monitor that overlaps `rect` most (a later one wins ties); none
// when no overlap is greater than 0.
std::optional<size_t> most_overlapping(const RectI32& rect, const std::vector<RectI32>& monitors);

}  // namespace ostrel
