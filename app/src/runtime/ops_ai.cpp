/*
 * Carries out the AI operations of a desktop run. op_ai_ask loads the named images from the files
 * folder, logs the request, and returns the model's text or, through ask_for_json, the parsed JSON
 * value after at most one corrected retry. op_ai_find captures the given area or the first
 * display, sends it as a PNG with a prompt built for the model, parses coordinates from the reply
 * and maps them to screen points with reply_point_to_screen, marking the spot on the overlay when
 * animations are on. Every request passes through ai_request_for_run, which reports a failure
 * during a stop as the stop error. op_ai_computer_use always refuses.
 */
#include "runtime/ops_ai.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "capture/capture_cache.h"
#include "common/file_io.h"
#include "common/host_reply.h"
#include "common/text.h"
#include "png/png_codec.h"
#include "ai/ai_find_reply.h"
#include "ai/ai_provider.h"
#include "overlay/overlay.h"
#include "runtime/bridge_dispatch.h"
#include "runtime/bridge_params.h"
#include "runtime/capture_mapping.h"
#include "runtime/files_folder.h"
#include "runtime/finder_results.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {

constexpr std::string_view kJsonModeSuffix =
    "Respond with ONLY valid JSON (a single object or array). No prose, no explanation, no markdown fences.";
constexpr size_t kPromptExcerpt = 80;
constexpr size_t kFindResultQuestionExcerpt = 50;
constexpr size_t kFindResultReplyExcerpt = 40;
constexpr size_t kNoCoordsReplyExcerpt = 120;
constexpr size_t kJsonErrorReplyExcerpt = 200;
constexpr double kMarkSize = 40.0;
constexpr const char* kAiMarkColor = "#7C3AED";
constexpr uint64_t kAiMarkMs = 2000;
constexpr double kPngDpi = 96.0;


// NaN becomes 0; otherwise the value is rounded, then clamped: 3.5 gives 4 and 1e12 gives
// INT32_MAX.
int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<int32_t>(std::clamp(std::round(v), double{INT32_MIN}, double{INT32_MAX}));
}

uint32_t to_u32(double v) {
  if (std::isnan(v)) return 0;
  // Negative values clamp to 0, so -3.2 gives 0.
  return static_cast<uint32_t>(std::clamp(std::round(v), 0.0, double{UINT32_MAX}));
}

// The `images` parameter: one name, or the names of a list (other elements
// are passed over).
std::vector<std::string> image_names(const Json& params) {
  std::vector<std::string> names;
  const Json* images = json_member(params, "images");
  // No `images` member, or one that is neither a string nor a list, means no images.
  if (images == nullptr) return names;
  if (images->is_string()) {
    names.push_back(images->get<std::string>());
  } else if (images->is_array()) {
    for (const Json& element : *images) {
      if (element.is_string()) names.push_back(element.get<std::string>());
    }
  }
  return names;
}

std::string ai_ask_image_read_error(std::string_view name, std::string_view error) {
  return "osr.ai.ask: cannot read image '" + std::string(name) + "' from the app's files folder: " + std::string(error);
}

std::string ai_ask_json_error(std::string_view reply, std::string_view parse_error) {
  return "osr.ai.ask({json: true}): the model did not return valid JSON, even after a retry (" +
         std::string(parse_error) + "). Reply started: \"" + truncate_with_ellipsis(reply, kJsonErrorReplyExcerpt) +
         "\"";
}

std::string ai_find_no_coords_error(std::string_view reply, std::string_view question) {
  return "osr.ai.find: the model did not return usable coordinates for '" + std::string(question) +
         "' — it could not tell where that is on the screenshot (reply: \"" +
         truncate_with_ellipsis(reply, kNoCoordsReplyExcerpt) +
         "\"). Describe the target by what it LOOKS like and where it is.";
}

std::string correction_suffix(std::string_view parse_error) {
  return "Your previous reply was not valid JSON (parse error: " + std::string(parse_error) +
         "). Reply again with ONLY the corrected JSON.";
}

Result<Json> ask_for_json(SharedState& state, const ResolvedAiProvider& provider, std::string_view prompt,
                          const std::vector<std::vector<uint8_t>>& images) {
  // The JSON instruction follows the caller's prompt after a blank line.
  const std::string first_prompt = std::string(prompt) + "\n\n" + std::string(kJsonModeSuffix);
  auto first = ai_request_for_run(state, provider, first_prompt, images, kAiAskTask);
  if (!first) return first.error();
  auto value = parse_model_json(first->text);
  if (value) return std::move(*value);

  append_log(state, "info",
             "osr.ai.ask: reply was not valid JSON (" + value.error().text() + ") — asking once more with a correction",
             "orange");
  // The retry repeats the whole first prompt with the correction after it, and resends the same
  // images.
  const std::string second_prompt = first_prompt + "\n\n" + correction_suffix(value.error().text());
  auto second = ai_request_for_run(state, provider, second_prompt, images, kAiAskTask);
  if (!second) return second.error();
  auto retried = parse_model_json(second->text);
  if (retried) return std::move(*retried);
  // The error shows the second reply's start and keeps its parse error as the cause.
  return Error::bad_json(ai_ask_json_error(second->text, retried.error().text())).because(retried.error());
}

// The screen point of a point of the model's reply: from the reply's space to
// pixels of the image as sent, to pixels of the crop, to screen points.
ScreenPoint reply_point_to_screen(const CoordinatePair& reply, CoordSpace space, const ImageScale& sent,
                                  const ScreenArea& area, int32_t crop_x, int32_t crop_y, double area_scale) {
  double x = reply.x;
  double y = reply.y;
  // Normalized1000 replies are per-mille of the sent image: x = 500 on a 1600-pixel-wide image
  // gives 800.
  if (space == CoordSpace::Normalized1000) {
    x = x / 1000.0 * sent.width;
    y = y / 1000.0 * sent.height;
  }
  // Dividing by the sent scale returns to crop pixels: 800 at scale 0.5 gives 1600.
  x /= sent.scale;
  y /= sent.scale;

  const std::vector<DisplayRect> displays = run_display_list();
  double origin_x = 0.0;
  double origin_y = 0.0;
  if (!displays.empty()) {
    // The display holding the area's top-left corner, or the first display when none holds it.
    const DisplayRect d = display_containing_point(displays, area.x, area.y).value_or(displays.front());
    // When area_scale equals the display's scale the origin is 0 and the point is crop pixels over
    // the scale: crop_x 3840 plus x 100 at scale 2 gives 1970.
    origin_x = d.x - d.x * d.scale / area_scale;
    origin_y = d.y - d.y * d.scale / area_scale;
  }
  return ScreenPoint{(x + crop_x) / area_scale + origin_x, (y + crop_y) / area_scale + origin_y};
}

}  // namespace

Result<AiAnswer> ai_request_for_run(SharedState& state, const ResolvedAiProvider& provider, std::string_view prompt,
                                    std::span<const std::vector<uint8_t>> images, const AiTask& task) {
  // A stop raised between two requests (the JSON mode's tries) sends nothing.
  if (state.stop_requested.load()) return stop_error();
  // The callback lets the transfer poll the stop flag and end early.
  auto answer = ai_provider_request(provider, prompt, images, task, [&state] { return state.stop_requested.load(); });
  // Whatever error the provider gave, a failure with a stop pending is reported as the stop.
  if (!answer && state.stop_requested.load()) return stop_error();
  return answer;
}

Result<Json> op_ai_ask(BridgeContext& context, const Json& params) {
  SharedState& state = *context.state;
  // The provider is resolved from a fresh settings snapshot on each call.
  const ResolvedAiProvider provider = resolve_ai_provider(settings_snapshot(state));
  const std::string prompt = string_param(params, "prompt");

  std::vector<std::vector<uint8_t>> images;
  // The first image that cannot be named or read ends the operation before any request is sent.
  for (const std::string& name : image_names(params)) {
    const auto path = stored_file_path(name, "osr.ai.ask");
    if (!path) return path.error();
    auto bytes = read_regular_file_bytes(*path);
    if (!bytes) return Error::general(ai_ask_image_read_error(name, bytes.error().text())).because(bytes.error());
    images.push_back(std::move(*bytes));
  }

  const Json* json_flag = json_member(params, "json");
  // Only a boolean true enables JSON mode; "true" or 1 does not.
  const bool json_mode = json_flag != nullptr && json_flag->is_boolean() && json_flag->get<bool>();

  append_log(state, "info",
             "osr.ai.ask via " + describe_ai_provider(provider) + ": " +
                 truncate_with_ellipsis(prompt, kPromptExcerpt) + " (" + std::to_string(images.size()) + " image" +
                 (images.size() == 1 ? "" : "s") + ")");

  if (json_mode) return ask_for_json(state, provider, prompt, images);
  auto answer = ai_request_for_run(state, provider, prompt, images, kAiAskTask);
  if (!answer) return answer.error();
  return Json(std::move(answer->text));
}

Result<Json> op_ai_find(BridgeContext& context, const Json& params) {
  SharedState& state = *context.state;
  const ResolvedAiProvider provider = resolve_ai_provider(settings_snapshot(state));
  const std::string question = string_param(params, "question");

  // Only the exact string "browser" is refused; any other scope is ignored.
  if (const Json* scope = json_member(params, "scope"); scope != nullptr && scope->is_string() && *scope == "browser") {
    return Error::invalid("osr.ai.find: the desktop app only looks at the SCREEN — pass {scope: 'desktop'}");
  }

  auto parsed = parse_area_param(json_member(params, "area"), "osr.ai.find");
  if (!parsed) return parsed.error();
  ScreenArea area;
  // No area given means the whole first display.
  if (*parsed) {
    area = **parsed;
  } else {
    const std::vector<DisplayRect> displays = run_display_list();
    if (displays.empty()) return Error::not_found("no display");
    const DisplayRect& d = displays.front();
    area = ScreenArea{d.x, d.y, d.width, d.height};
  }

  const CaptureRect rect = area_to_capture_rect(area);
  // The display scale at the area's centre, used later to turn crop pixels into screen points.
  const double area_scale = area_display_scale(area.x + area.width / 2.0, area.y + area.height / 2.0).scale;
  maybe_show_display_border(context);

  const int32_t crop_x = to_i32(rect.x);
  const int32_t crop_y = to_i32(rect.y);
  // The crop origin is rounded to whole pixels here, and the same rounded values are added back
  // when mapping the reply.
  auto captured = capture_area_cached(crop_x, crop_y, to_u32(rect.width), to_u32(rect.height), steady_wait_clock(),
                                      run_stop_token(*context.state));
  if (!captured) return captured.error();
  const RgbImage& crop = captured->image;
  auto png = encode_png(crop.pixels, crop.width, crop.height, PixelLayout::Rgb, dpi_to_pixels_per_metre(kPngDpi));
  if (!png) return png.error();

  // This predicted scale shapes the prompt and stands in when the answer reports no image scale.
  const ImageScale predicted = ai_image_scale(crop.width, crop.height);
  const std::string prompt = build_find_prompt(question, provider.model, predicted);
  append_log(
      state, "info",
      "osr.ai.find via " + describe_ai_provider(provider) + ": " + truncate_with_ellipsis(question, kPromptExcerpt));

  const std::vector<std::vector<uint8_t>> images{std::move(*png)};
  auto answer = ai_request_for_run(state, provider, prompt, images, kAiFindTask);
  if (!answer) return answer.error();
  const std::optional<CoordinatePair> reply = parse_find_reply(answer->text);
  if (!reply) return Error::general(ai_find_no_coords_error(answer->text, question));

  const ImageScale& sent = answer->image_scales.empty() ? predicted : answer->image_scales.front();
  const ScreenPoint point = reply_point_to_screen(*reply, answer->coord_space, sent, area, crop_x, crop_y, area_scale);
  // + 0.0 turns a rounded -0 into 0.
  const double x = std::round(point.x) + 0.0;
  const double y = std::round(point.y) + 0.0;

  // The 40 × 40 mark is centred on the unrounded point and shows for 2000 ms in violet.
  if (animations_on(state)) {
    overlay_show_match_marks({MarkRect{point.x - kMarkSize / 2, point.y - kMarkSize / 2, kMarkSize, kMarkSize}},
                             kAiMarkColor, kAiMarkMs);
  }
  append_log(state, "echo",
             "osr.ai.find('" + truncate_with_ellipsis(question, kFindResultQuestionExcerpt) + "') -> (" +
                 message_number(x) + ", " + message_number(y) +
                 ") [reply: " + truncate_with_ellipsis(trim_text(answer->text), kFindResultReplyExcerpt) + "]");
  // finite_or_null turns a non-finite coordinate into null rather than an invalid JSON number.
  return Json{{"x", finite_or_null(x)}, {"y", finite_or_null(y)}, {"scope", "desktop"}};
}

Result<Json> op_ai_computer_use(BridgeContext&, const Json&) {
  return Error::general("osr.ai.computerUse: not available in the desktop app yet (ask/find are)");
}

}  // namespace ostrel
