#pragma once
// The overlay feedback that runs ask for. No overlay service takes these
// requests yet, so they are dropped here; wiring them to the overlay thread
// changes nothing for the callers.

#include <string_view>

namespace ostrel {

// Hides the display border and the banner and forgets queued requests.
void overlay_hide_all();

// Marks the failsafe corner ("top-left").
void overlay_show_corner_marker(std::string_view corner);

}  // namespace ostrel
