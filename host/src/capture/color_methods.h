#pragma once
// Colours on the screen: the colour parameter, colour regions of an area or
// a display in screen pixels, the wait for them, pixel colours, and the
// rectangle outlined in a colour.

#include <string_view>

#include "color/color_regions.h"
#include "common/host_reply.h"

namespace ostrel {

// "rrggbb" after one optional leading "#", either case:
// "bad_params: color '{}' is not rrggbb" (quoting the text without the "#")
// or "bad_params: color is not hex".
Result<RgbColor> parse_color_text(std::string_view text);

// The "color" parameter: parse_color_text, or "bad_params: missing 'color'"
// when it is absent or not a string.
Result<RgbColor> read_color_param(const Json& params);

// The regions of "color" in "searchArea" (or the display of "displayHint"),
// as an array of {"x", "y", "width", "height"} in screen pixels.
Result<Json> find_color_regions_core(const Json& params);

// Searches every "intervalMs" until a region shows up or "timeoutMs" passes.
HostReply wait_for_color_regions_loop(const Json& params);

HostReply read_pixels_method(const Json& params);
HostReply find_rectangle_method(const Json& params);
HostReply find_color_regions_method(const Json& params);
HostReply wait_for_color_regions_method(const Json& params);

}  // namespace ostrel
