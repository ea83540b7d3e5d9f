#pragma once
// Local time of day for log lines. The UTC offset is read once from
// "/bin/date +%z" and kept for the life of the process.

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel {

// Seconds east of UTC; 0 whenever the offset cannot be worked out.
int64_t local_utc_offset();

// The offset that the output of "date +%z" stands for: "+0530" gives 19800,
// "-0030" gives -1800; anything without a sign and four digits gives 0.
int64_t parse_utc_offset(std::string_view date_output);

// "HH:MM:SS.mmm" for a wall-clock time (seconds since the epoch plus
// nanoseconds) shifted by `offset_seconds`.
std::string format_time_of_day(int64_t epoch_seconds, uint32_t nanoseconds, int64_t offset_seconds);

// The current local time of day as "HH:MM:SS.mmm".
std::string local_time_hms();

}  // namespace ostrel
