#pragma once
// What the screen finders (images, colours, OCR text) answer a macro: one
// object per hit with its rectangle and centre in screen points, and the
// option readers and message numbers they share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/capture_backend.h"
#include "common/json.h"
#include "image/rect.h"
#include "matching/template_match.h"
#include "overlay/overlay_state.h"
#include "system/display_list.h"

namespace ostrel {

// One hit of a rectangle in capture coordinates: "rect" {left, top, width,
// height} and its centre "x", "y", whole screen points; "scope" "desktop";
// "best" false.
Json finder_result_json(const std::vector<DisplayRect>& displays, double x, double y, double width, double height);

// The host's image matches in its order, each with its "score".
Json image_matches_json(const std::vector<DisplayRect>& displays, const std::vector<MatchRect>& matches);

// Flags the image result with the highest score (0 when it has none) as
// best, the later of equals.
void flag_best_score(Json& results);

// The host's colour regions: the largest is best (the later of equals), then
// the list goes into reading order.
Json finder_result_objects(const std::vector<DisplayRect>& displays, const std::vector<RectI64>& regions);

// Gives every result of the array the capture facts of the host's wait and
// remembers them, also for an empty array (attach_capture_meta).
struct SharedState;
void attach_capture_info(Json& results, const LastCaptureInfo& capture, SharedState& state);

// Rows of `band` points (results whose centres round to the same row share
// it), then left to right.
bool reading_order_cmp(double band, const Json& a, const Json& b);

// One mark per result, from its "rect".
std::vector<MarkRect> results_to_mark_rects(const Json& results);

// Shortest text that reads back the same, no fraction when whole (0.8, 10, 2.5).
std::string message_number(double value);

// Seconds to whole milliseconds, to the nearest, saturating (negatives give 0).
uint64_t seconds_to_ms(double seconds);
// The whole part of a non-negative number, saturating.
uint64_t whole_part(double value);

// A finder's `timeout` in seconds: the number when given and not negative,
// else `fallback`.
double timeout_seconds(const Json& params, double fallback);
// How long a wait looks when its macro gives no `timeout`.
inline constexpr double kDefaultTimeoutS = 10.0;
// Only the boolean false makes a miss an empty list.
bool miss_is_error(const Json& params);
// The member when it is a string, else the empty text (json_string_or).
inline std::string string_param(const Json& params, std::string_view key) { return json_string_or(params, key); }
// True when the member is the string "desktop".
bool desktop_scope(const Json& params);

}  // namespace ostrel
