#pragma once
// Between the macro's screen points and the host's capture coordinates (a
// display's origin times its scale plus the pixel offset inside it), and the
// capture facts that come back with every search, wait and pixel read.

#include <vector>

#include "capture/capture_cache.h"
#include "common/json.h"
#include "system/display_list.h"
#include "runtime/bridge_params.h"

namespace ostrel {

struct SharedState;

// An area in capture coordinates, unrounded.
using CaptureRect = RectF64;

// The position scales with the display under the area's top-left corner and
// the size with the display under its centre. Unchanged with no displays.
CaptureRect area_to_capture_rect(const std::vector<DisplayRect>& displays, const ScreenArea& area);
CaptureRect area_to_capture_rect(const ScreenArea& area);  // on the cached display list

// A point in capture coordinates in screen points: through the first display
// whose scaled rectangle holds it, else the first display; unchanged with no
// displays. Not rounded.
ScreenPoint capture_point_to_screen(const std::vector<DisplayRect>& displays, double x, double y);

// The capture facts of one host reply: `captureId` as the reply has it,
// `captureTimeMs` when it is a number, and the age now, at least 0 and to a
// tenth of a millisecond (null without a time).
struct ReplyCaptureMeta {
  Json capture_id;
  Json capture_time_ms;
  Json capture_age_ms;
};
ReplyCaptureMeta capture_meta_fields(const Json& reply, double now_epoch_ms);
ReplyCaptureMeta capture_meta_fields(const Json& reply);  // at the wall clock's now
// The same of a capture record (a time that is not finite counts as none).
ReplyCaptureMeta capture_meta_fields(const LastCaptureInfo& capture, double now_epoch_ms);
ReplyCaptureMeta capture_meta_fields(const LastCaptureInfo& capture);  // at the wall clock's now

// Makes the pair (id, time) what `lastCapture` answers from now on.
void remember_last_capture(SharedState& state, const ReplyCaptureMeta& meta);

// Gives every result of the array the reply's capture facts and remembers
// them, also for an empty array.
void attach_capture_meta(Json& results, const Json& reply, SharedState& state);

// The thread's capture mode from the `capture` parameter ("latest", "new",
// "same"; anything else the default), put back when the object goes.
class ScopedCaptureMode {
 public:
  explicit ScopedCaptureMode(const Json& params);
  ~ScopedCaptureMode();
  ScopedCaptureMode(const ScopedCaptureMode&) = delete;
  ScopedCaptureMode& operator=(const ScopedCaptureMode&) = delete;

 private:
  CaptureMode previous_;
};

}  // namespace ostrel
