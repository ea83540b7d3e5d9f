/*
 * Calls `keep_log_tail` and `log_lines_after` directly: a cut at a UTF-8 boundary, input at or
 * under the limit left as it is, and lines after a sequence mark.
 */
#include "links/mcp/run_report.h"

#include <gtest/gtest.h>

#include "config/settings.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {

TEST(RunReport, TheTailIsCutAtACharacterBoundary) {
  // 5000 bytes whose byte 4000 lies inside a three-byte character.
  const std::string euro = "\xe2\x82\xac";
  // Byte 4000 is the euro sign's second byte. Keeping 1000 bytes would start inside the character,
  // so the cut moves past it and only 998 "b" are left.
  const std::string text = std::string(3999, 'a') + euro + std::string(998, 'b');
  ASSERT_EQ(text.size(), 5000u);
  const std::string kept = keep_log_tail(text, 1000);
  EXPECT_EQ(kept, "…(truncated)\n" + std::string(998, 'b'));
  // Text at or under the limit comes back unchanged, with no marker.
  EXPECT_EQ(keep_log_tail("short", 1000), "short");
  EXPECT_EQ(keep_log_tail(std::string(1000, 'c'), 1000), std::string(1000, 'c'));
}

TEST(RunReport, LogLinesAfterAMarkSurviveDroppedEntries) {
  SharedState state(default_settings());
  append_log(state, "info", "before");
  // The mark is the sequence number after "before", so only the later lines count.
  const uint64_t mark = state.log_seq.load();
  append_log(state, "status", "one");
  append_log(state, "echo", "two");
  EXPECT_EQ(log_lines_after(state, mark), "[status] one\n[echo] two");
  // The window's Clear empties the list; later lines are still told apart.
  state.log_entries.lock()->clear();
  append_log(state, "error", "three");
  EXPECT_EQ(log_lines_after(state, mark), "[error] three");
  // A mark taken at the newest entry gives an empty text.
  EXPECT_EQ(log_lines_after(state, state.log_seq.load()), "");
}

}  // namespace
}  // namespace ostrel
