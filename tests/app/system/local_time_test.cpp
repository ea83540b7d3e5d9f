/*
 * Checks parse_utc_offset against text shaped like `date +%z` output and against the machine's own
 * /bin/date, then format_time_of_day with explicit offsets, and the shape of the local log clock.
 */
#include "system/local_time.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

namespace ostrel {
namespace {

TEST(UtcOffset, ParsesDateOutput) {
  struct Case {
    const char* output;
    int64_t offset;
  } cases[] = {
      {"+0530\n", 19800},   {"-0800\n", -28800}, {"-0030", -1800}, {"+0000\n", 0},
      {"  +0100  ", 3600},  {"+05:30", 19800},   {"+123456", 45240},
      {"+05\n", 0},         {"UTC\n", 0},        {"", 0},           {"   \n", 0},
      {"\xff+0530", 0},  // not UTF-8
  };
  // Worked cases: "+123456" gives 45240 = 12*3600 + 34*60, so only the first four digits count;
  // "+05" is too short and gives 0, as does any text without a sign.
  for (const auto& c : cases) EXPECT_EQ(parse_utc_offset(c.output), c.offset) << c.output;
}

TEST(UtcOffset, MatchesBinDate) {
  FILE* p = ::popen("/bin/date +%z", "r");
  ASSERT_NE(p, nullptr);
  char buf[64] = {};
  // At most 63 bytes are read, so buf keeps its final zero.
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  // Both sides use the machine's current time zone, so this holds on any host that has /bin/date.
  EXPECT_EQ(local_utc_offset(), parse_utc_offset(std::string(buf, n)));
}

TEST(TimeOfDay, FormatsWithOffset) {
  // 2024-01-02 00:30:00.000 UTC
  const int64_t t = 1704155400;
  EXPECT_EQ(format_time_of_day(t, 0, -3600), "23:30:00.000");
  EXPECT_EQ(format_time_of_day(t, 999999999, 0), "00:30:00.999");
  // Offset 19800 is +5:30, so 00:30:00 + 3:07:09 + 5:30 = 09:07:09; 45000000 ns shows as .045.
  EXPECT_EQ(format_time_of_day(t + 3 * 3600 + 7 * 60 + 9, 45000000, 19800), "09:07:09.045");
  // One second before the epoch wraps to the end of the previous day rather than printing a
  // negative time.
  EXPECT_EQ(format_time_of_day(-1, 0, 0), "23:59:59.000");
}

TEST(TimeOfDay, LocalTimeHasTheLogFormat) {
  EXPECT_TRUE(std::regex_match(local_time_hms(), std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d)")));
}

}  // namespace
}  // namespace ostrel
