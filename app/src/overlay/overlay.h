#pragma once
// Overlay feedback for the desktop host. Callers queue requests on one
// process-wide channel; the "overlay" thread hands them to the host one at a
// time, so a slow or failing host never stalls a macro. Every operation
// returns at once, reports nothing and may be called from any thread; while
// no sender is installed (native-messaging host mode) each one does nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/json.h"
#include "overlay/overlay_channel.h"
#include "overlay/overlay_state.h"

namespace ostrel {

struct SharedState;

// The process's overlay queue.
OverlayState& process_overlay();

// The process-wide sending end, set once at start-up. False, and the sender
// is dropped, when one is set already.
bool install_overlay_sender(OverlaySender sender);
std::optional<OverlaySender> installed_overlay_sender();

// The shared state the overlay thread logs into, set once after it is built;
// null before that.
void set_overlay_log(std::shared_ptr<SharedState> state);
std::shared_ptr<SharedState> overlay_log();

// Calls the host's overlay function the call is for; its answer beyond
// success is of no use to the queue.
Status call_overlay_host(const OverlayCall& call);

// Body of the "overlay" thread: hands each request to call_overlay_host until
// `stop` is requested (every sending end gone would end it too, which the
// installed one prevents).
void overlay_thread_loop(OverlayReceiver receiver, std::stop_token stop = {});

// Queues one call as it is (asked to stay visible in captures when
// OSR_OVERLAY_CAPTURE_VISIBLE is "1").
void overlay_send(OverlayCall call);

// The search area {x, y, width, height} in points, shown for 2500 ms. The
// same area again within 1800 ms is skipped.
void overlay_show_search_area(Json area);

// The first six rectangles (the first drawn heavier), the colour
// ("#RRGGBB") and the duration. A call less than 150 ms after the last
// accepted one is skipped.
void overlay_show_match_marks(std::vector<MarkRect> marks, std::string color, uint64_t duration_ms);

// A cue at (x, y); kind "click", "down", "up", "move" or "type".
void overlay_show_input_cue(std::string kind, std::string color, double x, double y);

// The display border labelled "Ostrel for Desktop".
void overlay_show_display_border();

// The corner marker: "top-left", "top-right", "bottom-left" or
// "bottom-right".
void overlay_show_corner_marker(std::string corner);

// The banner, hidden after `hold_ms` unless a newer banner or a hide-all
// came first.
void overlay_show_banner(std::string text, uint64_t hold_ms);

// Forgets the remembered search area, drops the requests still queued and
// the pending banner hides, and hides the display border and the banner.
void overlay_hide_all();

}  // namespace ostrel
