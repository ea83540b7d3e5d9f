#pragma once
// Colours on the screen: the colour parameter, colour regions of an area or
// a display in screen pixels, the wait for them, pixel colours, and the
// rectangle outlined in a colour.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <stop_token>
#include <vector>

#include "backend/capture_backend.h"
#include "backend/displays.h"
#include "capture/capture_cache.h"
#include "color/color_regions.h"
#include "common/host_reply.h"
#include "common/poll_until.h"
#include "common/wait_clock.h"
#include "image/rect.h"

namespace ostrel {

// "rrggbb" after one optional leading "#", either case:
// "bad_params: color '{}' is not rrggbb" (quoting the text without the "#")
// or "bad_params: color is not hex".
Result<RgbColor> parse_color_text(std::string_view text);

// The "color" parameter: parse_color_text, or "bad_params: missing 'color'"
// when it is absent or not a string.
Result<RgbColor> read_color_param(const Json& params);

// What find_color_regions and wait_for_color_regions look for, and where.
struct ColorSearch {
  RgbColor color;
  uint8_t tolerance = 0;
  uint32_t min_width = 3;
  uint32_t min_height = 3;
  std::optional<RectF64> area;  // in screen pixels
  std::optional<DisplayHint> display_hint;
};

// "color", "tolerance", "minWidth", "minHeight", "searchArea" and
// "displayHint" with their defaults and clamps.
Result<ColorSearch> read_color_search(const Json& params);

// The regions of the colour in the area (or the display of the hint), in
// screen pixels. A stop ends a capture that waits for the user's consent.
Result<std::vector<RectI64>> find_color_regions(const ColorSearch& search, std::stop_token stop = {});

struct ColorWait {
  ColorSearch search;
  int64_t timeout_ms = 10000;
  int64_t interval_ms = 50;  // at least 15
};

// read_color_search plus "timeoutMs" and "intervalMs".
Result<ColorWait> read_color_wait(const Json& params);

struct ColorWaitResult {
  bool found = false;
  std::vector<RectI64> regions;  // screen pixels; empty unless found
  uint64_t elapsed_ms = 0;
  LastCaptureInfo capture;  // the last capture's record as the wait ended
};

// Searches every interval (poll_until) until a region shows up, the time-out
// passes or `stop` is requested. Its times come from `clock`.
Result<ColorWaitResult> wait_for_color_regions(const ColorWait& wait, WaitClock& clock, std::stop_token stop,
                                               const WaitProgress& progress = {});

// {"found", "regions", "elapsedMs"} and the capture metadata.
Json color_wait_reply(const ColorWaitResult& result);

// The patch read_pixels samples, in screen pixels, and the capture mode it
// uses for that one call.
struct PixelRead {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::optional<std::string> capture_mode;  // "capture"
};
// The patch of an area in screen pixels: each side rounded half away from
// zero, at least 1 and at most 16384 pixels in all. Errors:
// "bad_params: area must be {x, y, width, height} with a positive size",
// "read_pixels: area {w}x{h} exceeds 16384 pixels — sample a smaller patch".
Result<PixelRead> pixel_read_of(const RectF64& area);
// The "area" and "capture" parameters.
Result<PixelRead> read_pixel_read(const Json& params);

// The pixels read, where they lie, and the capture they came from.
struct PixelPatch {
  AreaCapture area;
  LastCaptureInfo capture;
};
// A stop ends a capture that waits on the desktop portal.
Result<PixelPatch> read_pixels(const PixelRead& read, std::stop_token stop = {});

// What find_rectangle looks for: the outline's colour, on the display of the hint.
struct OutlineSearch {
  RgbColor color;
  std::optional<DisplayHint> display_hint;
};
Result<OutlineSearch> read_outline_search(const Json& params);
HostReply find_rectangle(const OutlineSearch& search, std::stop_token stop = {});

HostReply read_pixels_method(const Json& params, std::stop_token stop);
HostReply find_rectangle_method(const Json& params, std::stop_token stop);
HostReply find_color_regions_method(const Json& params, std::stop_token stop);
HostReply wait_for_color_regions_method(const Json& params, std::stop_token stop);

}  // namespace ostrel
