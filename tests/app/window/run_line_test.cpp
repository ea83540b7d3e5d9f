/*
 * Tests the run line's helpers with fixed inputs. first_characters cuts UTF-8 text after a count
 * of characters. run_line_look turns the shared run record, the status line and an optional
 * browser run into one text and three colours. run_line_lines and run_line_rows lay a look's text
 * over rows, using a width measure that the caller passes in. Here that measure counts characters,
 * so every width in the cases is a count of characters.
 */
#include "window/run_line.h"

#include <gtest/gtest.h>

#include <regex>

#include "config/settings.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

TEST(RunLine, FirstCharactersNeverSplitACharacter) {
  const std::string ascii(200, 'a');
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "é";  // two bytes each
  std::string mixed;
  for (int i = 0; i < 50; ++i) mixed += "a€😀";  // one, three and four bytes

  EXPECT_EQ(first_characters(ascii, 90), std::string(90, 'a'));
  // 90 characters of two bytes each make 180 bytes.
  EXPECT_EQ(first_characters(accents, 90).size(), 180u);
  EXPECT_EQ(first_characters(accents, 90), accents.substr(0, 180));
  // Each "a€😀" group is 3 characters and 8 bytes, so 90 characters are 30 whole groups, or 240
  // bytes.
  EXPECT_EQ(first_characters(mixed, 90), mixed.substr(0, 30 * 8));
  EXPECT_EQ(first_characters("short", 90), "short");
  // A count of zero gives an empty text, even when the first character is several bytes long.
  EXPECT_EQ(first_characters("é", 0), "");
}

// One run_line_look case. text_pattern must match the whole text as a regex, and fill, dot and
// text are the colours expected for the look's three colour fields.
struct RunLineCase {
  const char* what;
  bool running;
  std::optional<BrowserRun> browser_run;
  std::string status_line;
  RunOutcome outcome;
  std::string text_pattern;
  uint32_t fill, dot, text;
};

TEST(RunLine, StatesTextsAndColours) {
  std::string long_failure;
  for (int i = 0; i < 100; ++i) long_failure += "ü";
  const RunLineCase cases[] = {
      {"browser run", false, BrowserRun{"app-1", "web/b.js", 4}, "", RunOutcome::none(),
       "Running web/b\\.js in the browser — 2\\.[45]s", 0xFFFBE6, 0xD97706, 0xAD6800},
      {"desktop run", true, std::nullopt, "", RunOutcome::none(), "Running job\\.d\\.js — 2\\.[45]s", 0xFFFBE6,
       0xD97706, 0xAD6800},
      {"desktop run with status", true, std::nullopt, "waiting for red", RunOutcome::none(),
       "Running job\\.d\\.js — 2\\.[45]s · waiting for red", 0xFFFBE6, 0xD97706, 0xAD6800},
      {"succeeded", false, std::nullopt, "", RunOutcome::succeeded("the result"), "job\\.d\\.js completed", 0xF6FFED,
       0x16A34A, 0x166534},
      {"idle", false, std::nullopt, "", RunOutcome::none(), "Idle — pick a macro in Files and press Play", 0xFFFFFF,
       0x6B7280, 0x1F2937},
      {"failed", false, std::nullopt, "", RunOutcome::failed(long_failure),
       "job\\.d\\.js failed: " + first_characters(long_failure, 90), 0xFFF0F0, 0xCF1322, 0xCF1322},
  };
  for (const auto& c : cases) {
    // A new state for each case, so that no run record or status line carries over from the case
    // before.
    SharedState state(default_settings());
    {
      auto run = state.run.lock();
      run->name = "job.d.js";
      // The run started 2450 ms before the look is taken, so the elapsed time shown with one
      // decimal can read 2.4 or 2.5 depending on rounding and on how long the loop takes; the
      // patterns accept both.
      run->started_at = std::chrono::steady_clock::now() - 2450ms;
      run->outcome = c.outcome;
    }
    state.status_line.replace(c.status_line);
    // The browser case passes running as false, but its browser_run makes this argument true, so
    // both kinds of run reach the running state.
    const RunLineLook look = run_line_look(state, c.running || c.browser_run.has_value(), c.browser_run);
    EXPECT_TRUE(std::regex_match(look.text, std::regex(c.text_pattern))) << c.what << ": " << look.text;
    EXPECT_EQ(look.fill, c.fill) << c.what;
    EXPECT_EQ(look.dot, c.dot) << c.what;
    EXPECT_EQ(look.text_colour, c.text) << c.what;
  }
}

// One unit per character, so that widths are counts of characters.
float characters(std::string_view text) {
  float n = 0;
  // Skips UTF-8 continuation bytes (10xxxxxx), so each character adds one whatever its byte
  // length.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1.0f : 0.0f;
  return n;
}

// A look whose text is `before`, `name`, `after` (the head ends there), `more`.
RunLineLook look_naming(std::string before, std::string name, std::string after, std::string more = "") {
  RunLineLook look;
  look.text = before + name + after + more;
  // name_at, name_size and head_size are byte offsets and sizes into text; the head covers before,
  // name and after but not more.
  look.name_at = before.size();
  look.name_size = name.size();
  look.head_size = before.size() + name.size() + after.size();
  return look;
}

TEST(RunLine, TheNameGivesWaySoThatWhatFollowsStaysInView) {
  const std::string folders = "Demo and QA Test Scripts/";
  RunLineLook idle{std::string(kIdleRunLine)};
  // The idle look names nothing, and its head is its whole text.
  idle.head_size = idle.text.size();
  struct Case {
    const char* what;
    RunLineLook look;
    size_t rows;
    std::vector<std::string> lines;
  } cases[] = {
      {"fits whole", look_naming("Running ", "a/b.d.js", " — 1.0s"), 1, {"Running a/b.d.js — 1.0s"}},
      {"the file name instead of the folders",
       look_naming("Running ", folders + "Desktop App.d.js", " — 3.2s", " · waiting"), 2,
       {"Running Desktop App.d.js —", "3.2s · waiting"}},
      {"a long status is cut at its end, the file name stays whole",
       look_naming("Running ", folders + "Desktop App GUI SelfTest.d.js", " — 3.2s", " · waiting for the dialog"),
       2, {"Running Desktop App GUI", "SelfTest.d.js — 3.2s · waitin…"}},
      {"a failure too long for the rows is cut at its end",
       look_naming("", folders + "AccuracyTest_DesktopApp.d.js", " failed:", " " + std::string(80, 'e')), 2,
       {"AccuracyTest_DesktopApp.d.js", "failed: " + std::string(21, 'e') + "…"}},
      {"on one row the file name is cut so that the seconds stay",
       look_naming("Running ", folders + "Desktop App GUI SelfTest.d.js", " — 12.5s"), 1,
       {"Running Desktop App GUI S… — 12.5s"}},
      {"the idle text wraps", idle, 2, {"Idle — pick a macro in Files", "and press Play"}},
  };
  for (const auto& c : cases) {
    // Rows of 34 characters for one-row cases and 30 for two-row cases; for example, "Running "
    // (8) + "Desktop App GUI S" (17) + "…" (1) + " — 12.5s" (8) makes exactly 34.
    const float width = c.rows == 1 ? 34.0f : 30.0f;
    EXPECT_EQ(run_line_lines(c.look, width, c.rows, characters), c.lines) << c.what;
  }

  // The card's height follows its width only.
  EXPECT_EQ(run_line_rows(2.5f * characters(kIdleRunLine) - 1, characters), 2u);
  EXPECT_EQ(run_line_rows(2.5f * characters(kIdleRunLine), characters), 1u);
}

}  // namespace
}  // namespace ostrel
