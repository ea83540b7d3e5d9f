#pragma once
// The capture layer: whole displays, and areas of the desktop with frame
// pacing, per-thread capture modes and retained frames. Every capture keeps
// the last-capture record up to date.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "backend/capture_backend.h"
#include "common/json.h"
#include "common/numbers.h"
#include "common/rect_params.h"
#include "common/wait_clock.h"
#include "image/rgb_image.h"

namespace ostrel {

// How the calling thread's area captures reuse frames.
enum class CaptureMode {
  Default,  // fresh capture with frame pacing
  Latest,   // fresh capture, no pacing
  New,      // like Default, but first waits up to 250 ms for a newer stream frame
  Same,     // the pixels retained from the last capture, without capturing again
};

// An area of the desktop and the screen position of its top-left pixel.
struct AreaCapture {
  RgbImage image;
  int32_t x = 0;
  int32_t y = 0;
};

// Adds "captureId", "captureTimeMs" and "captureAgeMs" of the last capture
// (or of the record given) to a reply.
void add_capture_metadata(Json& reply);
void add_capture_metadata(Json& reply, const LastCaptureInfo& info);

// One whole display, always captured afresh; refused in Same mode. A stop
// ends a capture that waits for the user's consent.
Result<CaptureFrame> capture_display(const std::optional<DisplayHint>& hint, std::stop_token stop = {});

// One area in screen pixels, as the calling thread's mode says; the pacing
// and the wait for a newer stream frame run on `clock`; a stop ends a capture
// that waits for the user's consent.
Result<AreaCapture> capture_area_cached(int32_t x, int32_t y, uint32_t width, uint32_t height,
                                        WaitClock& clock = steady_wait_clock(), std::stop_token stop = {});

// "latest", "new" and "same" select those modes, any other text the default;
// answers the previous mode, which restore_capture_mode puts back.
CaptureMode set_capture_mode(std::string_view name);
void restore_capture_mode(CaptureMode mode);
CaptureMode current_capture_mode();

// ---- Frame pacing ----

// One entry of the pacing list: an area as requested and when its capture ended.
struct RecentCapture {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::chrono::steady_clock::time_point at;
};

// How long a request must wait for one earlier capture: until a sixtieth of a
// second after it, when the two areas overlap by more than half (intersection
// over union); none otherwise.
std::optional<std::chrono::steady_clock::duration> pacing_wait_for(int32_t x, int32_t y, uint32_t width,
                                                                   uint32_t height, const RecentCapture& entry,
                                                                   std::chrono::steady_clock::time_point now);

// The pacing list as it stands, oldest first.
std::vector<RecentCapture> pacing_entries();

struct CroppedArea {
  RgbImage image;
  uint64_t offset_x = 0;
  uint64_t offset_y = 0;
};

// The part of a display image (origin in physical pixels) that an area
// covers; the whole image without an area; none when nothing is covered.
std::optional<CroppedArea> crop_capture_area(const RgbImage& image, const std::optional<RectU32>& area,
                                             double origin_x, double origin_y);

// Each region moved by (dx, dy).
template <class Region>
std::vector<RectI64> moved_regions(const std::vector<Region>& regions, int32_t dx, int32_t dy) {
  std::vector<RectI64> out;
  out.reserve(regions.size());
  for (const auto& r : regions) {
    out.push_back(RectI64{static_cast<int64_t>(r.x) + dx, static_cast<int64_t>(r.y) + dy,
                          static_cast<int64_t>(r.width), static_cast<int64_t>(r.height)});
  }
  return out;
}

// The same, moved by an offset and a rounded fractional origin.
template <class Region>
std::vector<RectI64> moved_regions_offset(const std::vector<Region>& regions, uint64_t ox, uint64_t oy, double fx,
                                          double fy) {
  const uint64_t rx = static_cast<uint64_t>(round_to_i64(fx));
  const uint64_t ry = static_cast<uint64_t>(round_to_i64(fy));
  std::vector<RectI64> out;
  out.reserve(regions.size());
  for (const auto& r : regions) {
    out.push_back(RectI64{static_cast<int64_t>(static_cast<uint64_t>(r.x) + ox + rx),
                          static_cast<int64_t>(static_cast<uint64_t>(r.y) + oy + ry), static_cast<int64_t>(r.width),
                          static_cast<int64_t>(r.height)});
  }
  return out;
}

// One {"x", "y", "width", "height"} per rectangle.
Json rects_json(const std::vector<RectI64>& rects);

// One {"x", "y", "width", "height"} per region, moved by (dx, dy).
template <class Region>
Json regions_json(const std::vector<Region>& regions, int32_t dx, int32_t dy) {
  return rects_json(moved_regions(regions, dx, dy));
}

// The same, moved by an offset and a rounded fractional origin.
template <class Region>
Json regions_json_offset(const std::vector<Region>& regions, uint64_t ox, uint64_t oy, double fx, double fy) {
  return rects_json(moved_regions_offset(regions, ox, oy, fx, fy));
}

}  // namespace ostrel
