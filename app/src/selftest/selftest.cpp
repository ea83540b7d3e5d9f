/*
 * Runs a timed capture-and-input measurement against a strip that the app window paints in a
 * chosen colour, and turns the figures into a verdict, a stored result file and published
 * variables. run_selftest claims the run in the shared self-test state, picks a beacon colour,
 * resets that state and hands off to Measurement. Measurement waits for drawn frames, locates the
 * beacon, measures capture refresh and lag, then injects keys to time input and the round trip to
 * a flipped patch. The window and the measurement meet only through the locked self_test state,
 * which the window fills with paints, key receipts, frame counts and the flip flag, stamped on the
 * same clock the measurement reads. Every pause checks the stop token, so a closing program ends
 * the run at its next step and no result is stored.
 */
#include "selftest/selftest.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "common/file_io.h"
#include "common/numbers.h"
#include "config/macro_folder.h"
#include "capture/color_methods.h"
#include "input/mouse_methods.h"
#include "input/typing_methods.h"
#include "system/local_time.h"
#include "selftest/beacon_search.h"
#include "selftest/selftest_figures.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {

using std::chrono::milliseconds;
using Duration = WaitClock::duration;

// Result key -> variable.
constexpr std::pair<std::string_view, std::string_view> kPublished[] = {
    {"capture_fps", "!CAPTURE_FPS"},       {"capture_lag_ms", "!CAPTURE_LAG_MS"},
    {"capture_age_ms", "!CAPTURE_AGE_MS"}, {"gap_p90_ms", "!CAPTURE_GAP_MS"},
    {"stalls_gt50", "!CAPTURE_STALLS"},    {"input_lag_ms", "!INPUT_LAG_MS"},
    {"round_trip_ms", "!LOOP_LAG_MS"},     {"scan_ms", "!SCAN_MS"},
};

// Phase texts are shown in the state and logged by set_phase; run_selftest sets the locating phase
// itself before Measurement starts.
constexpr const char* kLocatingPhase = "locating the beacon";
constexpr const char* kCapturePhase = "capture refresh + lag (3 s)";
constexpr const char* kInputPhase = "input lag (injecting ArrowUp into this window)";

// The strip is searched for once the window has drawn it; a window that
// draws nothing for this long is searched for all the same, and the search
// tells that the strip is not visible.
constexpr uint64_t kFramesBeforeLocating = 2;
// After 15 s without two frames, locating runs anyway and reports the strip as not visible.
constexpr milliseconds kFirstFramesLimit{15000};
constexpr milliseconds kBetweenFrameChecks{10};
// With no fix, locate spends at least 20 × 60 ms of sampling pauses plus 19 × 100 ms between
// tries, about 3.1 s, plus the cost of 40 searches, before it gives up.
constexpr int kLocateTries = 20;
constexpr milliseconds kBetweenSamples{60};
constexpr milliseconds kBetweenTries{100};
constexpr milliseconds kCaptureWindow{3000};
// A paint older than this at the moment of sight is not matched, so a stale paint at the same
// position is not counted as a lag.
constexpr milliseconds kLagHorizon{600};
constexpr double kStallMs = 50.0;
constexpr milliseconds kAfterFocus{350};
// Each of the 6 keys waits up to 400 ms for receipt and until 600 ms after sending for the flip,
// then 250 ms before the next key.
constexpr int kKeys = 6;
constexpr milliseconds kReceiptLimit{400};
constexpr milliseconds kFlipLimit{600};
constexpr milliseconds kBetweenKeys{250};

// "#RRGGBB", as colour searches take a colour.
std::string colour_text(uint32_t rgb) {
  char text[8];
  std::snprintf(text, sizeof text, "#%06X", static_cast<unsigned>(rgb & 0xFFFFFF));
  return text;
}

// Keeps fractions, so 1500 µs gives 1.5.
double ms(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// {255, 136, 0} gives "#FF8800".
std::string colour_text(const std::array<uint8_t, 3>& rgb) {
  return format_text("#%02X%02X%02X", rgb[0], rgb[1], rgb[2]);
}

// One run's measurement: locate sets the beacon position fields that every later search area
// derives from, and both measure steps accumulate into figures_ for conclude.
class Measurement {
 public:
  Measurement(SharedState& state, const SelfTestDesktop& desktop) : state_(state), desktop_(desktop) {}

  // The order is required: the scale is read only after a frame is drawn, locating needs that
  // scale, and both measurements search only around the located strip.
  Result<Json> run() {
    append_log(state_, "status",
               "SELF-TEST: measuring this machine's capture + input path (keep the app window visible; do not type "
               "for ~12 s)",
               "blue");
    if (!await_first_frames()) return stopped();
    {
      auto self_test = state_.self_test.lock();
      // The floor of 0.5 covers a pixels_per_point still at the 0.0 that run_selftest resets it
      // to, for example when the first-frame wait timed out.
      s_ = std::max(static_cast<double>(self_test->pixels_per_point), 0.5);
      colour_ = colour_text(self_test->beacon_rgb);
    }
    auto fix = locate();
    if (!fix) return fix.error();
    // ox_ takes the anchor's x and by_, bhf_ the beacon's top and height; with sw_ they bound the
    // capture and flip search areas.
    ox_ = fix->anchor.x;
    by_ = fix->beacon.y;
    bhf_ = fix->beacon.height;
    sw_ = BeaconGeometry::at_scale(s_).strip_width;
    measure_capture();
    if (ending()) return stopped();
    OSTREL_TRY(measure_input());
    if (ending()) return stopped();
    return conclude();
  }

 private:
  WaitClock& clock() { return *desktop_.clock; }
  bool ending() const { return desktop_.stop.stop_requested(); }
  // A pause between steps; false when the program is ending.
  bool pause(Duration d) { return clock().sleep_unless_stopped(desktop_.stop, d); }
  static Error stopped() { return Error::closing("stopped: the app is closing"); }

  std::vector<RegionRect> count_color_regions(const std::string& colour, const std::optional<RegionRect>& area,
                                              int64_t min_width, int64_t min_height) {
    auto regions = desktop_.color_regions(ColourRegionCount{colour, area, min_width, min_height});
    // A failed search yields an empty list, so a search error reads the same as no region seen.
    return regions ? std::move(*regions) : std::vector<RegionRect>{};
  }

  // Waits until the window has drawn the strip: a busy desktop may take
  // seconds to draw it, and its scale is known only from a drawn frame. The
  // first frame is on the screen once the window has drawn the next one.
  // False when the program is ending.
  bool await_first_frames() {
    const auto t0 = clock().now();
    while (state_.self_test.lock()->frame_counter < kFramesBeforeLocating) {
      if (clock().now() - t0 >= kFirstFramesLimit) return !ending();
      if (!pause(kBetweenFrameChecks)) return false;
    }
    return !ending();
  }

  void set_phase(const char* phase) {
    state_.self_test.lock()->phase = phase;
    append_log(state_, "info", std::string("self-test: ") + phase);
  }

  // Each try takes two samples 60 ms apart: the first needs regions at least 4×12 and keeps only
  // those of bar size for the scale, the second accepts 4×4; find_beacon judges the pair.
  Result<BeaconFix> locate() {
    const BeaconGeometry g = BeaconGeometry::at_scale(s_);
    for (int attempt = 1; attempt <= kLocateTries; ++attempt) {
      std::vector<RegionRect> first = count_color_regions(colour_, std::nullopt, 4, 12);
      std::erase_if(first, [&](const RegionRect& r) { return !has_bar_size(r, g); });
      if (!pause(kBetweenSamples)) return stopped();
      const std::vector<RegionRect> second = count_color_regions(colour_, std::nullopt, 4, 4);
      if (auto fix = find_beacon(first, second, g)) {
        append_log(state_, "info",
                   format_text("self-test: beacon found at %lld,%lld (%lldx%lldpx), strip origin x=%.0f, %.2f px/pt",
                               static_cast<long long>(fix->beacon.x), static_cast<long long>(fix->beacon.y),
                               static_cast<long long>(fix->beacon.width), static_cast<long long>(fix->beacon.height),
                               static_cast<double>(fix->anchor.x), s_));
        return *fix;
      }
      // The last try does not pause, so the not-found error returns at once.
      if (attempt < kLocateTries && !pause(kBetweenTries)) return stopped();
    }
    return Error::not_found(
        "the self-test bar and its fixed anchor are not uniquely visible — keep the full app strip visible");
  }

  // How long before `seen` the window painted the bar at `p` points: the
  // newest paint there, or none.
  std::optional<Duration> paint_lag(double p, WaitClock::time_point seen) {
    auto self_test = state_.self_test.lock();
    const auto& paints = self_test->paints;
    // Walks from the newest record, so the first match is the newest paint at that position.
    for (auto it = paints.rbegin(); it != paints.rend(); ++it) {
      // A position within 1 point counts as the same bar position, absorbing rounding in the
      // pixel-to-point conversion.
      if (std::abs(static_cast<double>(it->pos) - p) > 1.0) continue;
      if (it->painted_at > seen || seen - it->painted_at >= kLagHorizon) continue;
      // A paint stamped at 1000 ms and seen at 1030 ms gives 30 ms.
      return seen - it->painted_at;
    }
    return std::nullopt;
  }

  // Scans continuously, with no pause, for 3 s; each change in the bar's x is a new frame on
  // screen. The gap is the time since the previous new frame, and the lag is matched against the
  // window's paint records.
  void measure_capture() {
    set_phase(kCapturePhase);
    const auto t0 = clock().now();
    auto last_new = t0;
    std::optional<int64_t> last_x;
    uint64_t scans = 0;
    std::vector<double> gaps;
    std::vector<double> lags;
    // The box pads the strip by 8 px on each side; the saturating adds keep extreme coordinates
    // from overflowing.
    const RegionRect area{saturating_add(ox_, -8), saturating_add(by_, -8), saturating_add(sw_, 16),
                          saturating_add(bhf_, 16)};
    while (clock().now() - t0 < kCaptureWindow && !ending()) {
      const std::vector<RegionRect> found = count_color_regions(colour_, area, 4, 20);
      const auto seen = clock().now();
      ++scans;
      if (found.empty()) continue;
      const RegionRect* tallest = &found.front();
      for (const RegionRect& r : found) {
        // The `>=` lets a later region of equal height win.
        if (r.height >= tallest->height) tallest = &r;
      }
      const int64_t x = tallest->x;
      if (last_x && x == *last_x) continue;  // no new frame on the screen
      // The first new frame has no earlier one to measure from, so there is one gap fewer than
      // frames seen.
      if (last_x) gaps.push_back(ms(seen - last_new));
      // Converts pixels back to points to match paint records: x = 260, ox_ = 100, s_ = 2 gives p
      // = 80.
      const double p = std::round((static_cast<double>(x) - static_cast<double>(ox_)) / s_);
      if (auto lag = paint_lag(p, seen)) {
        lags.push_back(ms(*lag));
      } else {
        ++figures_.unmatched;
      }
      last_new = seen;
      last_x = x;
    }
    // With 150 gaps and 600 scans over 3.0 s: 50 frames/s and 5 ms per scan; the max of 1 avoids
    // dividing by zero scans.
    const double elapsed = ms(clock().now() - t0) / 1000.0;
    figures_.scan_ms = elapsed * 1000.0 / static_cast<double>(std::max<uint64_t>(scans, 1));
    figures_.frames_per_second = static_cast<double>(gaps.size()) / elapsed;
    figures_.stalls = static_cast<uint64_t>(std::count_if(gaps.begin(), gaps.end(), [](double g) { return g > kStallMs; }));
    figures_.gap_max = 0.0;
    for (double g : gaps) figures_.gap_max = std::max(figures_.gap_max, g);
    figures_.gap = percentiles(gaps);
    figures_.lag = percentiles(lags);
    append_log(state_, "echo", capture_line(figures_), "blue");
    append_log(state_, "echo", capture_lag_line(figures_), "blue");
  }

  // Clicks into the strip to focus the window, then sends 6 ArrowUp keys, timing each key's
  // receipt and then the appearance of the flipped patch colour on screen.
  Status measure_input() {
    set_phase(kInputPhase);
    const std::vector<DisplayRect> displays = desktop_.display_list();
    // Click coordinates are pixels divided by the first display's scale (at least 0.5, or 1.0 with
    // no display): ox_ = 200 at scale 2 gives x = 115.
    const double scale = displays.empty() ? 1.0 : std::max(displays.front().scale, 0.5);
    const double x = (static_cast<double>(ox_) + 30.0) / scale;
    // The vertical middle of the beacon.
    const double y = (static_cast<double>(by_) + 0.5 * static_cast<double>(bhf_)) / scale;
    if (Status clicked = desktop_.click(0, x, y); !clicked) {
      return clicked.error().with_context("self-test could not focus its key-echo strip");
    }
    if (!pause(kAfterFocus)) return stopped();

    // A box 64·s_ wide starting 60·s_ left of the strip's right end: ox_ = 100, sw_ = 800, s_ = 2
    // gives x = 780 and width 128, padded 8 px vertically.
    const RegionRect flip_area{saturating_add(saturating_add(ox_, sw_), -saturate_to_i64(std::trunc(60.0 * s_))),
                               saturating_add(by_, -8), saturate_to_i64(std::trunc(64.0 * s_)),
                               saturating_add(bhf_, 16)};
    std::vector<double> input_lags;
    std::vector<double> round_trips;
    for (int key = 0; key < kKeys; ++key) {
      // The receipt is cleared before sending, so an earlier key's stamp is not taken for this
      // one; the flip state is read under the same lock to know which colour should follow.
      bool flip_before = false;
      {
        auto self_test = state_.self_test.lock();
        self_test->key_seen_at.reset();
        flip_before = self_test->flip;
      }
      const auto sent = clock().now();
      if (Status typed = desktop_.type_text("${KEY_UP}"); !typed) return typed.error().with_context("key injection failed");
      if (auto seen_at = await_receipt(sent)) {
        // A stamp not later than the send time counts as 0 ms.
        input_lags.push_back(*seen_at > sent ? ms(*seen_at - sent) : 0.0);
        const std::string expected = colour_text(flip_before ? kFlipPatchOff : kFlipPatchOn);
        // Polls without pausing until 600 ms after sending; a key whose flip is never seen adds no
        // round trip and is not counted as dropped.
        while (clock().now() - sent < kFlipLimit && !ending()) {
          if (!count_color_regions(expected, flip_area, 10, 10).empty()) {
            round_trips.push_back(ms(clock().now() - sent));
            break;
          }
        }
      } else {
        // Dropped only when the window stamped no receipt within 400 ms.
        ++figures_.dropped_keys;
        append_log(state_, "echo", "self-test: injected ArrowUp never reached the app window (focus? input grant?)",
                   "orange");
      }
      if (!pause(kBetweenKeys)) return stopped();
    }
    // 0 when every key was dropped.
    figures_.input_lag_median = percentiles(input_lags).median;
    figures_.round_trip = percentiles(round_trips);
    append_log(state_, "echo", input_lag_line(figures_), figures_.dropped_keys > 0 ? "orange" : "blue");
    return {};
  }

  // When the window saw the key sent at `sent`; none when it did not within
  // the receipt limit.
  std::optional<WaitClock::time_point> await_receipt(WaitClock::time_point sent) {
    // Polls every 1 ms; a stop returns none, which the caller counts as a dropped key before its
    // own stop check ends the run.
    for (;;) {
      if (clock().now() - sent >= kReceiptLimit) return std::nullopt;
      if (auto seen = state_.self_test.lock()->key_seen_at) return *seen;
      if (!pause(milliseconds(1))) return std::nullopt;
    }
  }

  // The extra advice is logged before the verdict, and the age line after it.
  Json conclude() {
    const Verdict verdict = self_test_verdict(figures_);
    if (verdict.also) append_log(state_, "echo", "self-test: also, " + *verdict.also, "orange");
    append_log(state_, "echo", "self-test VERDICT: " + verdict.text, verdict.colour);
    append_log(state_, "echo", capture_age_line(figures_));
    return self_test_result(figures_, verdict.text, local_time_hms());
  }

  SharedState& state_;
  const SelfTestDesktop& desktop_;
  double s_ = 0.5;
  std::string colour_;
  int64_t ox_ = 0;
  int64_t by_ = 0;
  int64_t bhf_ = 0;
  int64_t sw_ = 0;
  SelfTestFigures figures_;
};

// Starts a run: refused while another one chooses its colour or measures.
bool claim_run(SharedState& state) {
  auto self_test = state.self_test.lock();
  if (self_test->running || self_test->choosing_colour) return false;
  // Only choosing_colour is set here; run_selftest swaps it for running under one lock, so a
  // second claim is refused throughout.
  self_test->choosing_colour = true;
  return true;
}

BeaconColourChoice choose_colour(const SelfTestDesktop& desktop) {
  // Each candidate is scored by how many 4×12 regions of its colour are already on the whole
  // screen; a failed search scores 0.
  return choose_beacon_colour([&](const BeaconColour& candidate) {
    auto regions = desktop.color_regions(ColourRegionCount{candidate.text, std::nullopt, 4, 12});
    return regions ? regions->size() : size_t{0};
  });
}

}  // namespace

SelfTestDesktop SelfTestDesktop::real() {
  // One search each: the self-test paces its own samples.
  const auto color_regions = [](const ColourRegionCount& count) -> Result<std::vector<RegionRect>> {
    // Each search returns RectI64 values that are copied field by field into RegionRect.
    OSTREL_TRY_ASSIGN(const ColorSearch search, beacon_color_search(count));
    OSTREL_TRY_ASSIGN(const std::vector<RectI64> found, find_color_regions(search));
    std::vector<RegionRect> regions;
    regions.reserve(found.size());
    for (const RectI64& r : found) regions.push_back(RegionRect{r.x, r.y, r.width, r.height});
    return regions;
  };
  const auto click = [](uint64_t button, double x, double y) { return click_at(button, x, y); };
  // The stop token is left default; run_selftest with a token replaces it and the clock.
  return SelfTestDesktop{color_regions, click, [](std::string_view text) { return send_text(text); },
                         [] { return cached_display_list(); }, &steady_wait_clock(), {}};
}

Result<Json> run_selftest(SharedState& state, std::stop_token stop) {
  SelfTestDesktop desktop = SelfTestDesktop::real();
  // The window stamps the strip's paints and keys on the state's clock.
  desktop.clock = state.clock;
  desktop.stop = std::move(stop);
  return run_selftest(state, desktop);
}

Result<Json> run_selftest(SharedState& state, const SelfTestDesktop& desktop) {
  if (!claim_run(state)) return Error::busy("self-test already running");

  // The strip is not painted yet, so only what else is on the screen counts.
  const BeaconColourChoice choice = choose_colour(desktop);
  append_log(state, "info", beacon_colour_line(choice));
  {
    // A reset under one lock: frame_counter 0 makes await_first_frames wait for two new frames,
    // pixels_per_point 0 forces a fresh scale, and clearing paints keeps lags from matching an
    // earlier run's paints.
    auto self_test = state.self_test.lock();
    self_test->phase = kLocatingPhase;
    self_test->paints.clear();
    self_test->last_result.reset();
    self_test->key_seen_at.reset();
    self_test->frame_counter = 0;
    self_test->pixels_per_point = 0.0f;
    self_test->running = true;
    self_test->choosing_colour = false;
    self_test->flip = false;
    // Both the strip's colour and the search colour come from this one choice.
    self_test->beacon_rgb = beacon_colour_candidates()[choice.index].rgb;
  }
  request_repaint(state);  // an idle window may wait half a second for its next frame

  Result<Json> result = Measurement(state, desktop).run();
  {
    auto self_test = state.self_test.lock();
    // Cleared on every outcome, including a stop, so a later run can be claimed; a failure keeps
    // last_result at its reset value.
    self_test->running = false;
    self_test->phase.clear();
    if (!result) {
      append_log(state, "error", "self-test failed: " + result.error().text());
    } else {
      self_test->last_result = *result;
    }
  }
  // Written with no lock held; a failed write leaves the result in memory and
  // in the variables.
  if (result) (void)replace_file_contents(data_dir() / "selftest.json", to_pretty_json(*result));
  request_repaint(state);
  // Variables are published after the file write, whether or not it succeeded.
  if (result) publish_selftest_vars(state, *result);
  return result;
}

// A non-object is ignored, a missing key leaves that variable as it was, and present keys
// overwrite; gap_p90_ms feeds !CAPTURE_GAP_MS and round_trip_ms feeds !LOOP_LAG_MS.
void publish_selftest_vars(SharedState& state, const Json& result) {
  if (!result.is_object()) return;
  auto vars = state.variables.lock();
  for (const auto& [key, name] : kPublished) {
    auto it = result.find(std::string(key));
    if (it != result.end()) vars->insert_or_assign(std::string(name), *it);
  }
}

void startup_selftest_thread(std::shared_ptr<SharedState> state, std::stop_token exit) {
  // However it ends: a pending "--run" must not wait for good.
  struct Ended {
    SharedState& state;
    // The destructor runs on every path, including a stop during the 1.2 s wait.
    ~Ended() {
      state.self_test.lock()->startup_pending = false;
      request_repaint(state);
    }
  } ended{*state};
  if (!state->clock->sleep_unless_stopped(exit, std::chrono::milliseconds(1200))) return;
  (void)run_selftest(*state, std::move(exit));
}

}  // namespace ostrel
