/*
 * Builds the JSON answers of the screen finders. Each hit rectangle arrives in capture
 * coordinates, has both corners mapped to screen points and rounded, and gets a centre. Image
 * matches also carry a score, and colour regions are ranked by area. flag_best_score and
 * finder_result_objects mark one result "best", and colour regions are then put into reading order
 * with reading_order_cmp. The other helpers read a finder's options (timeout, required, scope) and
 * turn numbers into milliseconds or message text.
 */
#include "runtime/finder_results.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "capture/capture_cache.h"
#include "common/host_reply.h"
#include "runtime/capture_mapping.h"

namespace ostrel {
namespace {

// A null object, or no number under `key`, reads as 0.
double number_or_zero(const Json* object, std::string_view key) {
  return object != nullptr ? json_number_member(*object, key).value_or(0.0) : 0.0;
}

double rect_number(const Json& result, std::string_view key) {
  const Json* rect = json_member(result, "rect");
  return number_or_zero(rect, key);
}

double member_number(const Json& result, std::string_view key) { return number_or_zero(&result, key); }

}  // namespace

Json finder_result_json(const std::vector<DisplayRect>& displays, double x, double y, double width, double height) {
  // The two corners are mapped separately, so the size below is measured between screen points
  // rather than scaled from capture pixels.
  const ScreenPoint top_left = capture_point_to_screen(displays, x, y);
  const ScreenPoint bottom_right = capture_point_to_screen(displays, x + width, y + height);
  // Corners are rounded before the size is taken, so width and height are differences of whole
  // points.
  const double l = std::round(top_left.x);
  const double t = std::round(top_left.y);
  const double r = std::round(bottom_right.x);
  const double b = std::round(bottom_right.y);
  // Whole points: the centre drops the half of an odd size, as an integer halving would.
  const double cx = l + std::trunc((r - l) / 2.0);
  // With top 10 and bottom 15 the height is 5 and cy is 10 + trunc(2.5) = 12.
  const double cy = t + std::trunc((b - t) / 2.0);
  return Json{{"rect", Json{{"left", finite_or_null(l)},
                            {"top", finite_or_null(t)},
                            {"width", finite_or_null(r - l)},
                            {"height", finite_or_null(b - t)}}},
              {"x", finite_or_null(cx)},
              {"y", finite_or_null(cy)},
              {"scope", "desktop"},
              {"best", false}};
}

Json image_matches_json(const std::vector<DisplayRect>& displays, const std::vector<MatchRect>& matches) {
  Json out = Json::array();
  for (const MatchRect& m : matches) {
    Json result = finder_result_json(displays, m.x, m.y, m.width, m.height);
    result["score"] = finite_or_null(static_cast<double>(m.score));
    out.push_back(std::move(result));
  }
  return out;
}

void flag_best_score(Json& results) {
  // A non-array or an empty array gets no best flag.
  if (!results.is_array() || results.empty()) return;
  size_t best = 0;
  // Starting below every value lets the first result qualify even with a negative score, so a
  // non-empty array always gets exactly one best.
  double best_score = -std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < results.size(); ++i) {
    const Json* score = json_member(results[i], "score");
    const double value = score != nullptr && score->is_number() ? score->get<double>() : 0.0;
    // With >= the last of equal scores wins; a result without a numeric score competes as 0.
    if (value >= best_score) {
      best_score = value;
      best = i;
    }
  }
  results[best]["best"] = true;
}

Json finder_result_objects(const std::vector<DisplayRect>& displays, const std::vector<RectI64>& regions) {
  std::vector<Json> results;
  for (const RectI64& r : regions) {
    results.push_back(finder_result_json(displays, static_cast<double>(r.x), static_cast<double>(r.y),
                                         static_cast<double>(r.width), static_cast<double>(r.height)));
  }
  // With no regions the answer is an empty array and nothing is flagged best.
  if (results.empty()) return Json::array();

  size_t best = 0;
  double best_area = -std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < results.size(); ++i) {
    // Area of the rounded screen rectangle; >= lets the later of equal areas win.
    const double area = rect_number(results[i], "width") * rect_number(results[i], "height");
    if (area >= best_area) {
      best_area = area;
      best = i;
    }
  }
  results[best]["best"] = true;

  // Half the height of the first region in the host's order, at least one point; a height of 30
  // gives 15, and centres at y 44 and 52 both round to row 3.
  const double band = std::max(0.5 * rect_number(results.front(), "height"), 1.0);
  // stable_sort keeps the host's order among results in the same row with the same x.
  std::stable_sort(results.begin(), results.end(),
                   [band](const Json& a, const Json& b) { return reading_order_cmp(band, a, b); });
  return Json(std::move(results));
}

void attach_capture_info(Json& results, const LastCaptureInfo& capture, SharedState& state) {
  Json facts = Json::object();
  add_capture_metadata(facts, capture);
  attach_capture_meta(results, facts, state);
}

bool reading_order_cmp(double band, const Json& a, const Json& b) {
  // A row is the centre's y divided by the band, rounded to the nearest whole number; a missing y
  // reads as 0.
  const double row_a = std::round(member_number(a, "y") / band);
  const double row_b = std::round(member_number(b, "y") / band);
  if (row_a != row_b) return row_a < row_b;
  return member_number(a, "x") < member_number(b, "x");
}

std::vector<MarkRect> results_to_mark_rects(const Json& results) {
  std::vector<MarkRect> marks;
  if (!results.is_array()) return marks;
  // Every element gives a mark, and a result without a rect gives one of zeros.
  for (const Json& result : results) {
    marks.push_back(MarkRect{rect_number(result, "left"), rect_number(result, "top"), rect_number(result, "width"),
                             rect_number(result, "height")});
  }
  return marks;
}

std::string message_number(double value) {
  char buffer[64];
  // Plain digits for whole values that a double holds exactly.
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
    // Below 1e15 the value converts to int64_t exactly, and 64 bytes hold any int64_t, so the
    // error code is not checked here.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<int64_t>(value));
    return std::string(buffer, end);
  }
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  // Other values use the shortest form that reads back the same; a failed conversion gives "NaN".
  return ec == std::errc() ? std::string(buffer, end) : std::string("NaN");
}

uint64_t seconds_to_ms(double seconds) {
  const double ms = std::round(seconds * 1000.0);
  // The negated test sends NaN, zero and negative times to 0; 1.5 s gives 1500.
  if (!(ms > 0.0)) return 0;
  // The constant becomes 2^64 as a double, so anything at or above it saturates instead of
  // overflowing the cast.
  if (ms >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(ms);
}

uint64_t whole_part(double value) {
  // NaN, zero and negatives give 0; other values are truncated toward zero, so 2.9 gives 2.
  if (!(value > 0.0)) return 0;
  if (value >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

double timeout_seconds(const Json& params, double fallback) {
  const Json* timeout = json_member(params, "timeout");
  // A missing or non-numeric timeout uses the fallback; zero is kept as given.
  if (timeout == nullptr || !timeout->is_number()) return fallback;
  const double seconds = timeout->get<double>();
  return seconds < 0.0 ? fallback : seconds;
}

bool miss_is_error(const Json& params) {
  const Json* required = json_member(params, "required");
  // Only the boolean false returns false; a missing member, true or the string "false" all make a
  // miss an error.
  return !(required != nullptr && required->is_boolean() && !required->get<bool>());
}

bool desktop_scope(const Json& params) {
  const Json* scope = json_member(params, "scope");
  // Any other value, including a missing scope, is not desktop.
  return scope != nullptr && scope->is_string() && scope->get_ref<const std::string&>() == "desktop";
}

}  // namespace ostrel
