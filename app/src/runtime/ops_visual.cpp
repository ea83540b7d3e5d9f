#include "runtime/ops_visual.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>

#include "capture/image_search.h"
#include "common/base64.h"
#include "common/file_io.h"
#include "common/rect_params.h"
#include "overlay/overlay.h"
#include "runtime/bridge_params.h"
#include "runtime/capture_mapping.h"
#include "runtime/files_folder.h"
#include "runtime/finder_results.h"
#include "runtime/sliced_wait.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {

constexpr double kDefaultTimeoutS = 10.0;
constexpr double kDefaultImageIntervalMs = 200.0;
constexpr double kMinImageIntervalMs = 50.0;
constexpr double kDefaultConfidence = 0.8;
constexpr double kDefaultColorIntervalMs = 15.0;
constexpr double kDefaultMinSize = 3.0;
constexpr const char* kImageMarkColor = "#2F80ED";
constexpr uint64_t kImageMarkMs = 1500;
constexpr const char* kColorMarkColor = "#E11D48";
constexpr uint64_t kColorMarkMs = 600;
// A single colour search that takes longer than this is worth a log line.
constexpr int64_t kSlowColorSearchMs = 150;


// Shows the area as the macro gave it while desktop animations are on.
void show_search_area(BridgeContext& context, const ScreenArea& area) {
  if (animations_on(*context.state)) overlay_show_search_area(rect_json(area));
}

std::string find_image_read_error(const std::string& name, const std::string& error) {
  return "osr.findImage: cannot read '" + name + "' from the app's files folder: " + error;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The six digits of "#rrggbb" or "rrggbb", either case; none otherwise.
std::optional<std::string> color_digits(const std::string& text) {
  std::string_view digits = text;
  if (digits.starts_with('#')) digits.remove_prefix(1);
  if (digits.size() != 6 || !std::all_of(digits.begin(), digits.end(), is_hex_digit)) return std::nullopt;
  return std::string(digits);
}

const Json& regions_of(const Json& reply) {
  static const Json empty = Json::array();
  const Json* regions = json_member(reply, "regions");
  return regions != nullptr && regions->is_array() ? *regions : empty;
}

// The image is read again only for a miss: a hit never pays for it.
std::string flat_pattern_note(const std::filesystem::path& path) {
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
    return Error{"osr.findImage: the desktop app only searches the SCREEN — pass {scope: 'desktop'}"};
  }
  const auto path = stored_file_path(name, "osr.findImage");
  if (!path) return Error{path.error()};
  auto bytes = read_regular_file_bytes(*path);
  if (!bytes) return Error{find_image_read_error(name, bytes.error())};
  auto area = parse_area_param(json_member(params, "area"), "osr.findImage");
  if (!area) return Error{area.error()};

  const double timeout = timeout_seconds(params, kDefaultTimeoutS);
  const bool required = miss_is_error(params);
  const double confidence = std::clamp(read_number_param(params, "confidence").value_or(kDefaultConfidence), 0.1, 1.0);
  const Json* size_variation = json_member(params, "sizeVariation");
  const bool vary_size = size_variation != nullptr && size_variation->is_boolean() && size_variation->get<bool>();
  Json options{{"minSimilarity", confidence}, {"allowSizeVariation", vary_size}};

  maybe_show_display_border(context);
  if (*area) {
    options["limitSearchArea"] = true;
    options["searchArea"] = rect_json(area_to_capture_rect(**area));
    show_search_area(context, **area);
  }

  const uint64_t total_ms = seconds_to_ms(timeout);
  const double interval = read_number_param(params, "interval").value_or(kDefaultImageIntervalMs);
  Json host_params{{"pattern", Json{{"data", base64_encode(*bytes)}}},
                   {"options", std::move(options)},
                   {"timeoutMs", total_ms},
                   {"intervalMs", whole_part(std::max(interval, kMinImageIntervalMs))}};
  bytes->clear();

  auto reply = sliced_wait_for_image(*context.state, "image '" + name + "'", std::move(host_params), total_ms);
  if (!reply) return Error{reply.error()};
  Json results = image_matches_json(cached_display_list(), regions_of(*reply));
  if (results.empty() && required) {
    return Error{"osr.findImage('" + name + "'): no match with confidence >= " + message_number(confidence) +
                 " within " + message_number(std::round(timeout)) + "s on the screen" + flat_pattern_note(*path)};
  }
  if (!results.empty()) flag_best_score(results);
  attach_capture_meta(results, *reply, *context.state);
  if (!results.empty() && animations_on(*context.state)) {
    overlay_show_match_marks(results_to_mark_rects(results), kImageMarkColor, kImageMarkMs);
  }
  return results;
}

Result<Json> op_color_search(BridgeContext& context, const Json& params) {
  const ScopedCaptureMode capture_mode(params);
  const std::string color = json_string_or(params, "color");
  const auto digits = color_digits(color);
  if (!digits) return Error{"osr.findColor: '" + color + "' is not a '#rrggbb' color"};
  if (!desktop_scope(params)) {
    return Error{"osr.findColors: the desktop app only searches the SCREEN — pass {scope: 'desktop'}"};
  }

  const double tolerance = std::clamp(std::round(read_number_param(params, "tolerance").value_or(0.0)), 0.0, 255.0);
  const double min_width = std::max(read_number_param(params, "minWidth").value_or(kDefaultMinSize), 1.0);
  const double min_height = std::max(read_number_param(params, "minHeight").value_or(kDefaultMinSize), 1.0);
  auto area = parse_area_param(json_member(params, "area"), "osr.findColor");
  if (!area) return Error{area.error()};
  const double timeout = timeout_seconds(params, kDefaultTimeoutS);
  const double interval = std::max(read_number_param(params, "interval").value_or(kDefaultColorIntervalMs),
                                   kDefaultColorIntervalMs);
  const bool required = miss_is_error(params);

  const double scale = *area ? display_scale_for_rect(**area).scale : display_scale_at_origin().scale;
  const auto scaled_size = [scale](double size) { return std::max<uint64_t>(whole_part(std::round(size * scale)), 1); };
  const uint64_t total_ms = seconds_to_ms(timeout);
  Json host_params{{"color", "#" + *digits},
                   {"tolerance", static_cast<uint64_t>(tolerance)},
                   {"minWidth", scaled_size(min_width)},
                   {"minHeight", scaled_size(min_height)},
                   {"timeoutMs", total_ms},
                   {"intervalMs", whole_part(interval)}};

  maybe_show_display_border(context);
  if (*area) {
    host_params["searchArea"] = rect_json(area_to_capture_rect(**area));
    show_search_area(context, **area);
  }

  // Real time: the log line reports how long the host really took.
  const auto started = std::chrono::steady_clock::now();
  auto reply = sliced_wait_for_color_regions(*context.state, "color #" + *digits, std::move(host_params), total_ms);
  if (!reply) return Error{reply.error()};
  const auto took_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (took_ms > kSlowColorSearchMs && timeout == 0.0) {
    const Json* elapsed = json_member(*reply, "elapsedMs");
    append_log(*context.state, "info",
               "slow findColors: host call " + std::to_string(took_ms) + " ms (" +
                   to_compact_json(elapsed != nullptr ? *elapsed : Json(nullptr)) + ")");
  }

  Json results = finder_result_objects(cached_display_list(), regions_of(*reply));
  attach_capture_meta(results, *reply, *context.state);
  if (results.empty() && required) {
    const double asked_width = read_number_param(params, "minWidth").value_or(kDefaultMinSize);
    const double asked_height = read_number_param(params, "minHeight").value_or(kDefaultMinSize);
    return Error{"findColors('#" + *digits + "'): nothing found within " + message_number(std::round(timeout)) +
                 "s — no region of color #" + *digits +
                 (tolerance != 0.0 ? " (tolerance " + message_number(tolerance) + ")" : std::string()) +
                 " of at least " + message_number(asked_width) + "x" + message_number(asked_height) +
                 "px is on the screen" + (*area ? " inside the given area" : "") +
                 ". findColor matches SOLID areas by pixel color; anti-aliased colors need {tolerance: 10..60}."};
  }
  if (!results.empty() && animations_on(*context.state) && std::getenv("OSR_NO_MARKS") == nullptr) {
    overlay_show_match_marks(results_to_mark_rects(results), kColorMarkColor, kColorMarkMs);
  }
  return results;
}

}  // namespace ostrel
