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
  EXPECT_EQ(first_characters(accents, 90).size(), 180u);
  EXPECT_EQ(first_characters(accents, 90), accents.substr(0, 180));
  EXPECT_EQ(first_characters(mixed, 90), mixed.substr(0, 30 * 8));
  EXPECT_EQ(first_characters("short", 90), "short");
  EXPECT_EQ(first_characters("é", 0), "");
}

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
    SharedState state(default_settings());
    {
      auto run = state.run.lock();
      run->name = "job.d.js";
      run->started_at = std::chrono::steady_clock::now() - 2450ms;
      run->outcome = c.outcome;
    }
    state.status_line.replace(c.status_line);
    const RunLineLook look = run_line_look(state, c.running || c.browser_run.has_value(), c.browser_run);
    EXPECT_TRUE(std::regex_match(look.text, std::regex(c.text_pattern))) << c.what << ": " << look.text;
    EXPECT_EQ(look.fill, c.fill) << c.what;
    EXPECT_EQ(look.dot, c.dot) << c.what;
    EXPECT_EQ(look.text_colour, c.text) << c.what;
  }
}

}  // namespace
}  // namespace ostrel
