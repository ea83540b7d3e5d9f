#pragma once
// The RandR side of the X server: the active monitors, their outputs' names,
// and the desktop's scale factor from the X resources.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/x11/connection.h"

namespace ostrel {

// One active RandR monitor, in physical pixels: by default the part of it
// that the screen (the root window) shows, which is all of it unless it
// reaches past the screen.
struct MonitorRecord {
  int16_t x = 0;
  int16_t y = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  bool primary = false;
  std::vector<uint32_t> outputs;  // RandR output ids, in the server's order
};

// Checks for RandR 1.5 (the first with a monitor list).
Status x11_require_randr(xcb_connection_t* conn);

// How much of each monitor a listing gives. The X server reads pixels only
// from the screen, so its captures need the part the screen shows. The X
// server of a Wayland desktop (XWayland) shows nothing of the desktop and
// places a monitor left of or above the first at negative coordinates,
// outside its screen: there the whole monitor is the display.
enum class MonitorExtent { on_screen, whole };

// One RandR GetMonitors request (active monitors) for the root window, each
// clipped to the root window's size at the time unless `extent` is whole.
Result<std::vector<MonitorRecord>> x11_query_monitors(xcb_connection_t* conn, xcb_window_t root,
                                                      MonitorExtent extent = MonitorExtent::on_screen);

// x11_require_randr, then x11_query_monitors; the second form on a
// connection of its own.
Result<std::vector<MonitorRecord>> x11_list_monitors(const X11Connection& conn,
                                                     MonitorExtent extent = MonitorExtent::on_screen);
Result<std::vector<MonitorRecord>> x11_list_monitors();

// The monitor that lists `output_id` among its outputs.
const MonitorRecord* find_monitor_of_output(const std::vector<MonitorRecord>& monitors, uint32_t output_id);

// The desktop's scale factor: the "Xft.dpi" X resource divided by 96; an
// error when the resource is missing or not a positive number. The second
// form on a connection of its own.
Result<float> x11_scale_factor(const X11Connection& conn);
Result<float> x11_scale_factor();

// Reads "Xft.dpi" from the text of the RESOURCE_MANAGER property.
std::optional<double> xft_dpi_from_resources(std::string_view resources);

// The name of a RandR output; empty when it cannot be read or is not UTF-8.
std::string x11_output_name(xcb_connection_t* conn, uint32_t id);

}  // namespace ostrel
