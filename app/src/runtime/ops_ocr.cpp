/*
 * Reads text off the screen for a desktop macro in two ways. op_text_search checks its params,
 * builds a TextWait and runs the host's text wait; hooks from text_search_hooks drop the window's
 * own echoes of the pattern, and the matches become finder results with their text. op_ocr_read
 * takes a stored file as it is, or a screen crop that is enlarged, inverted when dark and encoded
 * as PNG. It sends that picture to the AI provider or to the local OCR engine, waiting first for
 * the engine's models. resize_nearest and mean_luma prepare the crop.
 */
#include "runtime/ops_ocr.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "capture/capture_cache.h"
#include "common/file_io.h"
#include "common/numbers.h"
#include "common/rect_params.h"
#include "common/text.h"
#include "common/wait_clock.h"
#include "png/png_codec.h"
#include "ai/ai_provider.h"
#include "ocr/ocr_image.h"
#include "ocr/ocr_models.h"
#include "overlay/overlay.h"
#include "runtime/bridge_dispatch.h"
#include "runtime/bridge_params.h"
#include "runtime/capture_mapping.h"
#include "runtime/files_folder.h"
#include "runtime/finder_results.h"
#include "runtime/ops_ai.h"
#include "runtime/search_echo.h"
#include "runtime/wait_status.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {

// Used when no "interval" is given; a given interval is floored at kMinIntervalMs, so 10 becomes
// 50.
constexpr double kDefaultIntervalMs = 300.0;
constexpr double kMinIntervalMs = 50.0;
// Colour and duration, in milliseconds, of the overlay marks drawn on found text.
constexpr const char* kTextMarkColor = "#D4A017";
constexpr uint64_t kTextMarkMs = 1500;
// Upper bound of the "scale" clamp in ocr_source.
constexpr double kMaxReadScale = 6.0;
// Crops darker than this on average read better as dark text on light.
constexpr uint32_t kDarkCropLuma = 110;
// The "engine" value that sends the picture to the AI provider instead of the local OCR engine.
constexpr std::string_view kAiEngine = "aiprovider";
constexpr std::string_view kAiTranscriptionPrompt =
    "Transcribe all text visible in this image exactly as it appears, in reading order, one line per line of text. "
    "Reply with only the transcribed text - no commentary, no quotes, no markdown. If the image contains no text, "
    "reply with an empty line.";

// How long one look at the OCR models' loading lasts before the stop request
// is looked at again.
constexpr std::chrono::milliseconds kModelWaitStep{50};

// A fresh program may still be loading the OCR models: the read waits for
// them in short steps, so that a stop ends the wait. A failed load is left to
// the host call to report.
Status wait_for_ocr_models(SharedState& state) {
  // Each pass waits at most kModelWaitStep for the engine, so a stop request is seen within about
  // one step.
  while (!access_ocr_engine_within(kModelWaitStep)) {
    if (state.stop_requested.load()) return stop_error();
  }
  return {};
}

// Each channel becomes 255 minus itself: 30 becomes 225.
void invert(RgbImage& image) {
  for (uint8_t& channel : image.pixels) channel = static_cast<uint8_t>(255 - channel);
}

// The picture to read: a stored file's bytes as they are, or a screen crop
// prepared for recognition and encoded as PNG.
Result<std::vector<uint8_t>> ocr_source(BridgeContext& context, const Json& params) {
  // A string "image" wins: the file's bytes go out unchanged, and "area", "scale" and "invert" are
  // ignored.
  if (const Json* image = json_member(params, "image"); image != nullptr && image->is_string()) {
    const std::string& name = image->get_ref<const std::string&>();
    const auto path = stored_file_path(name, "osr.ocr.read");
    if (!path) return path.error();
    auto bytes = read_regular_file_bytes(*path);
    if (!bytes) return bytes.error().with_context("osr.ocr.read: cannot read '" + name + "'");
    return std::move(*bytes);
  }

  // An empty optional means no area was given, and the whole first display is read.
  auto area = parse_area_param(json_member(params, "area"), "osr.ocr.read");
  if (!area) return area.error();
  CaptureRect rect;
  if (*area) {
    rect = area_to_capture_rect(**area);
    if (animations_on(*context.state)) overlay_show_search_area(rect_json(**area));
  } else {
    const std::vector<DisplayRect> displays = run_display_list();
    // With no display there is nothing to capture.
    if (displays.empty()) return Error::not_found("no display");
    const DisplayRect& d = displays.front();
    rect = area_to_capture_rect(displays, ScreenArea{d.x, d.y, d.width, d.height});
  }

  // Position is rounded and size rounded and saturated into uint32 before capture.
  auto captured = capture_area_cached(round_to_i32(rect.x), round_to_i32(rect.y), saturate_to_u32(std::round(rect.width)),
                                      saturate_to_u32(std::round(rect.height)), steady_wait_clock(),
                                      run_stop_token(*context.state));
  if (!captured) return captured.error();
  RgbImage crop = std::move(captured->image);

  // A missing scale means 1; values are clamped to 1..6, so 0.5 reads as 1 and 10 as 6. At 2.5 a
  // 200x50 crop becomes 500x125.
  const double scale = std::clamp(read_number_param(params, "scale").value_or(1.0), 1.0, kMaxReadScale);
  if (scale > 1.0) {
    crop = resize_nearest(crop, saturate_to_u32(std::trunc(crop.width * scale)), saturate_to_u32(std::trunc(crop.height * scale)));
  }

  const Json* invert_param = json_member(params, "invert");
  // Only an explicit boolean false turns inversion off; true does not force it, since inversion
  // still needs a dark crop.
  const bool may_invert = !(invert_param != nullptr && invert_param->is_boolean() && !invert_param->get<bool>());
  if (may_invert) {
    // A crop is inverted only when its mean luma is below kDarkCropLuma; an empty crop has no luma
    // and stays as it is.
    if (auto luma = mean_luma(crop); luma && *luma < kDarkCropLuma) {
      invert(crop);
      append_log(*context.state, "info", "ocr.read: dark crop inverted before recognition (mean luma < 110)");
    }
  }

  // The PNG is tagged at 96 DPI.
  auto png = encode_png(crop.pixels, crop.width, crop.height, PixelLayout::Rgb, dpi_to_pixels_per_metre(96.0));
  if (!png) return png.error();
  return std::move(*png);
}

}  // namespace

// The lambda keeps its own SearchLook and sets its start time on each call. It holds state by
// reference, so state must outlive the hooks.
TextWaitHooks text_search_hooks(SharedState& state, const TextWait& wait) {
  TextWaitHooks hooks;
  hooks.drop_matches = [&state, look = SearchLook{wait.pattern, wait.case_sensitive, {}}](
                           std::vector<TextMatch>& matches, WaitClock::time_point began) mutable {
    look.began = began;
    drop_search_echoes(state, matches, look);
  };
  hooks.miss_while_models_load = true;
  return hooks;
}

// Match order is kept; each rectangle is mapped through the displays and given the match's text.
Json ocr_words_json(const std::vector<DisplayRect>& displays, const std::vector<TextMatch>& matches) {
  Json out = Json::array();
  for (const TextMatch& m : matches) {
    const RectI64& r = m.rect;
    Json result = finder_result_json(displays, static_cast<double>(r.x), static_cast<double>(r.y),
                                     static_cast<double>(r.width), static_cast<double>(r.height));
    result["text"] = m.text;
    out.push_back(std::move(result));
  }
  return out;
}

// The source index is dest * source / dest, in 64 bits to avoid overflow: at width 100 to 250, x =
// 249 samples 249 * 100 / 250 = 99. An empty source gives the sized image with no pixels copied.
RgbImage resize_nearest(const RgbImage& image, uint32_t width, uint32_t height) {
  RgbImage out(width, height);
  if (image.empty()) return out;
  for (uint32_t y = 0; y < height; ++y) {
    const auto sy = static_cast<uint32_t>(uint64_t{y} * image.height / height);
    uint8_t* row = out.row(y);
    for (uint32_t x = 0; x < width; ++x) {
      const auto sx = static_cast<uint32_t>(uint64_t{x} * image.width / width);
      std::copy_n(image.at(sx, sy), 3, row + size_t{x} * 3);
    }
  }
  return out;
}

// Each pixel's luma is truncated before summing, and so is the mean: pure red (255, 0, 0) gives
// 76.
std::optional<uint32_t> mean_luma(const RgbImage& image) {
  const size_t pixels = size_t{image.width} * image.height;
  if (pixels == 0) return std::nullopt;
  uint64_t sum = 0;
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t* p = image.pixels.data() + i * 3;
    sum += (299u * p[0] + 587u * p[1] + 114u * p[2]) / 1000u;
  }
  return static_cast<uint32_t>(sum / pixels);
}

Result<Json> op_text_search(BridgeContext& context, const Json& params) {
  const ScopedCaptureMode capture_mode(params);
  const std::string text = json_string_or(params, "text");
  const std::string trimmed(trim_text(text));
  // Whitespace-only text is refused. The trimmed text is searched, but messages quote the text as
  // given.
  if (trimmed.empty()) return Error::general("osr.ocr.findText: needs the text to look for ('*' and '?' wildcards)");
  if (!desktop_scope(params)) {
    return Error::general("osr.ocr.findText: the desktop app only searches the SCREEN — pass {scope: 'desktop'}");
  }
  auto area = parse_area_param(json_member(params, "area"), "osr.ocr.findText");
  if (!area) return area.error();
  const double timeout = timeout_seconds(params, kDefaultTimeoutS);
  const bool required = miss_is_error(params);

  const uint64_t total_ms = seconds_to_ms(timeout);
  const auto interval = read_number_param(params, "interval");
  const Json* case_sensitive = json_member(params, "caseSensitive");
  TextWait wait;
  wait.pattern = trimmed;
  wait.case_sensitive = case_sensitive != nullptr && case_sensitive->is_boolean() && case_sensitive->get<bool>();
  // The timeout and interval are clamped to int64 range. An interval is floored at 50 ms and its
  // fraction dropped; without one, 300 ms is used.
  wait.timeout_ms = static_cast<int64_t>(std::min<uint64_t>(total_ms, std::numeric_limits<int64_t>::max()));
  wait.interval_ms = interval ? static_cast<int64_t>(std::min<uint64_t>(whole_part(std::max(*interval, kMinIntervalMs)),
                                                                        std::numeric_limits<int64_t>::max()))
                              : static_cast<int64_t>(kDefaultIntervalMs);

  maybe_show_display_border(context);
  if (*area) {
    wait.search_area = area_to_capture_rect(**area);
    if (animations_on(*context.state)) overlay_show_search_area(rect_json(**area));
  }

  SharedState& state = *context.state;
  // The WaitStatus lives only inside the lambda, so its progress reporting ends with the wait.
  Result<TextWaitResult> found = [&] {
    WaitStatus status(state, "text '" + text + "'", total_ms, kTextWaitNoteMs);
    TextWaitHooks hooks = text_search_hooks(state, wait);
    hooks.progress = status.reporter();
    return wait_for_text(wait, *state.clock, run_stop_token(state), hooks);
  }();
  if (!found) return found.error();
  Json results = ocr_words_json(run_display_list(), found->matches);
  // A miss is an error only when the params require a match. Otherwise an empty array comes back
  // with no marks.
  if (results.empty() && required) {
    return Error::general("osr.ocr.findText('" + text + "'): nothing found within " + message_number(std::round(timeout)) +
                 "s on the screen" + (*area ? " inside the given area" : ""));
  }
  // The first match, in the host's order, is flagged as the best one.
  if (!results.empty()) results[0]["best"] = true;
  attach_capture_info(results, found->capture, state);
  if (!results.empty() && animations_on(state)) {
    overlay_show_match_marks(results_to_mark_rects(results), kTextMarkColor, kTextMarkMs);
  }
  return results;
}

Result<Json> op_ocr_read(BridgeContext& context, const Json& params) {
  auto image = ocr_source(context, params);
  if (!image) return image.error();

  const Json* engine = json_member(params, "engine");
  // The AI path skips the OCR models. It sends the one picture with a fixed transcription prompt
  // and returns the reply trimmed.
  if (engine != nullptr && engine->is_string() && engine->get_ref<const std::string&>() == kAiEngine) {
    const ResolvedAiProvider provider = resolve_ai_provider(settings_snapshot(*context.state));
    append_log(*context.state, "info", "ocr.read via the AI provider (" + describe_ai_provider(provider) + ")");
    const std::vector<std::vector<uint8_t>> images{std::move(*image)};
    auto answer = ai_request_for_run(*context.state, provider, kAiTranscriptionPrompt, images, kOcrReadTask);
    if (!answer) return answer.error();
    return Json(std::string(trim_text(answer->text)));
  }

  // The local path waits for the models first, so a fresh program does not fail while they load.
  if (auto ready = wait_for_ocr_models(*context.state); !ready) return ready.error();
  auto lines = ocr_image(OcrImageSource(std::move(*image)));
  if (!lines) return lines.error();
  return Json(ocr_text(*lines));
}

}  // namespace ostrel
