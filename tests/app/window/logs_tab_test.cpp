/*
 * Tests the Logs tab's helpers: choosing a colour for an entry, wrapping a message to a width, and
 * picking which entries become rows. Each helper works on plain values, so the tests pass text,
 * widths measured at one unit per byte, and small generated logs.
 */
#include "window/logs_tab.h"

#include <gtest/gtest.h>

#include "window/panel_widgets.h"

namespace ostrel {
namespace {

// A known colour word, in any case, wins over the kind; an unknown word falls back to the kind's
// colour, and a kind that matches none exactly, such as Error, gets the same colour as echo.
TEST(LogColour, ColourWordFirstThenKind) {
  struct Case {
    const char* kind;
    const char* word;
    uint32_t colour;
  } cases[] = {
      {"error", "Green", 0x16A34A},  // the message of a red badge can be green
      {"error", "", 0xCF1322},       // the badge itself
      {"status", "", 0x1A6CE0},
      {"echo", "", 0x1F2937},
      {"mcp", "", 0x7C3AED},
      {"info", "", 0x6B7280},
      {"info", "RED", 0xCF1322},
      {"status", "blue", 0x1A6CE0},
      {"status", "gray", 0x6B7280},
      {"error", "grey", 0x6B7280},
      {"info", "orange", 0xD97706},
      {"info", "Violet", 0x7C3AED},
      {"info", "purple", 0x7C3AED},
      {"status", "pink", 0x1A6CE0},  // unknown words fall back to the kind
      {"Error", "", 0x1F2937},       // kinds compare exactly
  };
  for (const auto& c : cases) EXPECT_EQ(log_colour(c.kind, c.word), c.colour) << c.kind << " / " << c.word;
}

// One unit of width per byte.
float bytes_wide(std::string_view text) { return static_cast<float>(text.size()); }

// Lines break greedily at spaces, the message's own newlines are kept, and a trailing newline
// gives an empty last line: at width 16, Play window.d.js fills a line exactly.
TEST(LogMessageLines, BreakAtSpacesAndTheMessagesOwnLineBreaksOnly) {
  struct Case {
    const char* text;
    float width;
    std::vector<std::string> lines;
  } cases[] = {
      {"Play window.d.js completed (Runtime 0.01s)", 16.0f, {"Play window.d.js", "completed", "(Runtime 0.01s)"}},
      {"Play window.d.js completed (Runtime 0.01s)", 26.0f, {"Play window.d.js completed", "(Runtime 0.01s)"}},
      {"osr.getVar('!CAPTURE_LAG_MS'), '!CAPTURE_GAP_MS'", 30.0f, {"osr.getVar('!CAPTURE_LAG_MS'),", "'!CAPTURE_GAP_MS'"}},
      {"first line\nsecond line", 20.0f, {"first line", "second line"}},
      {"a\n\nb\n", 20.0f, {"a", "", "b", ""}},
      // Only a word wider than a whole line is broken inside.
      {"at a/very/long/path.d.js", 8.0f, {"at", "a/very/l", "ong/path", ".d.js"}},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap_to_width(c.text, c.width, bytes_wide), c.lines) << c.text;
}

std::deque<LogEntry> numbered_log(size_t count, const std::vector<size_t>& mcp_at) {
  std::deque<LogEntry> log;
  for (size_t i = 1; i <= count; ++i) {
    LogEntry e;
    e.seq = i;
    e.kind = std::find(mcp_at.begin(), mcp_at.end(), i) != mcp_at.end() ? "mcp" : "info";
    e.text = "line " + std::to_string(i);
    log.push_back(e);
  }
  return log;
}

// Only the newest 600 entries are kept, seq 101 to 700 out of 700, and the mcp filter then picks
// from those, so entry 50 is never shown.
TEST(LogRows, NewestSixHundredThenTheMcpOnes) {
  // The mcp entry 50 lies outside the newest 600 and stays hidden.
  const auto log = numbered_log(700, {50, 650, 660, 670});
  const auto all = log_rows(log, false);
  ASSERT_EQ(all.size(), 600u);
  EXPECT_EQ(all.front()->seq, 101u);
  EXPECT_EQ(all.back()->seq, 700u);

  const auto mcp = log_rows(log, true);
  ASSERT_EQ(mcp.size(), 3u);
  EXPECT_EQ(mcp[0]->seq, 650u);
  EXPECT_EQ(mcp[2]->seq, 670u);

  EXPECT_EQ(log_rows(numbered_log(5, {}), false).size(), 5u);
  EXPECT_TRUE(log_rows({}, false).empty());
}

}  // namespace
}  // namespace ostrel
