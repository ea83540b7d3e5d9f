/*
 * Parses and runs watch rules. Each rule pairs a watch (color, image, text or still) on an
 * optional area with an action of keys, a click or both. read_watch_request parses 1 to 16 rules.
 * run_watch_rules keeps one WatchRuleRun per rule and lets poll_until run ticks: each tick takes
 * one capture, has every due rule look for its hit, checks the place and presence conditions and
 * runs the action after any delay. The call ends at the timeout, after quietMs without a firing,
 * when a stop rule fires, or once every rule has reached maxFires.
 */
#include "watch/watch_rules.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "capture/capture_cache.h"
#include "capture/color_methods.h"
#include "capture/image_param.h"
#include "common/number_params.h"
#include "common/numbers.h"
#include "common/rect_params.h"
#include "input/mouse_methods.h"
#include "input/typing_methods.h"
#include "matching/template_match.h"
#include "ocr/text_pattern.h"

namespace ostrel {
namespace {

using std::chrono::milliseconds;

constexpr size_t kMaxRules = 16;

// There is no lower bound; an absent or invalid value takes the fallback, and anything above high
// becomes high.
uint64_t capped(const Json& object, std::string_view key, uint64_t high, uint64_t fallback) {
  return std::min(whole_count(object, key).value_or(fallback), high);
}

// The fallback is used as given and is not clamped.
uint64_t clamped(const Json& object, std::string_view key, uint64_t low, uint64_t high, uint64_t fallback) {
  auto v = whole_count(object, key);
  return v ? std::clamp(*v, low, high) : fallback;
}

// The pieces of a text between Unicode white space, each lower-cased.
std::vector<std::u32string> lower_case_pieces(std::string_view text) {
  std::vector<std::u32string> pieces;
  std::u32string piece;
  // Empty pieces are skipped, so runs of white space and leading or trailing space give no words.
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
    const std::string* text = json_string_member(watch, "text");
    if (text == nullptr) return Error{ErrorKind::bad_params, "text watch missing 'text'"};
    TextWatch w;
    w.words = lower_case_pieces(*text);
    // Text made only of white space gives no words and is refused.
    if (w.words.empty()) return Error{ErrorKind::bad_params, "text watch is empty"};
    if (const std::string* language = json_string_member(watch, "language")) w.language = *language;
    const std::string* engine = json_string_member(watch, "engine");
    // The flag is true only when the engine string equals kLocalOcrEngineName exactly.
    w.engine = engine != nullptr && *engine == kLocalOcrEngineName;
    return WatchKind{std::move(w)};
  }
  if (kind == "color") {
    const std::string* text = json_string_member(watch, "color");
    if (text == nullptr) return Error{ErrorKind::bad_params, "color watch missing 'color'"};
    auto color = parse_color_text(*text);
    if (!color) return color.error();
    ColorWatch w;
    w.color = *color;
    // The cap at 255 keeps the cast to uint8_t exact; the default of 0 asks for the exact color.
    w.tolerance = static_cast<uint8_t>(capped(watch, "tolerance", 255, 0));
    w.min_width = static_cast<uint32_t>(capped(watch, "minWidth", UINT32_MAX, 3));
    w.min_height = static_cast<uint32_t>(capped(watch, "minHeight", UINT32_MAX, 3));
    return WatchKind{std::move(w)};
  }
  if (kind == "image") {
    const Json* pattern = json_member(watch, "pattern");
    if (pattern == nullptr) return Error{ErrorKind::bad_params, "image watch missing 'pattern'"};
    auto image = decode_image_param(*pattern, "pattern");
    if (!image) return image.error();
    ImageWatch w;
    w.pattern = std::move(image->image);
    // minScore defaults to 0.8 and is not range-checked here.
    w.min_score = static_cast<float>(json_double_member(watch, "minScore").value_or(0.8));
    return WatchKind{std::move(w)};
  }
  if (kind == "still") {
    // The area is checked only for presence here; its value is read in parse_watch_rule. stillMs
    // is clamped to 100..30000 and defaults to 1000.
    if (json_member(watch, "area") == nullptr) return Error{ErrorKind::bad_params, "a 'still' watch needs an 'area'"};
    return WatchKind{StillWatch{clamped(watch, "stillMs", 100, 30000, 1000)}};
  }
  return Error{ErrorKind::bad_params, "unknown watch kind '" + kind + "'"};
}

Result<RuleAction> parse_action(const Json& rule) {
  const Json* action = json_member(rule, "action");
  // An action object with neither keys nor click is accepted; firing it does nothing and logs an
  // empty summary.
  if (action == nullptr) return Error{ErrorKind::bad_params, "rule missing 'action'"};
  RuleAction out;
  if (const std::string* keys = json_string_member(*action, "keys")) out.keys = *keys;
  if (const Json* click = json_member(*action, "click")) {
    auto x = json_double_member(*click, "x");
    if (!x) return Error{ErrorKind::bad_params, "click.x"};
    auto y = json_double_member(*click, "y");
    if (!y) return Error{ErrorKind::bad_params, "click.y"};
    // When click is given, x and y are required; button defaults to 0.
    out.click = ClickAction{*x, *y, whole_count(*click, "button").value_or(0)};
  }
  return out;
}

// Interval defaults: text 250 ms, still 100 ms, color and image 40 ms.
uint64_t default_interval_ms(const WatchKind& watch) {
  if (std::holds_alternative<TextWatch>(watch)) return 250;
  if (std::holds_alternative<StillWatch>(watch)) return 100;
  return 40;
}

// ---- The watch loop ----

// The display captured for one tick, with its origin in physical pixels.
struct TickFrame {
  // ox and oy, unrounded, are used for cropping; origin_x and origin_y move hits to screen pixels.
  RgbImage image;
  double ox = 0;
  double oy = 0;
  int64_t origin_x = 0;  // ox and oy rounded
  int64_t origin_y = 0;
};

// Hit fires the rule, Skip leaves the presence timer as it is, and Miss resets it.
enum class Look { Hit, Skip, Miss };

// Moves a hit from crop pixels to screen pixels. Unsigned arithmetic: only
// absurd origins overflow, and they wrap rather than trap.
WatchHit to_screen(const WatchHit& hit, const CroppedArea& crop, const TickFrame& frame) {
  WatchHit out = hit;
  // For example crop offset 10, frame origin 1920 and hit x 5 give screen x 1935.
  out.x = static_cast<int64_t>(crop.offset_x + static_cast<uint64_t>(frame.origin_x) + static_cast<uint64_t>(hit.x));
  out.y = static_cast<int64_t>(crop.offset_y + static_cast<uint64_t>(frame.origin_y) + static_cast<uint64_t>(hit.y));
  return out;
}

std::optional<WatchHit> color_hit(const ColorWatch& w, const RgbImage& crop) {
  const auto regions = detect_color_regions(crop, w.color, w.tolerance, w.min_width, w.min_height);
  const RectU32* best = nullptr;
  for (const auto& r : regions) {
    // Only a strictly smaller x replaces best, so among regions with equal x the first one
    // detected stays.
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
    // Picks the leftmost match, and among equal x the higher score.
    if (best == nullptr || m.x < best->x || (m.x == best->x && m.score > best->score)) best = &m;
  }
  if (best == nullptr) return std::nullopt;
  return WatchHit{best->x, best->y, best->width, best->height};
}

std::optional<WatchHit> text_hit(const TextWatch& w, const RgbImage& crop) {
  // A failing OCR (models missing, say) only means the text is not seen.
  auto lines = read_text(crop);
  // Any read_text error counts as the text not being seen.
  if (!lines) return std::nullopt;
  return find_text_watch_hit(*lines, w.words);
}

// The hit in screen pixels, or why there is none.
Look look_for_hit(const WatchRule& rule, WatchRuleRun& run, const TickFrame& frame, WaitClock::time_point now,
                  WatchHit& hit) {
  const bool still = std::holds_alternative<StillWatch>(rule.watch);
  auto crop = crop_capture_area(frame.image, rule.area, frame.ox, frame.oy);
  // An area outside the capture skips a still rule, keeping its timer, and misses for the other
  // kinds, resetting presence.
  if (!crop) return still ? Look::Skip : Look::Miss;

  std::optional<WatchHit> found;
  if (const auto* w = std::get_if<StillWatch>(&rule.watch)) {
    // The first crop or any change restarts the stillness count.
    if (run.previous_crop.observe(std::move(crop->image)) != CropChange::same) {
      run.still_since = now;
      return Look::Skip;
    }
    // Firing restarts the count, so an area that stays still fires again only after another full
    // still_ms.
    if (whole_ms_between(run.still_since, now) < w->still_ms) return Look::Skip;
    run.still_since = now;
    // The hit covers the whole area at crop position 0,0, which to_screen moves to the area's
    // screen corner.
    found = WatchHit{0, 0, rule.area->width, rule.area->height};
  } else if (const auto* w = std::get_if<ColorWatch>(&rule.watch)) {
    found = color_hit(*w, crop->image);
  } else if (const auto* w = std::get_if<ImageWatch>(&rule.watch)) {
    found = image_hit(*w, crop->image);
  } else if (const auto* w = std::get_if<TextWatch>(&rule.watch)) {
    found = text_hit(*w, crop->image);
  }
  if (!found) return Look::Miss;
  hit = to_screen(*found, *crop, frame);
  return Look::Hit;
}

// The conditions on the hit's place and on how long it has been present.
Look check_conditions(const WatchRule& rule, WatchRuleRun& run, const WatchHit& hit, WaitClock::time_point now) {
  // leftBelow needs the left edge strictly less than the value; reachesBelow needs the bottom edge
  // (y plus height) at or past it.
  if (rule.left_below && !(static_cast<double>(hit.x) < *rule.left_below)) return Look::Miss;
  if (rule.reaches_below &&
      !(static_cast<double>(hit.y) + static_cast<double>(hit.height) >= *rule.reaches_below)) {
    return Look::Miss;
  }
  // The first passing look records the start; the rule fires once the hit has lasted presentMs,
  // and the timer then resets, so each firing needs another full period. The caller resets it on a
  // Miss.
  if (rule.present_ms > 0) {
    if (!run.present_since) run.present_since = now;
    if (whole_ms_between(*run.present_since, now) < rule.present_ms) return Look::Skip;
    run.present_since.reset();
  }
  return Look::Hit;
}

Json firing_json(const WatchFiring& firing) {
  const WatchHit& hit = firing.hit;
  return Json{{"action", firing.action}, {"height", hit.height}, {"rule", firing.rule}, {"t", firing.t},
              {"width", hit.width},      {"x", hit.x},           {"y", hit.y}};
}

// The earliest time a rule that still watches falls due; none once every
// rule is retired.
std::optional<WaitClock::time_point> earliest_due(const std::vector<WatchRuleRun>& runs) {
  // Retired runs are ignored.
  std::optional<WaitClock::time_point> earliest;
  for (const WatchRuleRun& run : runs) {
    if (!run.retired && (!earliest || run.next_due < *earliest)) earliest = run.next_due;
  }
  return earliest;
}

}  // namespace

// Checked in this order: watch, kind, watch contents, action, area; the first failure is the
// answer.
Result<WatchRule> parse_watch_rule(const Json& rule) {
  const Json* watch = json_member(rule, "watch");
  if (watch == nullptr) return Error{ErrorKind::bad_params, "rule missing 'watch'"};
  const std::string* kind = json_string_member(*watch, "kind");
  if (kind == nullptr) return Error{ErrorKind::bad_params, "watch missing 'kind' (color | image | text)"};
  auto parsed = parse_watch_kind(*watch, *kind);
  if (!parsed) return parsed.error();
  auto action = parse_action(rule);
  if (!action) return action.error();
  auto area = read_area_param(json_member(*watch, "area"));
  if (!area) return area.error();

  WatchRule out;
  out.watch = std::move(*parsed);
  out.action = std::move(*action);
  out.area = *area;
  // A "when" that is not an object is ignored.
  if (const Json* when = json_member(rule, "when"); when != nullptr && when->is_object()) {
    out.left_below = json_double_member(*when, "leftBelow");
    out.reaches_below = json_double_member(*when, "reachesBelow");
    out.present_ms = capped(*when, "presentMs", 30000, 0);
  }
  out.delay_ms = capped(rule, "delayMs", 5000, 0);
  out.cooldown_ms = capped(rule, "cooldownMs", 60000, 0);
  out.interval_ms = clamped(rule, "intervalMs", 20, 5000, default_interval_ms(out.watch));
  out.max_fires = whole_count(rule, "maxFires").value_or(kUnlimitedFires);
  const Json* stop = json_member(rule, "stop");
  out.stop = stop != nullptr && stop->is_boolean() && stop->get<bool>();
  return out;
}

WatchRuleRun start_rule_run(WaitClock::time_point start) {
  WatchRuleRun run;
  // Every rule is due at once, and its stillness timing starts at the run's start.
  run.next_due = start;
  run.still_since = start;
  return run;
}

Result<WatchRequest> read_watch_request(const Json& params) {
  const Json* rules = json_member(params, "rules");
  if (rules == nullptr || !rules->is_array()) return Error{ErrorKind::bad_params, "missing 'rules' array"};
  // An empty list or more than kMaxRules is refused before any rule is parsed.
  if (rules->empty() || rules->size() > kMaxRules) return Error{ErrorKind::bad_params, "1-16 rules"};
  WatchRequest request;
  for (const Json& rule : *rules) {
    auto parsed = parse_watch_rule(rule);
    if (!parsed) return parsed.error();
    request.rules.push_back(std::move(*parsed));
  }
  // timeoutMs is clamped to 200..600000 and defaults to 30000; quietMs has no bound, and when
  // absent the quiet end never happens.
  request.timeout_ms = static_cast<int64_t>(clamped(params, "timeoutMs", 200, 600000, 30000));
  request.quiet_ms = whole_count(params, "quietMs");
  request.display_hint = read_rect_param(params, "displayHint");
  return request;
}

// Keys are typed before the click, and a typing failure skips the click. A summary looks like
// "keys abc + click 10,20".
Result<std::string> run_rule_action(const RuleAction& action, std::stop_token stop) {
  std::string summary;
  if (action.keys) {
    if (auto typed = send_text(*action.keys, std::nullopt, stop); !typed) return typed.error();
    summary = "keys " + *action.keys;
  }
  if (const auto& click = action.click) {
    if (auto clicked = click_at(click->button, click->x, click->y, stop); !clicked) return clicked.error();
    if (!summary.empty()) summary += " + ";
    summary += "click " + click_summary_number(click->x) + "," + click_summary_number(click->y);
  }
  return summary;
}

// OCR words are split into lower-case pieces, each remembering its word. The watch words must
// match a consecutive run of pieces within one line through wildcard_match, and the first line and
// start that match win. The hit is the box of the OCR word holding the first matched piece.
std::optional<WatchHit> find_text_watch_hit(const std::vector<OcrLine>& lines,
                                            const std::vector<std::u32string>& words) {
  if (words.empty()) return std::nullopt;
  struct Token {
    std::u32string text;
    const OcrWord* word;
  };
  for (const OcrLine& line : lines) {
    std::vector<Token> tokens;
    for (const OcrWord& word : line.words) {
      for (auto& piece : lower_case_pieces(word.text)) tokens.push_back(Token{std::move(piece), &word});
    }
    if (tokens.size() < words.size()) continue;
    for (size_t s = 0; s + words.size() <= tokens.size(); ++s) {
      bool all = true;
      for (size_t k = 0; k < words.size() && all; ++k) all = wildcard_match(words[k], tokens[s + k].text);
      if (!all) continue;
      const OcrWord& word = *tokens[s].word;
      // A match at a non-finite position ends the search with no hit, rather than trying later
      // matches.
      if (!std::isfinite(word.x) || !std::isfinite(word.y)) return std::nullopt;
      auto size = [](double v) { return static_cast<int64_t>(std::clamp(v, 0.0, 4294967295.0)); };
      return WatchHit{saturate_to_i64(std::trunc(word.x)), saturate_to_i64(std::trunc(word.y)), size(word.width),
                      size(word.height)};
    }
  }
  return std::nullopt;
}

// Rounds half away from zero (12.5 gives "13", -2.5 gives "-3") and prints in fixed notation; 400
// bytes holds the 309 digits of the largest double.
std::string click_summary_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::round(v), std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

std::string_view watch_end_name(WatchEnd end) {
  switch (end) {
    case WatchEnd::timeout: return "timeout";
    case WatchEnd::quiet: return "quiet";
    case WatchEnd::stop_rule: return "stop-rule";
    case WatchEnd::all_retired: return "all-retired";
  }
  // Reached only for a value outside the enumerators.
  return "timeout";
}

Result<WatchResult> run_watch_rules(const WatchRequest& request, WaitClock& clock, std::stop_token stop) {
  const std::vector<WatchRule>& rules = request.rules;
  const uint64_t timeout_ms = static_cast<uint64_t>(request.timeout_ms);
  const auto start = clock.now();
  // Every rule starts due at once.
  std::vector<WatchRuleRun> runs(rules.size(), start_rule_run(start));
  auto last_fire = start;
  WatchResult result;

  // One tick: every rule that is due looks at one capture of the display.
  const auto look = [&]() -> Result<PollStep> {
    const auto now = clock.now();
    // Once the time is up nothing more is looked at; the loop ends the call.
    if (whole_ms_between(start, now) >= timeout_ms) return PollStep::again;
    // Quiet time counts from the last firing, or from the start when nothing has fired.
    if (request.quiet_ms && whole_ms_between(last_fire, now) >= *request.quiet_ms) {
      result.ended = WatchEnd::quiet;
      return PollStep::done;
    }
    std::vector<size_t> due;
    for (size_t i = 0; i < rules.size(); ++i) {
      if (!runs[i].retired && now >= runs[i].next_due) due.push_back(i);
    }
    if (due.empty()) {
      // If rules remain but none is due, the tick waits; if none remains, the call ends as
      // all-retired.
      if (earliest_due(runs)) return PollStep::again;
      result.ended = WatchEnd::all_retired;
      return PollStep::done;
    }

    // One capture serves every due rule of this tick.
    OSTREL_TRY_ASSIGN(const CaptureFrame captured, capture_display(request.display_hint, stop));
    TickFrame frame;
    frame.image = rgb_from_rgba(captured.image.pixels, captured.image.width, captured.image.height);
    frame.ox = captured.origin_x * captured.scale;
    frame.oy = captured.origin_y * captured.scale;
    frame.origin_x = round_to_i64(frame.ox);
    frame.origin_y = round_to_i64(frame.oy);

    for (size_t index : due) {
      const WatchRule& rule = rules[index];
      WatchRuleRun& run = runs[index];
      // next_due is set before the look, the delay and the action, so the interval counts from the
      // look; a cooldown replaces it after a firing.
      run.next_due = clock.now() + milliseconds(rule.interval_ms);
      WatchHit hit;
      Look found = look_for_hit(rule, run, frame, clock.now(), hit);
      // Still watches skip the conditions, because their hit already means the area has held
      // still.
      if (found == Look::Hit && !std::holds_alternative<StillWatch>(rule.watch)) {
        found = check_conditions(rule, run, hit, clock.now());
      }
      if (found == Look::Miss) run.present_since.reset();
      if (found != Look::Hit) continue;

      // A stop during the delay answers the stop error, and the firings logged so far are not
      // answered.
      if (rule.delay_ms > 0 && !clock.sleep_unless_stopped(stop, milliseconds(rule.delay_ms))) return stop_error();
      OSTREL_TRY_ASSIGN(std::string summary, run_rule_action(rule.action, stop));

      run.fire_count += 1;
      last_fire = clock.now();
      // Only the first kMaxLoggedFirings firings are logged, but fire counts and quiet timing go
      // on.
      if (result.firings.size() < kMaxLoggedFirings) {
        result.firings.push_back(WatchFiring{whole_ms_between(start, last_fire), index, hit, std::move(summary)});
      }
      if (rule.cooldown_ms > 0) run.next_due = last_fire + milliseconds(rule.cooldown_ms);
      if (run.fire_count >= rule.max_fires) run.retired = true;
      // A stop rule ends the call at once; due rules after it in this tick are not looked at.
      if (rule.stop) {
        result.ended = WatchEnd::stop_rule;
        return PollStep::done;
      }
    }
    return PollStep::again;
  };
  // Until the earliest rule falls due, at most 100 ms at a time.
  const auto pause = [&]() -> WaitClock::duration {
    const auto now = clock.now();
    const auto earliest = earliest_due(runs);
    // Zero when every rule is retired or one is already due, so the next look comes at once.
    if (!earliest || *earliest <= now) return WaitClock::duration::zero();
    return std::min<WaitClock::duration>(*earliest - now, milliseconds(100));
  };

  OSTREL_TRY_ASSIGN(const PollEnd end, poll_until(clock, stop, saturated_ms(timeout_ms), pause, look));
  // When poll_until ends without done, the result is timeout; otherwise the look already set
  // ended.
  if (!end.done) result.ended = WatchEnd::timeout;
  result.elapsed_ms = whole_ms_between(start, clock.now());
  return result;
}

Json watch_result_json(const WatchResult& result) {
  Json firings = Json::array();
  for (const WatchFiring& firing : result.firings) firings.push_back(firing_json(firing));
  return Json{{"elapsedMs", result.elapsed_ms}, {"ended", std::string(watch_end_name(result.ended))}, {"firings", std::move(firings)}};
}

// Parses the request, runs the rules on the steady clock, and answers the result as JSON; a parse
// or run error is answered as it is.
HostReply watch_rules_method(const Json& params, std::stop_token stop) {
  auto request = read_watch_request(params);
  if (!request) return request.error();
  auto result = run_watch_rules(*request, steady_wait_clock(), std::move(stop));
  if (!result) return result.error();
  return watch_result_json(*result);
}

}  // namespace ostrel
