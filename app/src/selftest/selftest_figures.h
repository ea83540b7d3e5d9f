#pragma once
// What the self-test makes of its measurements: percentiles, the verdict and
// its colour, the result object and the log lines that report them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace ostrel {

struct Percentiles {
  double median = 0.0;  // the upper of the two middle values for an even count
  double p90 = 0.0;
};

// Both 0 for an empty list.
Percentiles percentiles(std::vector<double> values);

struct SelfTestFigures {
  // Capture refresh and lag.
  double frames_per_second = 0.0;
  double scan_ms = 0.0;  // what one colour search of the bar's row costs
  Percentiles gap;
  double gap_max = 0.0;
  uint64_t stalls = 0;  // frame gaps above 50 ms
  Percentiles lag;
  uint64_t unmatched = 0;
  // Input lag.
  double input_lag_median = 0.0;
  Percentiles round_trip;
  uint64_t dropped_keys = 0;  // of 6
};

struct Verdict {
  // "self-test: also, {advice}", logged before the verdict when set.
  std::optional<std::string> also;
  std::string text;
  std::string colour;  // "orange" or "green"
};

Verdict self_test_verdict(const SelfTestFigures& figures);

// Half the median frame gap plus the median capture lag: how old a read
// typically is.
double capture_age_ms(const SelfTestFigures& figures);

// The sixteen-key result object; `at` is the local time of day.
Json self_test_result(const SelfTestFigures& figures, const std::string& verdict, const std::string& at);

// The log lines reporting the figures.
std::string capture_line(const SelfTestFigures& figures);
std::string capture_lag_line(const SelfTestFigures& figures);
std::string input_lag_line(const SelfTestFigures& figures);
std::string capture_age_line(const SelfTestFigures& figures);

// printf-style formatting into a std::string.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ostrel
