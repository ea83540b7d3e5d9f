/*
 * Runs the host's wait for text. read_text_wait checks the parameters and fills in defaults, then
 * wait_for_text hands poll_until one pass at a time. Each pass captures the display, crops it to
 * the search area and reads it with OCR. It keeps the words or lines that match the pattern, moved
 * from image pixels into screen pixels and ordered top to bottom, then left to right. A hook may
 * then drop some matches. The rest are answered as JSON together with the last capture's metadata.
 * The JSON helpers shift and order matches that are given as JSON.
 */
#include "ocr/text_wait.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "backend/capture_backend.h"
#include "capture/capture_cache.h"
#include "common/number_params.h"
#include "common/numbers.h"
#include "common/rect_params.h"
#include "common/text.h"
#include "ocr/ocr_models.h"
#include "ocr/text_pattern.h"

namespace ostrel {
namespace {

// These defaults apply when timeoutMs or intervalMs is absent. An interval below kMinIntervalMs is
// raised to it.
constexpr int64_t kDefaultTimeoutMs = 10000;
constexpr int64_t kDefaultIntervalMs = 300;
constexpr int64_t kMinIntervalMs = 50;

// Counts runs of non-white-space code points: "  ab c " gives 2, and a blank text gives 0.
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
  // An unsigned value above INT64_MAX cannot fit, so it counts as missing and sorts last instead
  // of wrapping to a negative number.
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  // A number with a fraction, such as 3.5, also counts as missing.
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

RectI64 shifted_rect(int64_t offset_x, int64_t offset_y, const RectI64& rect) {
  return RectI64{saturating_add(rect.x, offset_x), saturating_add(rect.y, offset_y), rect.width, rect.height};
}

TextMatch text_match(const std::string& text, const RectF64& rect, int64_t offset_x, int64_t offset_y) {
  // Each of the four values is rounded on its own. The width is not derived from the rounded
  // edges.
  const RectI64 rounded{round_to_i64(rect.x), round_to_i64(rect.y), round_to_i64(rect.width),
                        round_to_i64(rect.height)};
  return TextMatch{text, shifted_rect(offset_x, offset_y, rounded)};
}

// Pins a coordinate into [0, limit]. For example, an area edge at -20 on an image 1920 wide
// becomes 0, and one at 2500 becomes 1920.
int64_t clamp_to(int64_t v, uint32_t limit) { return std::clamp<int64_t>(v, 0, limit); }

}  // namespace

Json shift_rect_json(int64_t offset_x, int64_t offset_y, const Json& rect) {
  return rect_json(shifted_rect(offset_x, offset_y, read_rect_rounded_or_zero(rect)));
}

void sort_matches_reading_order(Json& matches) {
  if (!matches.is_array()) return;
  auto key = [](const Json& m, std::string_view k) {
    auto v = whole_value(m, k);
    // A missing value gets true as its first element, and true orders after false, so it comes
    // last. Present values compare by number.
    return std::pair(!v.has_value(), v.value_or(0));
  };
  std::stable_sort(matches.begin(), matches.end(), [&](const Json& a, const Json& b) {
    return std::pair(key(a, "y"), key(a, "x")) < std::pair(key(b, "y"), key(b, "x"));
  });
}

void sort_text_matches(std::vector<TextMatch>& matches) {
  std::stable_sort(matches.begin(), matches.end(), [](const TextMatch& a, const TextMatch& b) {
    return std::pair(a.rect.y, a.rect.x) < std::pair(b.rect.y, b.rect.x);
  });
}

Json text_matches_json(const std::vector<TextMatch>& matches) {
  Json out = Json::array();
  for (const TextMatch& m : matches) out.push_back(Json{{"rect", rect_json(m.rect)}, {"text", m.text}});
  return out;
}

Json match_ocr_answer(const std::vector<OcrLine>& lines, std::string_view pattern, bool case_sensitive,
                      int64_t offset_x, int64_t offset_y) {
  return text_matches_json(text_matches(lines, pattern, case_sensitive, offset_x, offset_y));
}

std::vector<TextMatch> text_matches(const std::vector<OcrLine>& lines, std::string_view pattern,
                                    bool case_sensitive, int64_t offset_x, int64_t offset_y) {
  std::vector<TextMatch> matches;
  // A pattern of one token is matched against each word on its own, so "Sa*" finds the word "Save"
  // and answers that word's box.
  if (token_count(pattern) == 1) {
    const std::u32string wanted = text_chars(case_sensitive, pattern);
    for (const OcrLine& line : lines) {
      for (const OcrWord& word : line.words) {
        if (!wildcard_match(wanted, text_chars(case_sensitive, word.text))) continue;
        matches.push_back(text_match(word.text, RectF64{word.x, word.y, word.width, word.height}, offset_x, offset_y));
      }
    }
    return matches;
  }
  // With several tokens, stars around the pattern let it match anywhere in a line. "Save as"
  // matches "File Save as...", and the match answers the whole line.
  const std::u32string wanted = text_chars(case_sensitive, "*" + std::string(pattern) + "*");
  for (const OcrLine& line : lines) {
    if (!wildcard_match(wanted, text_chars(case_sensitive, line.text))) continue;
    // A matching line without words has no box to answer, so it is skipped.
    if (line.words.empty()) continue;
    // The box is the union of the words' boxes. Words at x 10, width 30 and at x 50, width 20 give
    // left 10, right 70 and width 60.
    double left = std::numeric_limits<double>::infinity(), top = left;
    double right = -std::numeric_limits<double>::infinity(), bottom = right;
    for (const OcrWord& word : line.words) {
      left = std::min(left, word.x);
      top = std::min(top, word.y);
      right = std::max(right, word.x + word.width);
      bottom = std::max(bottom, word.y + word.height);
    }
    matches.push_back(text_match(line.text, RectF64{left, top, right - left, bottom - top}, offset_x, offset_y));
  }
  return matches;
}

Result<TextWait> read_text_wait(const Json& params) {
  const Json* text = json_member(params, "text");
  // Only text that is not blank after trimming is accepted, but the pattern keeps the text
  // untrimmed.
  if (text == nullptr || !text->is_string() || trim_text(text->get_ref<const std::string&>()).empty()) {
    return Error{ErrorKind::bad_params, "missing 'text' (pattern, '*'/'?' wildcards)"};
  }
  TextWait wait;
  wait.pattern = text->get<std::string>();
  const Json* cs = json_member(params, "caseSensitive");
  // Only the boolean true makes the match case-sensitive; any other value leaves it
  // case-insensitive.
  wait.case_sensitive = cs != nullptr && cs->is_boolean() && cs->get<bool>();
  wait.timeout_ms = whole_non_negative(params, "timeoutMs").value_or(kDefaultTimeoutMs);
  // An intervalMs of 10 becomes 50, and a missing one becomes 300.
  wait.interval_ms = std::max(kMinIntervalMs, whole_non_negative(params, "intervalMs").value_or(kDefaultIntervalMs));
  wait.display_hint = read_rect_param(params, "displayHint");
  if (const Json* a = json_member(params, "searchArea")) wait.search_area = parse_rect_f64(*a);
  return wait;
}

Result<TextWaitResult> wait_for_text(const TextWait& wait, WaitClock& clock, std::stop_token stop,
                                     const TextWaitHooks& hooks) {
  // The interval paces the passes and also bounds a pass's wait for the OCR models.
  const auto interval = saturated_ms(uint64_t(wait.interval_ms));
  std::vector<TextMatch> matches;
  const auto look = [&]() -> Result<PollStep> {
    matches.clear();
    const auto began = clock.now();
    // Such a pass ends without capturing anything.
    if (hooks.miss_while_models_load && !access_ocr_engine_within(interval)) return PollStep::again;
    OSTREL_TRY_ASSIGN(const CaptureFrame frame, capture_display(wait.display_hint, stop));
    // The wait records each capture once more itself, after the capture
    // layer did: its captureId steps by two per pass.
    record_last_capture(std::nullopt);
    // The frame's origin, scaled to its pixels, is subtracted to turn the search area into image
    // coordinates. With origin 1920 and scale 1, an area at x 2000 crops from x 80.
    const double px = frame.scale * frame.origin_x;
    const double py = frame.scale * frame.origin_y;
    const RgbaImage& whole = frame.image;
    RectU32 crop{0, 0, whole.width, whole.height};
    if (const auto& area = wait.search_area) {
      const int64_t x0 = clamp_to(round_to_i64(area->x - px), whole.width);
      const int64_t y0 = clamp_to(round_to_i64(area->y - py), whole.height);
      const int64_t x1 = clamp_to(round_to_i64(area->x + area->width - px), whole.width);
      const int64_t y1 = clamp_to(round_to_i64(area->y + area->height - py), whole.height);
      // An area off the display: nothing to read.
      if (x0 >= x1 || y0 >= y1) return PollStep::again;
      // Here x0 < x1 and y0 < y1, so the sizes are positive and within the image.
      crop = RectU32{uint32_t(x0), uint32_t(y0), uint32_t(x1 - x0), uint32_t(y1 - y0)};
    }
    OSTREL_TRY_ASSIGN(const auto lines, read_text(rgb_crop(whole, crop)));
    // The offset adds the display's origin and the crop's corner back. A word at x 5 in the crop
    // above lies at 1920 + 80 + 5 = 2005.
    const int64_t offset_x = saturating_add(round_to_i64(px), crop.x);
    const int64_t offset_y = saturating_add(round_to_i64(py), crop.y);
    matches = text_matches(lines, wait.pattern, wait.case_sensitive, offset_x, offset_y);
    sort_text_matches(matches);
    // The hook sees the matches already in reading order. If it removes all of them, the pass
    // returns again.
    if (hooks.drop_matches) hooks.drop_matches(matches, began);
    return matches.empty() ? PollStep::again : PollStep::done;
  };
  OSTREL_TRY_ASSIGN(const PollEnd end, poll_until(clock, stop, saturated_ms(uint64_t(wait.timeout_ms)),
                                                  interval, look, hooks.progress));
  // When the wait ends without success, no matches are answered, whatever the last pass left
  // behind.
  if (!end.done) matches.clear();
  // The capture record is read after the wait ends, so it describes the last pass's capture.
  return TextWaitResult{end.done, std::move(matches), end.elapsed_ms, last_capture_info()};
}

Json text_wait_reply(const TextWaitResult& result) {
  Json answer{{"elapsedMs", result.elapsed_ms}, {"found", result.found}, {"matches", text_matches_json(result.matches)}};
  add_capture_metadata(answer, result.capture);
  return answer;
}

HostReply run_wait_for_text(const Json& params, std::stop_token stop) {
  auto wait = read_text_wait(params);
  if (!wait) return wait.error();
  // No hooks are passed, so a pass waits for the OCR models as long as they take and drops no
  // match.
  auto result = wait_for_text(*wait, steady_wait_clock(), std::move(stop));
  if (!result) return result.error();
  return text_wait_reply(*result);
}

}  // namespace ostrel
