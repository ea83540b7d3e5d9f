#include "ocr/text_wait.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "backend/capture_backend.h"
#include "capture/capture_cache.h"
#include "capture/displays.h"
#include "common/base64.h"
#include "common/text.h"
#include "image/png_codec.h"
#include "ocr/ocr_image.h"
#include "ocr/text_pattern.h"

namespace ostrel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kDefaultTimeoutMs = 10000;
constexpr int64_t kDefaultIntervalMs = 300;
constexpr int64_t kMinIntervalMs = 50;

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

double number_or_zero(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  if (v == nullptr) return 0;
  return json_to_double(*v).value_or(0);
}

const Json& array_member(const Json& object, std::string_view key) {
  static const Json kEmpty = Json::array();
  const Json* v = json_member(object, key);
  return v != nullptr && v->is_array() ? *v : kEmpty;
}

std::string string_member(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

size_t token_count(std::string_view text) {
  size_t count = 0;
  bool in_token = false;
  for (char32_t c : utf8_code_points(text)) {
    const bool space = is_unicode_white_space(c);
    if (!space && !in_token) ++count;
    in_token = !space;
  }
  return count;
}

// A whole number in the signed 64-bit range, else nothing (which sorts last).
std::optional<int64_t> whole_value(const Json& match, std::string_view key) {
  const Json* rect = json_member(match, "rect");
  const Json* v = rect != nullptr ? json_member(*rect, key) : nullptr;
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

Json nullable_ms(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

Json wait_answer(bool found, int64_t elapsed_ms, Json matches) {
  const LastCaptureInfo info = last_capture_info();
  return Json{{"captureAgeMs", nullable_ms(info.capture_age_ms)},
              {"captureId", info.capture_id},
              {"captureTimeMs", nullable_ms(info.capture_time_ms)},
              {"elapsedMs", elapsed_ms},
              {"found", found},
              {"matches", std::move(matches)}};
}

int64_t clamp_to(int64_t v, uint32_t limit) { return std::clamp<int64_t>(v, 0, limit); }

}  // namespace

Json shift_rect_json(int64_t offset_x, int64_t offset_y, const Json& rect) {
  const int64_t x = round_to_i64(number_or_zero(rect, "x"));
  const int64_t y = round_to_i64(number_or_zero(rect, "y"));
  return Json{{"height", round_to_i64(number_or_zero(rect, "height"))},
              {"width", round_to_i64(number_or_zero(rect, "width"))},
              {"x", saturating_add(x, offset_x)},
              {"y", saturating_add(y, offset_y)}};
}

void sort_matches_reading_order(Json& matches) {
  if (!matches.is_array()) return;
  auto key = [](const Json& m, std::string_view k) {
    auto v = whole_value(m, k);
    return std::pair(!v.has_value(), v.value_or(0));
  };
  std::stable_sort(matches.begin(), matches.end(), [&](const Json& a, const Json& b) {
    return std::pair(key(a, "y"), key(a, "x")) < std::pair(key(b, "y"), key(b, "x"));
  });
}

Json match_ocr_answer(const Json& answer, std::string_view pattern, bool case_sensitive, int64_t offset_x,
                      int64_t offset_y) {
  Json matches = Json::array();
  const Json& lines = array_member(answer, "lines");
  if (token_count(pattern) == 1) {
    const std::u32string wanted = text_chars(case_sensitive, pattern);
    for (const Json& line : lines) {
      for (const Json& word : array_member(line, "words")) {
        const std::string text = string_member(word, "text");
        if (!wildcard_match(wanted, text_chars(case_sensitive, text))) continue;
        const Json* rect = json_member(word, "rect");
        matches.push_back(Json{{"rect", shift_rect_json(offset_x, offset_y, rect ? *rect : Json())}, {"text", text}});
      }
    }
    return matches;
  }
  const std::u32string wanted = text_chars(case_sensitive, "*" + std::string(pattern) + "*");
  for (const Json& line : lines) {
    const std::string text = string_member(line, "text");
    if (!wildcard_match(wanted, text_chars(case_sensitive, text))) continue;
    const Json& words = array_member(line, "words");
    if (words.empty()) continue;
    double left = std::numeric_limits<double>::infinity(), top = left;
    double right = -std::numeric_limits<double>::infinity(), bottom = right;
    for (const Json& word : words) {
      const Json* r = json_member(word, "rect");
      const Json rect = r ? *r : Json();
      const double x = number_or_zero(rect, "x"), y = number_or_zero(rect, "y");
      left = std::min(left, x);
      top = std::min(top, y);
      right = std::max(right, x + number_or_zero(rect, "width"));
      bottom = std::max(bottom, y + number_or_zero(rect, "height"));
    }
    const Json rect{{"height", bottom - top}, {"width", right - left}, {"x", left}, {"y", top}};
    matches.push_back(Json{{"rect", shift_rect_json(offset_x, offset_y, rect)}, {"text", text}});
  }
  return matches;
}

HostReply run_wait_for_text(const Json& params) {
  const Json* text = json_member(params, "text");
  if (text == nullptr || !text->is_string() || trim_text(text->get_ref<const std::string&>()).empty()) {
    return Error{"bad_params: missing 'text' (pattern, '*'/'?' wildcards)"};
  }
  const std::string pattern = text->get<std::string>();
  const Json* cs = json_member(params, "caseSensitive");
  const bool case_sensitive = cs != nullptr && cs->is_boolean() && cs->get<bool>();
  auto whole_ms = [&](std::string_view key) -> std::optional<int64_t> {
    const Json* v = json_member(params, key);
    if (v == nullptr) return std::nullopt;
    auto n = json_to_whole_i64(*v);
    if (!n || *n < 0) return std::nullopt;
    return n;
  };
  const int64_t timeout_ms = whole_ms("timeoutMs").value_or(kDefaultTimeoutMs);
  const int64_t interval_ms = std::max(kMinIntervalMs, whole_ms("intervalMs").value_or(kDefaultIntervalMs));
  const auto hint = read_rect_param(params, "displayHint");
  std::optional<RectF64> area;
  if (const Json* a = json_member(params, "searchArea")) area = parse_rect_f64(*a);

  Json ocr_params = params;
  ocr_params.erase("path");
  const auto start = Clock::now();
  while (true) {
    Json matches = Json::array();
    auto frame = capture_display(hint);
    if (!frame) return Error{frame.error()};
    // The wait records each capture once more itself, after the capture
    // layer did: its captureId steps by two per pass.
    record_last_capture(std::nullopt);
    const double px = frame->scale * frame->origin_x;
    const double py = frame->scale * frame->origin_y;
    const RgbaImage& whole = frame->image;
    RgbaImage cropped;
    const RgbaImage* image = &whole;
    int64_t crop_x = 0, crop_y = 0;
    bool misses = false;
    if (area) {
      const int64_t x0 = clamp_to(round_to_i64(area->x - px), whole.width);
      const int64_t y0 = clamp_to(round_to_i64(area->y - py), whole.height);
      const int64_t x1 = clamp_to(round_to_i64(area->x + area->width - px), whole.width);
      const int64_t y1 = clamp_to(round_to_i64(area->y + area->height - py), whole.height);
      if (x0 >= x1 || y0 >= y1) {
        misses = true;
      } else {
        cropped = crop_rgba(whole, uint32_t(x0), uint32_t(y0), uint32_t(x1 - x0), uint32_t(y1 - y0));
        image = &cropped;
        crop_x = x0;
        crop_y = y0;
      }
    }
    if (!misses) {
      const RgbImage rgb = rgb_from_rgba(image->pixels, image->width, image->height);
      auto png =
          encode_png(rgb.pixels, rgb.width, rgb.height, PixelLayout::Rgb, dpi_to_pixels_per_metre(96.0 * frame->scale));
      if (!png) return Error{"ocr_failed: encode capture: " + png.error()};
      ocr_params["content"] = base64_encode(*png);
      auto answer = run_ocr_image(ocr_params);
      if (!answer) return Error{answer.error()};
      const int64_t offset_x = saturating_add(round_to_i64(px), crop_x);
      const int64_t offset_y = saturating_add(round_to_i64(py), crop_y);
      matches = match_ocr_answer(*answer, pattern, case_sensitive, offset_x, offset_y);
      sort_matches_reading_order(matches);
    }
    const int64_t elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (!matches.empty()) return wait_answer(true, elapsed_ms, std::move(matches));
    if (elapsed_ms >= timeout_ms) return wait_answer(false, elapsed_ms, Json::array());
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
  }
}

}  // namespace ostrel
