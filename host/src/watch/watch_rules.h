#pragma once
// Watch rules: the host method reflex_run watches one display with 1 to 16
// rules (a colour, an image, a text read by OCR, or an area holding still)
// and, when a rule's target shows where the rule wants it, types keys and/or
// clicks by itself. It answers the log of what fired.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/displays.h"
#include "color/color_regions.h"
#include "common/host_reply.h"
#include "common/poll_until.h"
#include "common/wait_clock.h"
#include "image/rgb_image.h"
#include "ocr/read_text.h"
#include "watch/still_wait.h"

namespace ostrel {

// The word by which a text watch's "engine" names the local OCR engine.
inline constexpr std::string_view kLocalOcrEngineName = "tess";

// Firings beyond this many still act but are left out of the reply.
inline constexpr size_t kMaxLoggedFirings = 400;

inline constexpr uint64_t kUnlimitedFires = std::numeric_limits<uint64_t>::max();

struct ColorWatch {
  RgbColor color;
  uint8_t tolerance = 0;
  uint32_t min_width = 3;
  uint32_t min_height = 3;
};

struct ImageWatch {
  RgbImage pattern;
  float min_score = 0.8f;
};

struct TextWatch {
  std::vector<std::u32string> words;  // lower-cased, never empty
  std::optional<std::string> language;
  bool engine = false;  // "engine" named the local OCR engine
};

struct StillWatch {
  uint64_t still_ms = 1000;
};

using WatchKind = std::variant<ColorWatch, ImageWatch, TextWatch, StillWatch>;

struct ClickAction {
  double x = 0;
  double y = 0;
  uint64_t button = 0;
};

struct RuleAction {
  std::optional<std::string> keys;
  std::optional<ClickAction> click;
};

// One rule as the request gives it.
struct WatchRule {
  WatchKind watch;
  std::optional<RectU32> area;
  std::optional<double> left_below;
  std::optional<double> reaches_below;
  uint64_t present_ms = 0;
  uint64_t delay_ms = 0;
  uint64_t cooldown_ms = 0;
  uint64_t interval_ms = 40;
  uint64_t max_fires = kUnlimitedFires;
  bool stop = false;
  RuleAction action;
};

// What one call has seen of one rule so far.
struct WatchRuleRun {
  WaitClock::time_point next_due;
  std::optional<WaitClock::time_point> present_since;
  WaitClock::time_point still_since;
  CropChangeTracker previous_crop;
  uint64_t fire_count = 0;
  bool retired = false;
};

// A rule's run state at the start of a call: due at once.
WatchRuleRun start_rule_run(WaitClock::time_point start);

// One rule object of "rules".
Result<WatchRule> parse_watch_rule(const Json& rule);

struct WatchRequest {
  std::vector<WatchRule> rules;
  int64_t timeout_ms = 30000;
  std::optional<uint64_t> quiet_ms;
  std::optional<DisplayHint> display_hint;
};

// The parameters of reflex_run with their defaults and clamps.
Result<WatchRequest> read_watch_request(const Json& params);

// A watch's hit: x and y may lie far off in screen pixels.
using WatchHit = RectI64;

// One time a rule acted.
struct WatchFiring {
  uint64_t t = 0;  // milliseconds since the call began
  size_t rule = 0;
  WatchHit hit;
  std::string action;  // run_rule_action's summary
};

// Why a call ended.
enum class WatchEnd { timeout, quiet, stop_rule, all_retired };

// "timeout", "quiet", "stop-rule", "all-retired".
std::string_view watch_end_name(WatchEnd end);

struct WatchResult {
  std::vector<WatchFiring> firings;  // the first kMaxLoggedFirings
  uint64_t elapsed_ms = 0;
  WatchEnd ended = WatchEnd::timeout;
};

// Watches until the time-out, a quiet period, a stop rule, the retirement of
// every rule, or `stop` (poll_until, each look due when the earliest rule is;
// a rule's delay is stopped as well). Its times come from `clock`.
Result<WatchResult> run_watch_rules(const WatchRequest& request, WaitClock& clock, std::stop_token stop);

// {"firings", "elapsedMs", "ended"}.
Json watch_result_json(const WatchResult& result);

// The host method reflex_run: read_watch_request, then run_watch_rules on
// the steady clock.
HostReply watch_rules_method(const Json& params, std::stop_token stop);

// Types the keys, then clicks; answers the summary ("keys {} + click {},{}").
Result<std::string> run_rule_action(const RuleAction& action, std::stop_token stop = {});

// The first place in the lines where the words show on one line, adjacent
// and in order: the rectangle of the word that holds the first one. A word
// whose place is not a finite number ends the search without a hit.
std::optional<WatchHit> find_text_watch_hit(const std::vector<OcrLine>& lines,
                                            const std::vector<std::u32string>& words);

// A click coordinate as the action summary writes it: rounded half away
// from zero, shortest decimal digits.
std::string click_summary_number(double v);

}  // namespace ostrel
