#include "runtime/ops_ocr.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "capture/capture_cache.h"
#include "common/base64.h"
#include "common/file_io.h"
#include "common/numbers.h"
#include "common/rect_params.h"
#include "common/text.h"
#include "common/wait_clock.h"
#include "png/png_codec.h"
#include "ai/ai_provider.h"
#include "ocr/ocr_models.h"
#include "overlay/overlay.h"
#include "runtime/bridge_dispatch.h"
#include "runtime/bridge_params.h"
#include "runtime/capture_mapping.h"
#include "runtime/files_folder.h"
#include "runtime/finder_results.h"
#include "runtime/sliced_wait.h"
#include "runtime/ops_ai.h"
#include "runtime/search_echo.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {

constexpr double kDefaultTimeoutS = 10.0;
constexpr double kDefaultIntervalMs = 300.0;
constexpr double kMinIntervalMs = 50.0;
constexpr const char* kMarkColor = "#D4A017";
constexpr uint64_t kMarkMs = 1500;
constexpr double kMaxReadScale = 6.0;
// Crops darker than this on average read better as dark text on light.
constexpr uint32_t kDarkCropLuma = 110;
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
  while (!access_ocr_engine_within(kModelWaitStep)) {
    if (state.stop_requested.load()) return stop_error();
  }
  return {};
}

// A whole number of the host parameters; 0 when missing or negative.
uint64_t whole_param(const Json& params, std::string_view key) {
  const Json* value = json_member(params, key);
  if (value == nullptr || !value->is_number_integer()) return 0;
  return value->is_number_unsigned() ? value->get<uint64_t>() : uint64_t(std::max<int64_t>(0, value->get<int64_t>()));
}

// The host's own text wait, for one slice: while the OCR models of a fresh
// program are still loading, it waits for them at most the slice's length
// and then counts as a miss, so that the search keeps its time limit and a
// stop its usual latency; what the loading took comes off the slice.
std::function<HostReply(std::string_view, const Json&)> host_text_wait(WaitClock& clock) {
  return [&clock](std::string_view method, const Json& params) -> HostReply {
    const auto started = clock.now();
    if (!access_ocr_engine_within(std::chrono::milliseconds(kTextWait.slice_ms))) {
      Json missed{{"found", false}, {"matches", Json::array()}};
      add_capture_metadata(missed);
      return missed;
    }
    Json slice = params;
    const uint64_t waited = whole_ms_between(started, clock.now());
    const uint64_t timeout = whole_param(params, "timeoutMs");
    slice["timeoutMs"] = timeout > waited ? timeout - waited : 0;
    return host_dispatch(method, slice);
  };
}

void invert(RgbImage& image) {
  for (uint8_t& channel : image.pixels) channel = static_cast<uint8_t>(255 - channel);
}

// The picture to read: a stored file's bytes as they are, or a screen crop
// prepared for recognition and encoded as PNG.
Result<std::vector<uint8_t>> ocr_source(BridgeContext& context, const Json& params) {
  if (const Json* image = json_member(params, "image"); image != nullptr && image->is_string()) {
    const std::string& name = image->get_ref<const std::string&>();
    const auto path = stored_file_path(name, "osr.ocr.read");
    if (!path) return path.error();
    auto bytes = read_regular_file_bytes(*path);
    if (!bytes) return bytes.error().with_context("osr.ocr.read: cannot read '" + name + "'");
    return std::move(*bytes);
  }

  auto area = parse_area_param(json_member(params, "area"), "osr.ocr.read");
  if (!area) return area.error();
  CaptureRect rect;
  if (*area) {
    rect = area_to_capture_rect(**area);
    if (animations_on(*context.state)) overlay_show_search_area(rect_json(**area));
  } else {
    const std::vector<DisplayRect> displays = cached_display_list();
    if (displays.empty()) return Error{"no display"};
    const DisplayRect& d = displays.front();
    rect = area_to_capture_rect(displays, ScreenArea{d.x, d.y, d.width, d.height});
  }

  auto captured = capture_area_cached(round_to_i32(rect.x), round_to_i32(rect.y), saturate_to_u32(std::round(rect.width)),
                                      saturate_to_u32(std::round(rect.height)));
  if (!captured) return captured.error();
  RgbImage crop = std::move(captured->image);

  const double scale = std::clamp(read_number_param(params, "scale").value_or(1.0), 1.0, kMaxReadScale);
  if (scale > 1.0) {
    crop = resize_nearest(crop, saturate_to_u32(std::trunc(crop.width * scale)), saturate_to_u32(std::trunc(crop.height * scale)));
  }

  const Json* invert_param = json_member(params, "invert");
  const bool may_invert = !(invert_param != nullptr && invert_param->is_boolean() && !invert_param->get<bool>());
  if (may_invert) {
    if (auto luma = mean_luma(crop); luma && *luma < kDarkCropLuma) {
      invert(crop);
      append_log(*context.state, "info", "ocr.read: dark crop inverted before recognition (mean luma < 110)");
    }
  }

  auto png = encode_png(crop.pixels, crop.width, crop.height, PixelLayout::Rgb, dpi_to_pixels_per_metre(96.0));
  if (!png) return png.error();
  return std::move(*png);
}

}  // namespace

SlicedWaitHooks text_search_wait(SharedState& state, const Json& host_params, SlicedWaitHooks given) {
  WaitClock& clock = *given.clock;
  auto host = given.host ? std::move(given.host) : host_text_wait(clock);
  const Json* case_sensitive = json_member(host_params, "caseSensitive");
  SearchLook search{json_string_or(host_params, "text"),
                    case_sensitive != nullptr && case_sensitive->is_boolean() && case_sensitive->get<bool>(),
                    {}};
  SlicedWaitHooks hooks;
  hooks.clock = &clock;
  hooks.host = [&state, &clock, host = std::move(host), search](std::string_view method,
                                                                const Json& params) mutable -> HostReply {
    search.began = clock.now();
    const auto deadline = search.began + std::chrono::milliseconds(whole_param(params, "timeoutMs"));
    const auto interval = std::chrono::milliseconds(whole_param(params, "intervalMs"));
    Json look = params;
    for (bool first = true;; first = false) {
      if (!first) search.began = clock.now();
      look["timeoutMs"] = whole_ms_between(search.began, deadline);
      HostReply reply = host(method, look);
      if (!reply || !drop_search_echoes(state, *reply, search) || !(*reply)["matches"].empty()) return reply;
      // Only echoes: the slice goes on looking, its last look at its end.
      const auto now = clock.now();
      if (now >= deadline) return reply;
      clock.sleep_for(std::min<WaitClock::duration>(interval, deadline - now));
    }
  };
  return hooks;
}

void ocr_options_params(const Json& options, Json& params) {
  if (const Json* engine = json_member(options, "engine"); engine != nullptr && engine->is_string()) {
    params["engine"] = *engine;
  }
  if (const Json* language = json_member(options, "language")) params["language"] = *language;
}

Json ocr_words_json(const std::vector<DisplayRect>& displays, const Json& matches) {
  return finder_results_of(displays, matches, "rect", "text");
}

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
  if (trimmed.empty()) return Error{"osr.ocr.findText: needs the text to look for ('*' and '?' wildcards)"};
  if (!desktop_scope(params)) {
    return Error{"osr.ocr.findText: the desktop app only searches the SCREEN — pass {scope: 'desktop'}"};
  }
  auto area = parse_area_param(json_member(params, "area"), "osr.ocr.findText");
  if (!area) return area.error();
  const double timeout = timeout_seconds(params, kDefaultTimeoutS);
  const bool required = miss_is_error(params);

  const uint64_t total_ms = seconds_to_ms(timeout);
  const auto interval = read_number_param(params, "interval");
  const Json* case_sensitive = json_member(params, "caseSensitive");
  Json host_params{{"text", trimmed},
                   {"timeoutMs", total_ms},
                   {"intervalMs", interval ? whole_part(std::max(*interval, kMinIntervalMs))
                                           : static_cast<uint64_t>(kDefaultIntervalMs)},
                   {"caseSensitive", case_sensitive != nullptr && case_sensitive->is_boolean() &&
                                         case_sensitive->get<bool>()}};
  ocr_options_params(params, host_params);

  maybe_show_display_border(context);
  if (*area) {
    host_params["searchArea"] = rect_json(area_to_capture_rect(**area));
    if (animations_on(*context.state)) overlay_show_search_area(rect_json(**area));
  }

  SlicedWaitHooks wait = text_search_wait(*context.state, host_params, SlicedWaitHooks{context.state->clock, {}});
  auto reply =
      sliced_wait(*context.state, kTextWait, "text '" + text + "'", std::move(host_params), total_ms, std::move(wait));
  if (!reply) return reply.error();
  const Json* matches = json_member(*reply, "matches");
  Json results = ocr_words_json(cached_display_list(), matches != nullptr ? *matches : Json::array());
  if (results.empty() && required) {
    return Error{"osr.ocr.findText('" + text + "'): nothing found within " + message_number(std::round(timeout)) +
                 "s on the screen" + (*area ? " inside the given area" : "")};
  }
  if (!results.empty()) results[0]["best"] = true;
  attach_capture_meta(results, *reply, *context.state);
  if (!results.empty() && animations_on(*context.state)) {
    overlay_show_match_marks(results_to_mark_rects(results), kMarkColor, kMarkMs);
  }
  return results;
}

Result<Json> op_ocr_read(BridgeContext& context, const Json& params) {
  auto image = ocr_source(context, params);
  if (!image) return image.error();

  const Json* engine = json_member(params, "engine");
  if (engine != nullptr && engine->is_string() && engine->get_ref<const std::string&>() == kAiEngine) {
    const ResolvedAiProvider provider = resolve_ai_provider(settings_snapshot(*context.state));
    append_log(*context.state, "info", "ocr.read via the AI provider (" + describe_ai_provider(provider) + ")");
    const std::vector<std::vector<uint8_t>> images{std::move(*image)};
    auto answer = ai_request_for_run(*context.state, provider, kAiTranscriptionPrompt, images, kOcrReadTask);
    if (!answer) return answer.error();
    return Json(std::string(trim_text(answer->text)));
  }

  if (auto ready = wait_for_ocr_models(*context.state); !ready) return ready.error();
  Json host_params{{"content", base64_encode(*image)}};
  image->clear();
  ocr_options_params(params, host_params);
  HostReply reply = call_host_method("ocr_image", std::move(host_params));
  if (!reply) return reply.error();
  const Json* text = json_member(*reply, "text");
  return Json(text != nullptr && text->is_string() ? text->get<std::string>() : std::string());
}

}  // namespace ostrel
