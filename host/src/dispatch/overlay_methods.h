#pragma once
// Overlay methods: this host draws no overlays. The show methods check their
// parameters and answer that nothing was shown; the hide methods succeed.

#include "common/host_reply.h"

namespace ostrel {

// hide_banner, hide_display_border and hide_corner_marker.
HostReply hide_overlay_method(const Json& params);
HostReply show_banner_method(const Json& params);
HostReply show_display_border_method(const Json& params);
HostReply show_input_cue_method(const Json& params);
HostReply show_match_marks_method(const Json& params);
HostReply show_corner_marker_method(const Json& params);
HostReply show_search_area_method(const Json& params);

}  // namespace ostrel
