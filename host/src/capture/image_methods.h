#pragma once
// The image methods: template searches in given images and on displays, the
// image wait, PNG descriptions, and the capture metadata.

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "backend/displays.h"
#include "capture/image_param.h"
#include "capture/image_search.h"
#include "common/host_reply.h"
#include "common/poll_until.h"
#include "common/wait_clock.h"
#include "image/rect.h"

namespace ostrel {

// What search_image searches: "options", "image" and "pattern".
struct ImageSearch {
  HostSearchOptions options;
  ImageParam image;
  ImageParam pattern;
};
Result<ImageSearch> read_image_search(const Json& params);
// The matches, best first, in the image's pixels.
Result<std::vector<MatchRect>> search_image(const ImageSearch& search);

// What search_desktop searches for, and on which display.
struct DesktopSearch {
  HostSearchOptions options;
  ImageParam pattern;
  std::optional<DisplayHint> display_hint;
};
Result<DesktopSearch> read_desktop_search(const Json& params);
// A stop ends a capture that waits on the desktop portal.
HostReply search_desktop(const DesktopSearch& search, std::stop_token stop = {});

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

struct ImageWaitResult {
  bool found = false;
  std::vector<MatchRect> matches;  // screen pixels, best first; empty unless found
  uint64_t elapsed_ms = 0;
  LastCaptureInfo capture;  // the last capture's record as the wait ended
};

// Searches the display every interval (poll_until) until the pattern shows
// up, the time-out passes or `stop` is requested. Its times come from `clock`.
Result<ImageWaitResult> wait_for_image(const ImageWait& wait, WaitClock& clock, std::stop_token stop,
                                       const WaitProgress& progress = {});

// The search reply with "found", "elapsedMs" and the capture metadata.
Json image_wait_reply(const ImageWaitResult& result);

// What search_relative searches: the anchor pattern in "image" or, without
// one, on a display, and the "offset" of the regions from each anchor.
struct RelativeSearch {
  RectF64 offset;
  HostSearchOptions options;
  ImageParam pattern;
  std::optional<ImageParam> image;
  std::optional<DisplayHint> display_hint;
};
Result<RelativeSearch> read_relative_search(const Json& params);
HostReply search_relative(const RelativeSearch& search, std::stop_token stop = {});

// The PNG file bytes of get_image_info's "content".
Result<std::vector<uint8_t>> read_image_info_content(const Json& params);
HostReply image_info(std::span<const uint8_t> png);

HostReply search_image_method(const Json& params);
HostReply search_desktop_method(const Json& params, std::stop_token stop);
HostReply wait_for_image_method(const Json& params, std::stop_token stop);
HostReply get_image_info_method(const Json& params);
HostReply get_desktop_dpi_method(const Json& params);
HostReply search_relative_method(const Json& params, std::stop_token stop);
HostReply get_last_capture_method(const Json& params);

}  // namespace ostrel
