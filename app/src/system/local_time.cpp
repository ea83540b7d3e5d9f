#include "system/local_time.h"

#include <chrono>
#include <cstdio>

#include "common/child_process.h"
#include "common/text.h"

namespace ostrel {

int64_t parse_utc_offset(std::string_view date_output) {
  if (!is_valid_utf8(date_output)) return 0;
  std::string_view text = trim_text(date_output);
  if (text.empty()) return 0;
  const char sign = text.front();
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  if (digits.size() < 4) return 0;
  int64_t hours = (digits[0] - '0') * 10 + (digits[1] - '0');
  int64_t minutes = (digits[2] - '0') * 10 + (digits[3] - '0');
  int64_t offset = hours * 3600 + minutes * 60;
  return sign == '-' ? -offset : offset;
}

int64_t local_utc_offset() {
  static const int64_t offset = [] {
    auto out = capture_child_output("/bin/date", {"+%z"});
    return out ? parse_utc_offset(*out) : int64_t{0};
  }();
  return offset;
}

std::string format_time_of_day(int64_t epoch_seconds, uint32_t nanoseconds, int64_t offset_seconds) {
  int64_t of_day = (epoch_seconds + offset_seconds) % 86400;
  if (of_day < 0) of_day += 86400;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03u", static_cast<int>(of_day / 3600),
                static_cast<int>(of_day / 60 % 60), static_cast<int>(of_day % 60), nanoseconds / 1000000u);
  return buf;
}

std::string local_time_hms() {
  using namespace std::chrono;
  const int64_t offset = local_utc_offset();
  auto since_epoch = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  // Floor division, so that a clock before the epoch still gives a time of day.
  int64_t seconds = since_epoch / 1000000000;
  int64_t nanos = since_epoch % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    seconds -= 1;
  }
  return format_time_of_day(seconds, static_cast<uint32_t>(nanos), offset);
}

}  // namespace ostrel
