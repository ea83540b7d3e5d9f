/*
 * Turns colour requests into screen captures and JSON replies. Each *_method function first parses
 * its parameters with the matching read_* function, so parameter errors come back before any
 * capture starts. It then runs the search or read and builds the reply. Colour-region searches
 * first try a cached capture of the given area; otherwise they crop a full display capture and
 * shift the results into screen pixels using the display origin times its scale. The colour wait
 * repeats that search through poll_until. The pixel read samples a patch of at most kMaxPixelRead
 * pixels under an optional capture mode, and a guard restores the previous mode afterwards.
 */
#include "capture/color_methods.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "backend/capture_backend.h"
#include "backend/displays.h"
#include "capture/capture_cache.h"
#include "common/number_params.h"
#include "common/numbers.h"

namespace ostrel {
namespace {

// Upper bound on width times height for one pixel read; pixel_read_of refuses larger areas before
// any capture is made.
constexpr uint64_t kMaxPixelRead = 16384;

constexpr std::string_view kBadArea = "area must be {x, y, width, height} with a positive size";
// Fallbacks that read_color_search and read_color_wait use when a parameter yields nothing; the
// ColorSearch and ColorWait initialisers carry the same numbers, so the two sets must be changed
// together.
constexpr int64_t kDefaultMinSize = 3;
constexpr int64_t kDefaultTimeoutMs = 10000;
constexpr int64_t kDefaultIntervalMs = 50;
// Floor for intervalMs: read_color_wait raises any smaller interval to this.
constexpr int64_t kMinIntervalMs = 15;

// Puts the calling thread's capture mode back however the call ends.
class CaptureModeRestore {
 public:
  // read_pixels passes the value returned by set_capture_mode here, and the destructor hands it to
  // restore_capture_mode.
  explicit CaptureModeRestore(CaptureMode previous) : previous_(previous) {}
  ~CaptureModeRestore() { restore_capture_mode(previous_); }
  CaptureModeRestore(const CaptureModeRestore&) = delete;
  CaptureModeRestore& operator=(const CaptureModeRestore&) = delete;

 private:
  CaptureMode previous_;
};

// Rounds half away from zero with std::round and clamps into uint64_t, so the cast never sees an
// out-of-range double. NaN, negatives and zero give 0, and anything at or beyond the top of the
// range saturates. Example: 2.5 gives 3 and -0.4 gives 0.
uint64_t round_to_u64(double v) {
  const double r = std::round(v);
  if (!(r > 0)) return 0;
  if (r >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(r);
}

// When whole_non_negative yields nothing, kDefaultMinSize is used. The result is clamped to
// 1..UINT32_MAX, so minWidth 0 searches with 1.
uint32_t min_size(const Json& params, std::string_view key) {
  const int64_t n = whole_non_negative(params, key).value_or(kDefaultMinSize);
  return static_cast<uint32_t>(std::clamp<int64_t>(n, 1, std::numeric_limits<uint32_t>::max()));
}

// Value of one hexadecimal digit in either case, or -1 for any other character, which
// parse_color_text turns into an error.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<RgbColor> parse_color_text(std::string_view text) {
  // Only one leading '#' is dropped, so "##rrggbb" keeps seven characters and fails the length
  // check.
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.size() != 6) return Error{ErrorKind::bad_params, "color '" + std::string(text) + "' is not rrggbb"};
  uint8_t bytes[3];
  for (int i = 0; i < 3; ++i) {
    const int hi = hex_digit(text[2 * i]);
    const int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Error{ErrorKind::bad_params, "color is not hex"};
    // Each pair is high digit then low digit, so "1A" gives 1*16+10 = 26; the three pairs fill
    // red, green and blue in that order.
    bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return RgbColor{bytes[0], bytes[1], bytes[2]};
}

Result<RgbColor> read_color_param(const Json& params) {
  const Json* color = json_member(params, "color");
  if (color == nullptr || !color->is_string()) return Error{ErrorKind::bad_params, "missing 'color'"};
  return parse_color_text(color->get_ref<const std::string&>());
}

Result<ColorSearch> read_color_search(const Json& params) {
  auto color = read_color_param(params);
  if (!color) return color.error();
  ColorSearch search;
  search.color = *color;
  // A tolerance above 255 is cut to 255 before the narrowing, so 300 becomes 255 rather than
  // wrapping to 44.
  search.tolerance = static_cast<uint8_t>(std::min<int64_t>(whole_non_negative(params, "tolerance").value_or(0), 255));
  search.min_width = min_size(params, "minWidth");
  search.min_height = min_size(params, "minHeight");
  // searchArea is used only when present, and whatever parse_rect_f64 yields is stored as is; an
  // empty result means the whole display is searched.
  if (const Json* a = json_member(params, "searchArea")) search.area = parse_rect_f64(*a);
  search.display_hint = read_rect_param(params, "displayHint");
  return search;
}

Result<std::vector<RectI64>> find_color_regions(const ColorSearch& search, std::stop_token stop) {
  // Both paths detect with the same colour, tolerance and minimum sizes; they differ only in the
  // image searched and in how the regions are shifted afterwards.
  const auto regions_of = [&](const RgbImage& image) {
    return detect_color_regions(image, search.color, search.tolerance, search.min_width, search.min_height);
  };
  const std::optional<RectF64>& area = search.area;
  // The area's capture and the display's it falls back to are one capture:
  // a desktop that gave no picture for the one is not asked again.
  const OneCapture one_capture;
  // The cached area capture is tried only for an area with a positive size; its regions are moved
  // by that capture's own corner.
  if (area && area->width > 0 && area->height > 0) {
    auto cap = capture_area_cached(round_to_i32(area->x), round_to_i32(area->y), round_to_u32(area->width),
                                   round_to_u32(area->height), steady_wait_clock(), stop);
    // A failed area capture falls back to the whole display below.
    if (cap) return moved_regions(regions_of(cap->image), cap->x, cap->y);
  }

  // Reached when there is no area, when the area has a non-positive size, or when the area capture
  // failed; the display frame is then cropped to the area if one was given.
  auto frame = capture_display(search.display_hint, std::move(stop));
  if (!frame) return frame.error();
  // The colour search records its display capture once more on top of the
  // capture layer's record, so each such search advances captureId by two.
  record_last_capture(std::nullopt);
  // Display origin scaled into pixels; the area is in the same screen pixels, so subtracting this
  // puts it in the frame's coordinates.
  const double ox = frame->origin_x * frame->scale;
  const double oy = frame->origin_y * frame->scale;
  const RgbaImage& image = frame->image;
  int64_t x0 = 0, y0 = 0, x1 = image.width, y1 = image.height;
  if (area) {
    // Each edge is rounded and clamped to 0..image side, so an area reaching past the display is
    // trimmed to it. Example: x 100, width 50 and origin 80 give columns 20 to 70.
    auto edge = [](double v, uint32_t limit) { return std::clamp<int64_t>(round_to_i64(v), 0, limit); };
    x0 = edge(area->x - ox, image.width);
    x1 = edge(area->x + area->width - ox, image.width);
    y0 = edge(area->y - oy, image.height);
    y1 = edge(area->y + area->height - oy, image.height);
    // An area wholly off this display, or one with no size, leaves nothing to crop and yields an
    // empty list rather than an error.
    if (x1 <= x0 || y1 <= y0) return std::vector<RectI64>{};
  }
  const RgbImage rgb = rgb_crop(image, RectU32{uint32_t(x0), uint32_t(y0), uint32_t(x1 - x0), uint32_t(y1 - y0)});
  // Regions found in the crop are shifted by the crop corner and the display origin back into
  // screen pixels.
  return moved_regions_offset(regions_of(rgb), uint64_t(x0), uint64_t(y0), ox, oy);
}

Result<ColorWait> read_color_wait(const Json& params) {
  auto search = read_color_search(params);
  if (!search) return search.error();
  ColorWait wait;
  wait.search = std::move(*search);
  wait.timeout_ms = whole_non_negative(params, "timeoutMs").value_or(kDefaultTimeoutMs);
  wait.interval_ms = whole_non_negative(params, "intervalMs").value_or(kDefaultIntervalMs);
  // Any interval below 16 becomes 15, so polling never runs more often than every 15 ms;
  // intervalMs 5 polls every 15.
  if (wait.interval_ms < kMinIntervalMs + 1) wait.interval_ms = kMinIntervalMs;
  return wait;
}

Result<ColorWaitResult> wait_for_color_regions(const ColorWait& wait, WaitClock& clock, std::stop_token stop,
                                               const WaitProgress& progress) {
  std::vector<RectI64> regions;
  // Each poll runs a fresh find_color_regions and overwrites regions; a failing search returns its
  // error from the look.
  const auto look = [&]() -> Result<PollStep> {
    OSTREL_TRY_ASSIGN(regions, find_color_regions(wait.search, stop));
    return regions.empty() ? PollStep::again : PollStep::done;
  };
  // read_color_wait only stores non-negative values, so the casts to uint64_t keep them before
  // saturated_ms converts them.
  OSTREL_TRY_ASSIGN(const PollEnd end, poll_until(clock, stop, saturated_ms(uint64_t(wait.timeout_ms)),
                                                  saturated_ms(uint64_t(wait.interval_ms)), look, progress));
  // Keeps found and regions consistent: a wait that timed out or was stopped reports no regions.
  if (!end.done) regions.clear();
  // The capture record is read once the wait has ended, after its last poll.
  return ColorWaitResult{end.done, std::move(regions), end.elapsed_ms, last_capture_info()};
}

Json color_wait_reply(const ColorWaitResult& result) {
  Json reply{{"elapsedMs", result.elapsed_ms}, {"found", result.found}, {"regions", rects_json(result.regions)}};
  add_capture_metadata(reply, result.capture);
  return reply;
}

Result<PixelRead> pixel_read_of(const RectF64& area) {
  // All four values must be finite before rounding; NaN or infinity gives the area error.
  const double values[4] = {area.x, area.y, area.width, area.height};
  for (double v : values) {
    if (!std::isfinite(v)) return Error::bad_params(std::string(kBadArea));
  }
  const uint64_t w = round_to_u64(values[2]);
  const uint64_t h = round_to_u64(values[3]);
  // Sides that round to zero or below fail here, such as 0.4 or -3; 0.5 rounds to 1 and is
  // accepted.
  if (w < 1 || h < 1) return Error::bad_params(std::string(kBadArea));
  // w and h are at least 1, so w * h > limit exactly when w > limit / h; no product can overflow.
  if (w > kMaxPixelRead / h) {
    // Example: 200x100 gives 16384/100 = 163 and 200 > 163, so it is refused; 128x128 gives 128
    // and passes at exactly 16384 pixels.
    return Error::read_pixels("area " + std::to_string(w) + "x" + std::to_string(h) + " exceeds " +
                              std::to_string(kMaxPixelRead) + " pixels — sample a smaller patch");
  }
  PixelRead out;
  out.x = round_to_i32(values[0]);
  out.y = round_to_i32(values[1]);
  // Both sides are at most 16384 here, so narrowing to uint32_t keeps them.
  out.width = static_cast<uint32_t>(w);
  out.height = static_cast<uint32_t>(h);
  return out;
}

Result<PixelRead> read_pixel_read(const Json& params) {
  const Json* area = json_member(params, "area");
  if (area == nullptr) return Error{ErrorKind::bad_params, "missing 'area'"};
  const auto rect = parse_rect_f64(*area);
  if (!rect) return Error{ErrorKind::bad_params, std::string(kBadArea)};
  auto out = pixel_read_of(*rect);
  if (!out) return out;
  // A capture member that is not a string is ignored, and the current mode stays.
  if (const Json* capture = json_member(params, "capture"); capture != nullptr && capture->is_string()) {
    out->capture_mode = capture->get<std::string>();
  }
  return out;
}

Result<PixelPatch> read_pixels(const PixelRead& read, std::stop_token stop) {
  // The guard is declared before the capture so it lives until return and restores the previous
  // mode on success and on each error return alike.
  std::optional<CaptureModeRestore> restore;
  if (read.capture_mode) restore.emplace(set_capture_mode(*read.capture_mode));
  auto cap = capture_area_cached(read.x, read.y, read.width, read.height, steady_wait_clock(), std::move(stop));
  if (!cap) return cap.error();
  // last_capture_info is read right after this capture, so the reply's id and times belong to it.
  return PixelPatch{std::move(*cap), last_capture_info()};
}

HostReply read_pixels_method(const Json& params, std::stop_token stop) {
  auto read = read_pixel_read(params);
  if (!read) return read.error();
  auto patch = read_pixels(*read, std::move(stop));
  if (!patch) return patch.error();
  const AreaCapture& cap = patch->area;
  // Capture age and time go through finite_or_null, so a non-finite value is sent as null.
  return Json{{"captureAgeMs", finite_or_null(patch->capture.capture_age_ms)},
              {"captureId", patch->capture.capture_id},
              {"captureTimeMs", finite_or_null(patch->capture.capture_time_ms)},
              {"colors", rgb_to_hex_strings(cap.image)},
              {"height", cap.image.height},
              {"width", cap.image.width},
              {"x", cap.x},
              {"y", cap.y}};
}

Result<OutlineSearch> read_outline_search(const Json& params) {
  auto color = read_color_param(params);
  if (!color) return color.error();
  return OutlineSearch{*color, read_rect_param(params, "displayHint")};
}

HostReply find_rectangle(const OutlineSearch& search, std::stop_token stop) {
  auto frame = capture_display(search.display_hint, std::move(stop));
  if (!frame) return frame.error();
  // The outline search takes RGB, so the frame's alpha channel is dropped first.
  const RgbImage image = rgb_from_rgba(frame->image.pixels, frame->image.width, frame->image.height);
  const auto rect = find_outlined_rect(image, search.color);
  // A missing outline is answered with an all-zero rectangle, not with an error.
  if (!rect) return Json{{"height", 0}, {"width", 0}, {"x", 0}, {"y", 0}};
  // The rectangle is in frame pixels; adding the rounded, scaled display origin moves it to screen
  // pixels, and saturating_add keeps the sum in range.
  const int64_t ox = round_to_i64(frame->origin_x * frame->scale);
  const int64_t oy = round_to_i64(frame->origin_y * frame->scale);
  return Json{{"height", rect->height}, {"width", rect->width}, {"x", saturating_add(rect->x, ox)},
              {"y", saturating_add(rect->y, oy)}};
}

HostReply find_rectangle_method(const Json& params, std::stop_token stop) {
  auto search = read_outline_search(params);
  if (!search) return search.error();
  return find_rectangle(*search, std::move(stop));
}

HostReply find_color_regions_method(const Json& params, std::stop_token stop) {
  auto search = read_color_search(params);
  if (!search) return search.error();
  auto regions = find_color_regions(*search, std::move(stop));
  if (!regions) return regions.error();
  return Json{{"regions", rects_json(*regions)}};
}

HostReply wait_for_color_regions_method(const Json& params, std::stop_token stop) {
  auto wait = read_color_wait(params);
  if (!wait) return wait.error();
  auto result = wait_for_color_regions(*wait, steady_wait_clock(), std::move(stop));
  if (!result) return result.error();
  return color_wait_reply(*result);
}

}  // namespace ostrel
