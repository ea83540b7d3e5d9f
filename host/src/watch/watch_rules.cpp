#include "watch/watch_rules.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>
#include <utility>

#include "capture/color_methods.h"
#include "capture/image_param.h"
#include "common/base64.h"
#include "image/png_codec.h"
#include "input/mouse_methods.h"
#include "input/typing_methods.h"
#include "matching/template_match.h"
#include "ocr/ocr_image.h"
#include "ocr/text_pattern.h"

namespace ostrel {
namespace {

using std::chrono::milliseconds;

constexpr size_t kMaxRules = 16;

// A JSON whole number of 0 or more; nothing for anything else.
std::optional<uint64_t> whole_non_negative(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  auto n = json_to_whole_i64(*v);
  if (!n || *n < 0) return std::nullopt;
  return static_cast<uint64_t>(*n);
}

uint64_t capped(const Json& object, std::string_view key, uint64_t high, uint64_t fallback) {
  return std::min(whole_non_negative(object, key).value_or(fallback), high);
}

uint64_t clamped(const Json& object, std::string_view key, uint64_t low, uint64_t high, uint64_t fallback) {
  auto v = whole_non_negative(object, key);
  return v ? std::clamp(*v, low, high) : fallback;
}

std::optional<double> number_member(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  return v == nullptr ? std::nullopt : json_to_double(*v);
}

const std::string* string_member(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

uint64_t whole_ms_between(WatchClock::time_point from, WatchClock::time_point to) {
  const auto n = std::chrono::duration_cast<milliseconds>(to - from).count();
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

// The pieces of a text between Unicode white space, each lower-cased.
std::vector<std::u32string> lower_case_pieces(std::string_view text) {
  std::vector<std::u32string> pieces;
  std::u32string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    pieces.push_back(text_chars(false, code_points_utf8(piece)));
    piece.clear();
  };
  for (char32_t c : utf8_code_points(text)) {
    if (is_unicode_white_space(c)) {
      flush();
    } else {
      piece.push_back(c);
    }
  }
  flush();
  return pieces;
}

Result<WatchKind> parse_watch_kind(const Json& watch, const std::string& kind) {
  if (kind == "text") {
    const std::string* text = string_member(watch, "text");
    if (text == nullptr) return Error{"bad_params: text watch missing 'text'"};
    TextWatch w;
    w.words = lower_case_pieces(*text);
    if (w.words.empty()) return Error{"bad_params: text watch is empty"};
    if (const std::string* language = string_member(watch, "language")) w.language = *language;
    const std::string* engine = string_member(watch, "engine");
    w.engine = engine != nullptr && *engine == kLocalOcrEngineName;
    return WatchKind{std::move(w)};
  }
  if (kind == "color") {
    const std::string* text = string_member(watch, "color");
    if (text == nullptr) return Error{"bad_params: color watch missing 'color'"};
    auto color = parse_color_text(*text);
    if (!color) return Error{color.error()};
    ColorWatch w;
    w.color = *color;
    w.tolerance = static_cast<uint8_t>(capped(watch, "tolerance", 255, 0));
    w.min_width = static_cast<uint32_t>(capped(watch, "minWidth", UINT32_MAX, 3));
    w.min_height = static_cast<uint32_t>(capped(watch, "minHeight", UINT32_MAX, 3));
    return WatchKind{std::move(w)};
  }
  if (kind == "image") {
    const Json* pattern = json_member(watch, "pattern");
    if (pattern == nullptr) return Error{"bad_params: image watch missing 'pattern'"};
    auto image = decode_image_param(*pattern, "pattern");
    if (!image) return Error{image.error()};
    ImageWatch w;
    w.pattern = std::move(image->image);
    w.min_score = static_cast<float>(number_member(watch, "minScore").value_or(0.8));
    return WatchKind{std::move(w)};
  }
  if (kind == "still") {
    if (json_member(watch, "area") == nullptr) return Error{"bad_params: a 'still' watch needs an 'area'"};
    return WatchKind{StillWatch{clamped(watch, "stillMs", 100, 30000, 1000)}};
  }
  return Error{"bad_params: unknown watch kind '" + kind + "'"};
}

Result<RuleAction> parse_action(const Json& rule) {
  const Json* action = json_member(rule, "action");
  if (action == nullptr) return Error{"bad_params: rule missing 'action'"};
  RuleAction out;
  if (const std::string* keys = string_member(*action, "keys")) out.keys = *keys;
  if (const Json* click = json_member(*action, "click")) {
    auto x = number_member(*click, "x");
    if (!x) return Error{"bad_params: click.x"};
    auto y = number_member(*click, "y");
    if (!y) return Error{"bad_params: click.y"};
    out.click = ClickAction{*x, *y, whole_non_negative(*click, "button").value_or(0)};
  }
  return out;
}

uint64_t default_interval_ms(const WatchKind& watch) {
  if (std::holds_alternative<TextWatch>(watch)) return 250;
  if (std::holds_alternative<StillWatch>(watch)) return 100;
  return 40;
}

// ---- The watch loop ----

// The display captured for one tick, with its origin in physical pixels.
struct TickFrame {
  RgbImage image;
  double scale = 1.0;
  double ox = 0;
  double oy = 0;
  int64_t origin_x = 0;  // ox and oy rounded
  int64_t origin_y = 0;
};

enum class Look { Hit, Skip, Miss };

// Moves a hit from crop pixels to screen pixels. Unsigned arithmetic: only
// absurd origins overflow, and they wrap rather than trap.
WatchHit to_screen(const WatchHit& hit, const CroppedArea& crop, const TickFrame& frame) {
  WatchHit out = hit;
  out.x = static_cast<int64_t>(crop.offset_x + static_cast<uint64_t>(frame.origin_x) + static_cast<uint64_t>(hit.x));
  out.y = static_cast<int64_t>(crop.offset_y + static_cast<uint64_t>(frame.origin_y) + static_cast<uint64_t>(hit.y));
  return out;
}

std::optional<WatchHit> color_hit(const ColorWatch& w, const RgbImage& crop) {
  const auto regions = detect_color_regions(crop, w.color, w.tolerance, w.min_width, w.min_height);
  const ColorRegion* best = nullptr;
  for (const auto& r : regions) {
    if (best == nullptr || r.x < best->x) best = &r;  // ties keep reading order
  }
  if (best == nullptr) return std::nullopt;
  return WatchHit{best->x, best->y, best->width, best->height};
}

std::optional<WatchHit> image_hit(const ImageWatch& w, const RgbImage& crop) {
  SearchOptions options;
  options.max_results = 16;
  options.min_score = w.min_score;
  options.scale = 1.0f;
  options.allow_size_variation = false;
  const auto matches = search_template(crop, w.pattern, options);
  const MatchRect* best = nullptr;
  for (const auto& m : matches) {
    if (best == nullptr || m.x < best->x || (m.x == best->x && m.score > best->score)) best = &m;
  }
  if (best == nullptr) return std::nullopt;
  return WatchHit{best->x, best->y, best->width, best->height};
}

std::optional<WatchHit> text_hit(const TextWatch& w, const RgbImage& crop, double scale) {
  auto png = encode_png(crop.pixels, crop.width, crop.height, PixelLayout::Rgb, dpi_to_pixels_per_metre(96.0 * scale));
  if (!png) return std::nullopt;
  Json params{{"content", base64_encode(*png)}};
  if (w.language) params["language"] = *w.language;
  if (w.engine) params["engine"] = std::string(kLocalOcrEngineName);
  // A failing OCR (models missing, say) only means the text is not seen.
  auto answer = run_ocr_image(params);
  if (!answer) return std::nullopt;
  return find_text_watch_hit(*answer, w.words);
}

// Rule steps 2 and 3: the hit in screen pixels, or why there is none.
Look look_for_hit(ReflexRule& rule, const TickFrame& frame, WatchClock::time_point now, WatchHit& hit) {
  const bool still = std::holds_alternative<StillWatch>(rule.watch);
  auto crop = crop_capture_area(frame.image, rule.area, frame.ox, frame.oy);
  if (!crop) return still ? Look::Skip : Look::Miss;

  std::optional<WatchHit> found;
  if (const auto* w = std::get_if<StillWatch>(&rule.watch)) {
    if (rule.previous_crop.observe(std::move(crop->image)) != CropChange::same) {
      rule.still_since = now;
      return Look::Skip;
    }
    if (whole_ms_between(rule.still_since, now) < w->still_ms) return Look::Skip;
    rule.still_since = now;
    found = WatchHit{0, 0, rule.area->width, rule.area->height};
  } else if (const auto* w = std::get_if<ColorWatch>(&rule.watch)) {
    found = color_hit(*w, crop->image);
  } else if (const auto* w = std::get_if<ImageWatch>(&rule.watch)) {
    found = image_hit(*w, crop->image);
  } else if (const auto* w = std::get_if<TextWatch>(&rule.watch)) {
    found = text_hit(*w, crop->image, frame.scale);
  }
  if (!found) return Look::Miss;
  hit = to_screen(*found, *crop, frame);
  return Look::Hit;
}

// Rule steps 4 and 5 for the watches that have them.
Look check_conditions(ReflexRule& rule, const WatchHit& hit, WatchClock::time_point now) {
  if (rule.left_below && !(static_cast<double>(hit.x) < *rule.left_below)) return Look::Miss;
  if (rule.reaches_below &&
      !(static_cast<double>(hit.y) + static_cast<double>(hit.height) >= *rule.reaches_below)) {
    return Look::Miss;
  }
  if (rule.present_ms > 0) {
    if (!rule.present_since) rule.present_since = now;
    if (whole_ms_between(*rule.present_since, now) < rule.present_ms) return Look::Skip;
    rule.present_since.reset();
  }
  return Look::Hit;
}

Json firing_json(uint64_t t, size_t rule, const WatchHit& hit, const std::string& action) {
  return Json{{"action", action}, {"height", hit.height}, {"rule", rule}, {"t", t},
              {"width", hit.width}, {"x", hit.x},         {"y", hit.y}};
}

Json reply_json(Json firings, WatchClock::time_point start, const char* ended) {
  return Json{{"elapsedMs", whole_ms_between(start, WatchClock::now())}, {"ended", ended},
              {"firings", std::move(firings)}};
}

}  // namespace

Result<ReflexRule> parse_reflex_rule(const Json& rule, WatchClock::time_point start) {
  const Json* watch = json_member(rule, "watch");
  if (watch == nullptr) return Error{"bad_params: rule missing 'watch'"};
  const std::string* kind = string_member(*watch, "kind");
  if (kind == nullptr) return Error{"bad_params: watch missing 'kind' (color | image | text)"};
  auto parsed = parse_watch_kind(*watch, *kind);
  if (!parsed) return Error{parsed.error()};
  auto action = parse_action(rule);
  if (!action) return Error{action.error()};
  auto area = read_area_param(json_member(*watch, "area"));
  if (!area) return Error{area.error()};

  ReflexRule out;
  out.watch = std::move(*parsed);
  out.action = std::move(*action);
  out.area = *area;
  if (const Json* when = json_member(rule, "when"); when != nullptr && when->is_object()) {
    out.left_below = number_member(*when, "leftBelow");
    out.reaches_below = number_member(*when, "reachesBelow");
    out.present_ms = capped(*when, "presentMs", 30000, 0);
  }
  out.delay_ms = capped(rule, "delayMs", 5000, 0);
  out.cooldown_ms = capped(rule, "cooldownMs", 60000, 0);
  out.interval_ms = clamped(rule, "intervalMs", 20, 5000, default_interval_ms(out.watch));
  out.max_fires = whole_non_negative(rule, "maxFires").value_or(kUnlimitedFires);
  const Json* stop = json_member(rule, "stop");
  out.stop = stop != nullptr && stop->is_boolean() && stop->get<bool>();
  out.next_due = start;
  out.still_since = start;
  return out;
}

Result<ReflexRequest> read_reflex_request(const Json& params, WatchClock::time_point start) {
  const Json* rules = json_member(params, "rules");
  if (rules == nullptr || !rules->is_array()) return Error{"bad_params: missing 'rules' array"};
  if (rules->empty() || rules->size() > kMaxRules) return Error{"bad_params: 1-16 rules"};
  ReflexRequest request;
  for (const Json& rule : *rules) {
    auto parsed = parse_reflex_rule(rule, start);
    if (!parsed) return Error{parsed.error()};
    request.rules.push_back(std::move(*parsed));
  }
  request.timeout_ms = static_cast<int64_t>(clamped(params, "timeoutMs", 200, 600000, 30000));
  request.quiet_ms = whole_non_negative(params, "quietMs");
  request.display_hint = read_rect_param(params, "displayHint");
  return request;
}

Result<std::string> run_rule_action(const ReflexRule& rule) {
  std::string summary;
  if (rule.action.keys) {
    auto typed = send_text_method(Json{{"text", *rule.action.keys}});
    if (!typed) return Error{typed.error()};
    summary = "keys " + *rule.action.keys;
  }
  if (const auto& click = rule.action.click) {
    auto coordinate = [](double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); };
    auto clicked = send_mouse_event_method(
        Json{{"type", 3}, {"button", click->button}, {"x", coordinate(click->x)}, {"y", coordinate(click->y)}});
    if (!clicked) return Error{clicked.error()};
    if (!summary.empty()) summary += " + ";
    summary += "click " + click_summary_number(click->x) + "," + click_summary_number(click->y);
  }
  return summary;
}

std::optional<WatchHit> find_text_watch_hit(const Json& ocr_answer, const std::vector<std::u32string>& words) {
  const Json* lines = json_member(ocr_answer, "lines");
  if (lines == nullptr || !lines->is_array() || words.empty()) return std::nullopt;
  struct Token {
    std::u32string text;
    const Json* word;
  };
  for (const Json& line : *lines) {
    std::vector<Token> tokens;
    if (const Json* line_words = json_member(line, "words"); line_words != nullptr && line_words->is_array()) {
      for (const Json& word : *line_words) {
        const std::string* text = string_member(word, "text");
        if (text == nullptr) continue;
        for (auto& piece : lower_case_pieces(*text)) tokens.push_back(Token{std::move(piece), &word});
      }
    }
    if (tokens.size() < words.size()) continue;
    for (size_t s = 0; s + words.size() <= tokens.size(); ++s) {
      bool all = true;
      for (size_t k = 0; k < words.size() && all; ++k) all = wildcard_match(words[k], tokens[s + k].text);
      if (!all) continue;
      const Json* rect = json_member(*tokens[s].word, "rect");
      if (rect == nullptr) return std::nullopt;
      const Json* x = json_member(*rect, "x");
      const Json* y = json_member(*rect, "y");
      auto xi = x == nullptr ? std::nullopt : json_to_i64_truncated(*x);
      auto yi = y == nullptr ? std::nullopt : json_to_i64_truncated(*y);
      if (!xi || !yi) return std::nullopt;
      auto size = [&](std::string_view key) {
        const double v = number_member(*rect, key).value_or(0.0);
        return static_cast<uint32_t>(std::clamp(v, 0.0, 4294967295.0));
      };
      return WatchHit{*xi, *yi, size("width"), size("height")};
    }
  }
  return std::nullopt;
}

std::string click_summary_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::round(v), std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

HostReply run_reflex_request(ReflexRequest request) {
  std::vector<ReflexRule>& rules = request.rules;
  const auto start = WatchClock::now();
  auto last_fire = start;
  Json firings = Json::array();

  for (;;) {
    const auto now = WatchClock::now();
    if (whole_ms_between(start, now) >= static_cast<uint64_t>(request.timeout_ms)) break;
    if (request.quiet_ms && whole_ms_between(last_fire, now) >= *request.quiet_ms) {
      return reply_json(std::move(firings), start, "quiet");
    }
    std::vector<size_t> due;
    std::optional<WatchClock::time_point> earliest;
    for (size_t i = 0; i < rules.size(); ++i) {
      if (rules[i].retired) continue;
      if (now >= rules[i].next_due) {
        due.push_back(i);
      } else if (!earliest || rules[i].next_due < *earliest) {
        earliest = rules[i].next_due;
      }
    }
    if (due.empty() && !earliest) return reply_json(std::move(firings), start, "all-retired");
    if (due.empty()) {
      std::this_thread::sleep_for(std::min<WatchClock::duration>(*earliest - now, milliseconds(100)));
      continue;
    }

    // One capture serves every due rule of this tick.
    auto captured = capture_display(request.display_hint);
    if (!captured) return Error{captured.error()};
    TickFrame frame;
    frame.image = rgb_from_rgba(captured->image.pixels, captured->image.width, captured->image.height);
    frame.scale = captured->scale;
    frame.ox = captured->origin_x * captured->scale;
    frame.oy = captured->origin_y * captured->scale;
    frame.origin_x = round_to_i64(frame.ox);
    frame.origin_y = round_to_i64(frame.oy);

    for (size_t index : due) {
      ReflexRule& rule = rules[index];
      rule.next_due = WatchClock::now() + milliseconds(rule.interval_ms);
      WatchHit hit;
      Look look = look_for_hit(rule, frame, WatchClock::now(), hit);
      if (look == Look::Hit && !std::holds_alternative<StillWatch>(rule.watch)) {
        look = check_conditions(rule, hit, WatchClock::now());
      }
      if (look == Look::Miss) rule.present_since.reset();
      if (look != Look::Hit) continue;

      if (rule.delay_ms > 0) std::this_thread::sleep_for(milliseconds(rule.delay_ms));
      auto summary = run_rule_action(rule);
      if (!summary) return Error{summary.error()};

      rule.fire_count += 1;
      last_fire = WatchClock::now();
      if (firings.size() < kMaxLoggedFirings) {
        firings.push_back(firing_json(whole_ms_between(start, last_fire), index, hit, *summary));
      }
      if (rule.cooldown_ms > 0) rule.next_due = last_fire + milliseconds(rule.cooldown_ms);
      if (rule.fire_count >= rule.max_fires) rule.retired = true;
      if (rule.stop) return reply_json(std::move(firings), start, "stop-rule");
    }
  }
  return reply_json(std::move(firings), start, "timeout");
}

HostReply watch_rules_method(const Json& params) {
  const auto began = WatchClock::now();
  auto request = read_reflex_request(params, began);
  if (!request) return Error{request.error()};
  return run_reflex_request(std::move(*request));
}

}  // namespace ostrel
