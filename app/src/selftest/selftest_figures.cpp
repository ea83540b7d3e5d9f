/*
 * Turns the self-test's raw figures into percentiles, a verdict with its colour, the result object
 * and the log lines. The verdict takes the first matching case in order: dropped keys, then
 * delayed capture or too few frames, then slow scans, then near-live. Slow-scan advice that loses
 * to an earlier case is kept as an extra line. format_text does the printf-style formatting for
 * every line.
 */
#include "selftest/selftest_figures.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "common/host_reply.h"

namespace ostrel {
namespace {

// Thresholds: a scan above 8 ms, a lag p90 above 40 ms or fewer than 50 frames/s changes the
// verdict.
constexpr double kSlowScanMs = 8.0;
constexpr double kLaggyP90Ms = 40.0;
constexpr double kLiveFramesPerSecond = 50.0;

// A figure of the result object: rounded half away from zero, never -0.
Json rounded(double value) { return finite_or_null(std::round(value) + 0.0); }

// A 12.5 ms scan gives 80 reads/s; scans under 1 ms are capped at 1000 reads/s.
std::string advice(const SelfTestFigures& f) {
  return format_text(
      "every screen read costs ~%.0f ms (a display frame, !SCAN_MS) — at most ~%.0f reads/s: a polling macro must "
      "read once per frame and combine its probes",
      f.scan_ms, 1000.0 / std::max(f.scan_ms, 1.0));
}

}  // namespace

// Two passes: the first vsnprintf only measures, and va_copy keeps a second list because the first
// is consumed. A zero or negative length returns an empty string.
std::string format_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  if (length > 0) {
    // One extra byte for the terminator vsnprintf writes, trimmed afterwards.
    text.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<size_t>(length));
  }
  va_end(again);
  return text;
}

Percentiles percentiles(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  // Sorted [1..6]: median index 3 gives 4, p90 index floor(5.4) = 5 gives 6; a single value is
  // both.
  const size_t p90 = std::min(static_cast<size_t>(std::floor(0.9 * static_cast<double>(n))), n - 1);
  return Percentiles{values[n / 2], values[p90]};
}

Verdict self_test_verdict(const SelfTestFigures& f) {
  const bool dropped = f.dropped_keys > 0;
  const bool few_frames = f.frames_per_second < kLiveFramesPerSecond;
  const bool slow_scan = f.scan_ms > kSlowScanMs;
  Verdict verdict;
  if (dropped) {
    verdict.text = "input path drops key presses — fix the input grant/focus before trusting timing macros";
  } else if (f.lag.p90 > kLaggyP90Ms || few_frames) {
    verdict.text =
        "screen updates have measurable delay: timing macros must account for !CAPTURE_LAG_MS and !CAPTURE_GAP_MS; "
        "these measurements do not identify the capture backend";
  } else if (slow_scan) {
    verdict.text = advice(f);
  } else {
    verdict.text = "capture and input are near-live: timing macros can use their native leads";
  }
  // The slow-scan advice still matters when another verdict takes its place.
  const bool first_or_second_kind = dropped || f.lag.p90 > kLaggyP90Ms || few_frames;
  if (slow_scan && first_or_second_kind) verdict.also = advice(f);
  // The lag p90 alone leaves the verdict green.
  verdict.colour = dropped || few_frames || slow_scan ? "orange" : "green";
  return verdict;
}

// A gap median of 16 ms and a lag median of 20 ms give 28 ms.
double capture_age_ms(const SelfTestFigures& f) { return 0.5 * f.gap.median + f.lag.median; }

Json self_test_result(const SelfTestFigures& f, const std::string& verdict, const std::string& at) {
  return Json{
      {"at", at},
      {"capture_age_ms", rounded(capture_age_ms(f))},
      {"capture_fps", rounded(f.frames_per_second)},
      {"capture_lag_ms", rounded(f.lag.median)},
      {"capture_lag_p90_ms", rounded(f.lag.p90)},
      {"dropped_keys", f.dropped_keys},
      {"gap_max_ms", rounded(f.gap_max)},
      {"gap_median_ms", rounded(f.gap.median)},
      {"gap_p90_ms", rounded(f.gap.p90)},
      {"input_lag_ms", rounded(f.input_lag_median)},
      {"os", "linux"},
      {"round_trip_ms", rounded(f.round_trip.median)},
      {"round_trip_p90_ms", rounded(f.round_trip.p90)},
      {"scan_ms", finite_or_null(std::round(10.0 * f.scan_ms) / 10.0 + 0.0)},
      {"stalls_gt50", f.stalls},
      {"verdict", verdict},
  };
}

std::string capture_line(const SelfTestFigures& f) {
  return format_text(
      "self-test: capture %.0f new frames/s (scan call %.1f ms) — frame gap median %.0f ms, p90 %.0f ms, worst %.0f "
      "ms, blind stalls >50 ms: %llu in 3 s",
      f.frames_per_second, f.scan_ms, f.gap.median, f.gap.p90, f.gap_max, static_cast<unsigned long long>(f.stalls));
}

std::string capture_lag_line(const SelfTestFigures& f) {
  // The suffix appears only when some new frames matched no paint.
  std::string unmatched =
      f.unmatched > 0 ? format_text(" (%llu unmatched)", static_cast<unsigned long long>(f.unmatched)) : "";
  return format_text("self-test: capture LAG (paint -> seen) median %.0f ms, p90 %.0f ms%s", f.lag.median, f.lag.p90,
                     unmatched.c_str());
}

std::string input_lag_line(const SelfTestFigures& f) {
  return format_text(
      "self-test: input lag (host key -> app receives) median %.0f ms; key -> flipped pixel SEEN median %.0f ms, p90 "
      "%.0f ms; dropped %llu/6",
      f.input_lag_median, f.round_trip.median, f.round_trip.p90, static_cast<unsigned long long>(f.dropped_keys));
}

std::string capture_age_line(const SelfTestFigures& f) {
  return format_text(
      "self-test: what a polling macro reads is typically %.0f ms old (!CAPTURE_AGE_MS), one read costs %.1f ms "
      "(!SCAN_MS); also published !CAPTURE_FPS !CAPTURE_LAG_MS !CAPTURE_GAP_MS !CAPTURE_STALLS !INPUT_LAG_MS "
      "!LOOP_LAG_MS (osr.getVar)",
      capture_age_ms(f), f.scan_ms);
}

}  // namespace ostrel
