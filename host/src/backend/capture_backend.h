#pragma once
// The capture back end: one whole display as one CaptureFrame, through X11 or
// the Wayland portal session, and the last-capture record from which replies
// take captureId, captureTimeMs and captureAgeMs.

#include <chrono>
#include <cstdint>
#include <optional>

#include "backend/displays.h"
#include "common/result.h"
#include "image/rgb_image.h"

namespace ostrel {

// Which screen-cast frame a capture came from.
struct CaptureMeta {
  uint64_t frame_token = 0;  // the cast frame's sequence number, never 0
  double time_ms = 0;        // wall-clock capture time of the frame
};

// One captured display.
struct CaptureFrame {
  double scale = 1.0;
  uint32_t display_id = 0;
  int32_t origin_x = 0;  // the display's logical origin
  int32_t origin_y = 0;
  RgbaImage image;       // the whole display in physical pixels
  // Set when the pixels came from the screen-cast stream. It travels with the
  // frame so that concurrent captures cannot pick up each other's.
  std::optional<CaptureMeta> stream_meta;
};

// Captures the display that the hint selects (the default display without one)
// through the installed back end.
Result<CaptureFrame> capture_display_frame(const std::optional<DisplayHint>& hint);

// The back ends' own captures: the X11 one on a worker of its own; the portal
// one from the screen-cast stream, else a portal screenshot, else X11.
Result<CaptureFrame> x11_display_frame(const std::optional<DisplayHint>& hint);
Result<CaptureFrame> portal_display_frame(const std::optional<DisplayHint>& hint);

// The time an X11 capture worker gets before the call gives up on it. Under
// X11 the worker also chooses the display, which asks the same server.
inline constexpr std::chrono::seconds kCaptureWorkerLimit{15};

// Tests shorten the limit to exercise a hung server quickly; the time-out
// texts keep naming the real limit.
void set_capture_worker_limit(std::chrono::milliseconds limit);

// ---- Last-capture record ----

// Metadata: a stream frame's token and time; none for every other capture.
void record_last_capture(const std::optional<CaptureMeta>& meta);

struct LastCaptureInfo {
  uint64_t capture_id = 0;
  std::optional<double> capture_time_ms;  // only when the last capture stored a time
  std::optional<double> capture_age_ms;
};
LastCaptureInfo last_capture_info();

// The frame token of the last recorded capture; 0 when it came from no stream frame.
uint64_t last_capture_frame_token();

}  // namespace ostrel
