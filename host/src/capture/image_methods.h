#pragma once
// The image methods: template searches in given images and on displays, the
// image wait, display captures to PNG files, PNG descriptions, and the
// capture metadata.

#include <cstdint>
#include <optional>

#include "backend/displays.h"
#include "capture/image_param.h"
#include "capture/image_search.h"
#include "common/host_reply.h"
#include "common/wait_clock.h"

namespace ostrel {

// What wait_for_image waits for.
struct ImageWait {
  HostSearchOptions options;
  ImageParam pattern;
  uint64_t timeout_ms = 10000;
  uint64_t interval_ms = 200;  // at least 20
  std::optional<DisplayHint> display_hint;
};

// "options", "pattern", "timeoutMs", "intervalMs" and "displayHint" with
// their defaults and clamps.
Result<ImageWait> read_image_wait(const Json& params);

// Searches the display every interval until the pattern shows up or the
// time-out passes: the search reply with "found", "elapsedMs" and the capture
// metadata. Its times come from `clock`.
HostReply wait_for_image(const ImageWait& wait, WaitClock& clock);

HostReply search_image_method(const Json& params);
HostReply search_desktop_method(const Json& params);
HostReply wait_for_image_method(const Json& params);
HostReply capture_desktop_method(const Json& params);
HostReply get_image_info_method(const Json& params);
HostReply get_desktop_dpi_method(const Json& params);
HostReply search_relative_method(const Json& params);
HostReply get_last_capture_method(const Json& params);

}  // namespace ostrel
