#pragma once
// The screen-capture facility under X11: the RandR monitor list, the desktop
// scale factor and images of whole monitors read from the root window.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/rgba_image.h"
#include "backend/x11_connection.h"
#include "common/result.h"

namespace ostrel {

// One active RandR monitor, in physical pixels.
struct MonitorRecord {
  int16_t x = 0;
  int16_t y = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  bool primary = false;
  std::vector<uint32_t> outputs;  // RandR output ids, in the server's order
};

// One RandR GetMonitors request (active monitors) for the root window.
Result<std::vector<MonitorRecord>> x11_list_monitors(const X11Connection& conn);
Result<std::vector<MonitorRecord>> x11_list_monitors();

// The monitor that lists `output_id` among its outputs.
const MonitorRecord* find_monitor_of_output(const std::vector<MonitorRecord>& monitors, uint32_t output_id);

// The desktop's scale factor: the "Xft.dpi" X resource divided by 96; an
// error when the resource is missing or not a positive number.
Result<float> x11_scale_factor(const X11Connection& conn);
Result<float> x11_scale_factor();

// Reads "Xft.dpi" from the text of the RESOURCE_MANAGER property.
std::optional<double> xft_dpi_from_resources(std::string_view resources);

// An image of the whole monitor that holds `output_id`, in physical pixels.
// Uses MIT-SHM when the server offers it and a plain GetImage otherwise.
Result<RgbaImage> x11_capture_monitor(uint32_t output_id);

// Hands a connection opened on DISPLAY to the captures, which keep it open.
// A bare server resets whenever its last client leaves and drops whoever
// connects at that moment; a connection held from start-up on spares the
// first captures that reset.
void keep_connection_for_capture(X11Connection conn);

// How the pixels of a ZPixmap image are laid out, from the server's setup.
struct ZPixmapLayout {
  uint8_t bits_per_pixel = 32;
  uint32_t stride = 0;  // bytes per row
  uint32_t red_mask = 0x00ff0000;
  uint32_t green_mask = 0x0000ff00;
  uint32_t blue_mask = 0x000000ff;
  bool msb_first = false;  // image byte order
};

// Converts ZPixmap rows into tight RGBA8 (alpha 255). An error for a layout
// it cannot read (bits per pixel other than 16, 24 or 32, or empty masks).
Result<RgbaImage> zpixmap_to_rgba(const uint8_t* data, size_t size, uint32_t width, uint32_t height,
                                  const ZPixmapLayout& layout);

}  // namespace ostrel
