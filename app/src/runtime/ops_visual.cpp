/*
 * Runs the two visual finders of a desktop macro, a stored template image and a solid colour, both
 * along the same path. Each validates its params and builds a wait request in capture pixels,
 * optionally limited to an area that is also drawn on the overlay while animations are on. The
 * wait runs with a WaitStatus reporter and the run's stop token. Hits are mapped back to screen
 * points, get capture info and are marked on the overlay. A miss answers an empty list, or, when a
 * miss is an error, a message describing what was sought.
 */
#include "runtime/ops_visual.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "capture/color_methods.h"
#include "capture/image_methods.h"
#include "capture/image_param.h"
#include "capture/image_search.h"
#include "common/file_io.h"
#include "common/numbers.h"
#include "common/rect_params.h"
#include "overlay/overlay.h"
#include "runtime/bridge_params.h"
#include "runtime/capture_mapping.h"
#include "runtime/files_folder.h"
#include "runtime/finder_results.h"
#include "runtime/wait_status.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {

// The image wait defaults to 200 ms between looks and never goes below 50 ms.
constexpr double kDefaultImageIntervalMs = 200.0;
constexpr double kMinImageIntervalMs = 50.0;
constexpr double kDefaultConfidence = 0.8;
constexpr double kDefaultColorIntervalMs = 15.0;
// The smallest colour region, in screen points, before it is scaled to capture pixels.
constexpr double kDefaultMinSize = 3.0;
// Overlay mark colours and hold times: blue for 1500 ms on image hits, red for 600 ms on colour
// hits.
constexpr const char* kImageMarkColor = "#2F80ED";
constexpr uint64_t kImageMarkMs = 1500;
constexpr const char* kColorMarkColor = "#E11D48";
constexpr uint64_t kColorMarkMs = 600;
// A single colour search that takes longer than this is worth a log line.
constexpr int64_t kSlowColorSearchMs = 150;


// Shows the area as the macro gave it while desktop animations are on.
void show_search_area(BridgeContext& context, const ScreenArea& area) {
  // The overlay gets the area in screen points, exactly as the macro passed it.
  if (animations_on(*context.state)) overlay_show_search_area(rect_json(area));
}

std::string find_image_read_error(const std::string& name, const std::string& error) {
  return "osr.findImage: cannot read '" + name + "' from the app's files folder: " + error;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The six digits of "#rrggbb" or "rrggbb", either case; none otherwise.
std::optional<std::string> color_digits(const std::string& text) {
  // "#A1b2C3" gives "A1b2C3", while "#abc", "zz0000" or "##abcdef" give none, since only one
  // leading '#' is removed.
  std::string_view digits = text;
  if (digits.starts_with('#')) digits.remove_prefix(1);
  if (digits.size() != 6 || !std::all_of(digits.begin(), digits.end(), is_hex_digit)) return std::nullopt;
  return std::string(digits);
}

// The least pause between two looks of the host's image wait.
constexpr uint64_t kHostMinImageIntervalMs = 20;

// An area in capture pixels as the image search's "searchArea".
SearchArea search_area_of(const CaptureRect& rect) {
  // Each value keeps both its exact double and a rounded, saturated integer: 10.6 becomes {10.6,
  // 11}.
  const auto number = [](double v) { return AreaNumber{v, saturate_to_i64(std::round(v))}; };
  return SearchArea{number(rect.x), number(rect.y), number(rect.width), number(rect.height)};
}

// The image is read again only for a miss: a hit never pays for it.
std::string flat_pattern_note(const std::filesystem::path& path) {
  // An unreadable file or a pattern of several colours gives an empty note, so the miss message
  // simply carries no hint.
  auto bytes = read_regular_file_bytes(path);
  if (!bytes) return {};
  auto colour = single_colour_of_image_file(*bytes);
  return colour ? single_colour_miss_note(*colour) : std::string();
}

}  // namespace

Result<Json> op_image_search(BridgeContext& context, const Json& params) {
  const ScopedCaptureMode capture_mode(params);
  const std::string name = json_string_or(params, "image");
  if (!desktop_scope(params)) {
    return Error::general("osr.findImage: the desktop app only searches the SCREEN — pass {scope: 'desktop'}");
  }
  const auto path = stored_file_path(name, "osr.findImage");
  if (!path) return path.error();
  auto bytes = read_regular_file_bytes(*path);
  // The read error is rewrapped with the image name, and the original error is kept as its cause.
  if (!bytes) return Error::general(find_image_read_error(name, bytes.error().text())).because(bytes.error());
  auto area = parse_area_param(json_member(params, "area"), "osr.findImage");
  if (!area) return area.error();

  const double timeout = timeout_seconds(params, kDefaultTimeoutS);
  const bool required = miss_is_error(params);
  // Confidence is clamped to 0.1..1.0: 0 becomes 0.1 and 1.5 becomes 1.0; it becomes the matcher's
  // minimum score.
  const double confidence = std::clamp(read_number_param(params, "confidence").value_or(kDefaultConfidence), 0.1, 1.0);
  const Json* size_variation = json_member(params, "sizeVariation");
  // Only a JSON true enables size variation; the string "true" does not.
  const bool vary_size = size_variation != nullptr && size_variation->is_boolean() && size_variation->get<bool>();

  ImageWait wait;
  wait.options = default_search_options();
  wait.options.matcher.min_score = static_cast<float>(confidence);
  wait.options.matcher.allow_size_variation = vary_size;
  maybe_show_display_border(context);
  // An empty area leaves the search unlimited, covering the whole screen.
  if (*area) {
    wait.options.limit_search_area = true;
    wait.options.search_area = search_area_of(area_to_capture_rect(**area));
    show_search_area(context, **area);
  }
  auto pattern = decode_png_param(*bytes, "pattern");
  if (!pattern) return pattern.error();
  // The file bytes are released once decoded; the path is kept so a miss can reread the file for
  // flat_pattern_note.
  bytes->clear();
  wait.pattern = std::move(*pattern);

  const uint64_t total_ms = seconds_to_ms(timeout);
  const double interval = read_number_param(params, "interval").value_or(kDefaultImageIntervalMs);
  wait.timeout_ms = total_ms;
  // An interval of 10 becomes 50 and 250.7 becomes its whole part; since the floor is already 50,
  // the host's 20 ms floor never binds here.
  wait.interval_ms = std::max(whole_part(std::max(interval, kMinImageIntervalMs)), kHostMinImageIntervalMs);

  SharedState& state = *context.state;
  // WaitStatus lives only inside the lambda, so its status reporting ends when the wait returns.
  Result<ImageWaitResult> found = [&] {
    WaitStatus status(state, "image '" + name + "'", total_ms, kImageWaitNoteMs);
    return wait_for_image(wait, *state.clock, run_stop_token(state), status.reporter());
  }();
  if (!found) return found.error();
  Json results = image_matches_json(run_display_list(), found->matches);
  // The message names the confidence and the timeout rounded to whole seconds.
  if (results.empty() && required) {
    return Error::general("osr.findImage('" + name + "'): no match with confidence >= " + message_number(confidence) +
                 " within " + message_number(std::round(timeout)) + "s on the screen" + flat_pattern_note(*path));
  }
  if (!results.empty()) flag_best_score(results);
  attach_capture_info(results, found->capture, state);
  if (!results.empty() && animations_on(state)) {
    overlay_show_match_marks(results_to_mark_rects(results), kImageMarkColor, kImageMarkMs);
  }
  return results;
}

Result<Json> op_color_search(BridgeContext& context, const Json& params) {
  const ScopedCaptureMode capture_mode(params);
  const std::string color = json_string_or(params, "color");
  // The colour is checked before the scope, so a malformed colour is reported first.
  const auto digits = color_digits(color);
  if (!digits) return Error::general("osr.findColor: '" + color + "' is not a '#rrggbb' color");
  if (!desktop_scope(params)) {
    return Error::general("osr.findColors: the desktop app only searches the SCREEN — pass {scope: 'desktop'}");
  }

  // Tolerance is rounded and clamped to 0..255 so it fits a uint8_t: 12.4 becomes 12, -5 becomes 0
  // and 300 becomes 255.
  const double tolerance = std::clamp(std::round(read_number_param(params, "tolerance").value_or(0.0)), 0.0, 255.0);
  const double min_width = std::max(read_number_param(params, "minWidth").value_or(kDefaultMinSize), 1.0);
  const double min_height = std::max(read_number_param(params, "minHeight").value_or(kDefaultMinSize), 1.0);
  auto area = parse_area_param(json_member(params, "area"), "osr.findColor");
  if (!area) return area.error();
  const double timeout = timeout_seconds(params, kDefaultTimeoutS);
  // The pause between looks never drops below 15 ms.
  const double interval = std::max(read_number_param(params, "interval").value_or(kDefaultColorIntervalMs),
                                   kDefaultColorIntervalMs);
  const bool required = miss_is_error(params);

  // The scale comes from the given area, or from the display at the origin when there is no area.
  const double scale = *area ? display_scale_for_rect(**area).scale : display_scale_at_origin().scale;
  // Converts screen points to capture pixels: minWidth 3 at scale 2 becomes 6; the result is at
  // least 1 and at most the uint32_t maximum.
  const auto scaled_size = [scale](double size) {
    return static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(whole_part(std::round(size * scale)), 1),
                                                    std::numeric_limits<uint32_t>::max()));
  };
  const uint64_t total_ms = seconds_to_ms(timeout);
  ColorWait wait;
  auto rgb = parse_color_text(*digits);
  if (!rgb) return rgb.error();
  wait.search.color = *rgb;
  wait.search.tolerance = static_cast<uint8_t>(tolerance);
  wait.search.min_width = scaled_size(min_width);
  wait.search.min_height = scaled_size(min_height);
  // Both millisecond values are capped at the int64_t maximum before the cast.
  wait.timeout_ms = static_cast<int64_t>(std::min<uint64_t>(total_ms, std::numeric_limits<int64_t>::max()));
  wait.interval_ms = static_cast<int64_t>(std::min<uint64_t>(whole_part(interval), std::numeric_limits<int64_t>::max()));

  maybe_show_display_border(context);
  if (*area) {
    wait.search.area = area_to_capture_rect(**area);
    show_search_area(context, **area);
  }

  // Real time: the log line reports how long the host really took.
  SharedState& state = *context.state;
  const auto started = std::chrono::steady_clock::now();
  Result<ColorWaitResult> found = [&] {
    WaitStatus status(state, "color #" + *digits, total_ms, kColorWaitNoteMs);
    return wait_for_color_regions(wait, *state.clock, run_stop_token(state), status.reporter());
  }();
  if (!found) return found.error();
  const auto took_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // Logged only for a single look (timeout 0) that took over 150 ms; with a timeout, a long call
  // is simply the wait itself.
  if (took_ms > kSlowColorSearchMs && timeout == 0.0) {
    append_log(state, "info",
               "slow findColors: host call " + std::to_string(took_ms) + " ms (" +
                   std::to_string(found->elapsed_ms) + ")");
  }

  // The found regions, in capture pixels, are mapped back to screen points.
  Json results = finder_result_objects(run_display_list(), found->regions);
  attach_capture_info(results, found->capture, state);
  if (results.empty() && required) {
    // The message repeats the minimum sizes as the macro asked for them, before the floor of 1 and
    // before scaling.
    const double asked_width = read_number_param(params, "minWidth").value_or(kDefaultMinSize);
    const double asked_height = read_number_param(params, "minHeight").value_or(kDefaultMinSize);
    return Error::general("findColors('#" + *digits + "'): nothing found within " + message_number(std::round(timeout)) +
                 "s — no region of color #" + *digits +
                 (tolerance != 0.0 ? " (tolerance " + message_number(tolerance) + ")" : std::string()) +
                 " of at least " + message_number(asked_width) + "x" + message_number(asked_height) +
                 "px is on the screen" + (*area ? " inside the given area" : "") +
                 ". findColor matches SOLID areas by pixel color; anti-aliased colors need {tolerance: 10..60}.");
  }
  // Setting OSR_NO_MARKS in the environment suppresses the colour marks, even while animations are
  // on.
  if (!results.empty() && animations_on(state) && std::getenv("OSR_NO_MARKS") == nullptr) {
    overlay_show_match_marks(results_to_mark_rects(results), kColorMarkColor, kColorMarkMs);
  }
  return results;
}

}  // namespace ostrel
