// A text search never finds what the program's window shows of what runs
// said (its Logs tab's rows, its run line) when the searched text stands
// there; the same words elsewhere in the window, and such a line outside it,
// are found as ever. Skipping an echo never cuts a search short: a miss is
// told once the whole time was looked.
#include "runtime/search_echo.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ocr/ocr_models.h"
#include "runtime/bridge_dispatch.h"
#include "runtime/ops_ocr.h"
#include "shared/shared_state.h"
#include "support/manual_clock.h"
#include "support/ocr_models.h"
#include "support/ocr_text_painter.h"
#include "support/private_display.h"
#include "support/temp_home.h"
#include "support/test_window.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

TextMatch host_match(const std::string& text, int x, int y, int width, int height) {
  return TextMatch{text, RectI64{x, y, width, height}};
}

std::vector<std::string> texts_of(const std::vector<TextMatch>& matches) {
  std::vector<std::string> out;
  for (const TextMatch& m : matches) out.push_back(m.text);
  return out;
}

TEST(SearchEcho, RowsHoldThePatternAsRecognitionReadsIt) {
  const std::vector<std::string> rows = {"Running t.d.js — 1.2s · waiting 0/8 s for text", "'MCP  bridge'  and more"};
  const struct {
    const char* pattern;
    bool case_sensitive;
    bool held;
  } cases[] = {
      {"MCP bridge", false, true},    // two blanks in the row read as one
      {"mcp BRIDGE", false, true},    // another case
      {"mcp BRIDGE", true, false},    // unless the case counts
      {"MCP b?idge", false, true},    // the search's own wildcards
      {"waiting*text", false, true},  // within one row
      {"text 'MCP", false, false},    // not across rows
      {"Quokka", false, false},       // not there
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rows_hold_pattern(rows, c.pattern, c.case_sensitive), c.held) << c.pattern;
  }
}

// The window as published: its run line at the bottom and its Logs tab's
// rows above it, in screen pixels.
class Echoes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto echoes = state_.window_echoes.lock();
    echoes->run_line = ShownText{10, 700, 440, 40, {"Running t.d.js — 0.5s · waiting 0/1 s for text", "'Quokka'"}, {}};
    echoes->log_rows = ShownText{10, 150, 440, 500, {}, {}};
  }
  void gone_at(std::optional<ShownText> WindowEchoes::*area, MonotonicTime at) {
    ((*state_.window_echoes.lock()).*area)->gone_at = at;
  }

  SharedState state_{default_settings()};
  MonotonicTime began_ = steady_wait_clock().now();
};

TEST_F(Echoes, MatchesOnRowsThatShowTheSearchedTextAreDropped) {
  append_log(state_, "echo", "Quokka spotted");
  std::vector<TextMatch> matches{host_match("'Quokka'", 20, 720, 60, 14),    // the run line
                                 host_match("Quokka", 120, 400, 50, 12),     // a Logs row
                                 host_match("Quokka", 120, 60, 50, 12),      // above the rows
                                 host_match("Quokka", 600, 400, 50, 12)};    // beside the window
  EXPECT_TRUE(drop_search_echoes(state_, matches, SearchLook{"quokka", false, began_}));
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].rect.y, 60);
  EXPECT_EQ(matches[1].rect.x, 600);

  // Only echoes: nothing is left.
  std::vector<TextMatch> echoes_only{host_match("'Quokka'", 20, 720, 60, 14)};
  EXPECT_TRUE(drop_search_echoes(state_, echoes_only, SearchLook{"Quokka", false, began_}));
  EXPECT_TRUE(echoes_only.empty());
}

TEST_F(Echoes, TextTheRowsDoNotShowIsKept) {
  // Neither the run line nor the log says "Wombat": whatever shows there now
  // (a window laid over the program's) is not the program's echo.
  append_log(state_, "echo", "Quokka spotted");
  std::vector<TextMatch> matches{host_match("Wombat", 20, 720, 60, 14), host_match("Wombat", 120, 400, 50, 12)};
  EXPECT_FALSE(drop_search_echoes(state_, matches, SearchLook{"Wombat", false, began_}));
  EXPECT_EQ(texts_of(matches), (std::vector<std::string>{"Wombat", "Wombat"}));
}

TEST_F(Echoes, RowsTheWindowNoLongerDrawsCountOnlyForLooksThatMayHaveSeenThem) {
  append_log(state_, "echo", "Quokka spotted");
  const std::vector<TextMatch> matches{host_match("Quokka", 120, 400, 50, 12)};
  // The Logs tab was left (another tab drawn there) well before the look.
  gone_at(&WindowEchoes::log_rows, began_ - 1s);
  std::vector<TextMatch> later = matches;
  EXPECT_FALSE(drop_search_echoes(state_, later, SearchLook{"Quokka", false, began_}));
  // Left just before the look: its capture may still show the rows.
  gone_at(&WindowEchoes::log_rows, began_ - 50ms);
  std::vector<TextMatch> soon = matches;
  EXPECT_TRUE(drop_search_echoes(state_, soon, SearchLook{"Quokka", false, began_}));
}

// An 800 x 600 screen whose top half is the program's window: a Logs list,
// a run line and other words of the window, and a line below it.
class EchoScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok());
    auto painter = test::TextPainter::open();
    ASSERT_TRUE(painter);
    std::string why;
    window_ = test::TestWindow::create_placed(display_.name(), 0, 0, 800, 600, test::Rgb{255, 255, 255}, &why);
    ASSERT_TRUE(window_) << why;
    RgbImage page(800, 600);
    test::fill_image_rect(page, 0, 0, 800, 600, test::Rgb{255, 255, 255});
    const test::Rgb ink{30, 30, 30};
    // The Logs rows (y 20 to 100).
    painter->draw(page, 20, 30, "status  waiting for text 'Quokka' (up to 8 s)", 16, ink);
    painter->draw(page, 420, 60, "Wombat", 16, ink);  // no log line says it
    // The window's own words.
    painter->draw(page, 20, 150, "Quokka", 16, ink);
    painter->draw(page, 420, 200, "MCP bridge", 16, ink);
    // The run line (y 240 to 290), its status on two rows.
    painter->draw(page, 20, 245, "Running t.d.js - 1.2s - waiting 0/8 s for text", 16, ink);
    painter->draw(page, 20, 265, "'MCP bridge'", 16, ink);
    // Below the window: not the program's.
    painter->draw(page, 20, 420, "status  waiting for text 'Quokka' (up to 8 s)", 16, ink);
    test::paint_image(*window_, 0, 0, page);
    // Loaded ahead, as the program does at start: a search does not wait for the models.
    ASSERT_TRUE(access_ocr_engine());
  }

  void publish_echoes() {
    append_log(*state_, "status", "waiting for text 'Quokka' (up to 8 s)");
    auto echoes = state_->window_echoes.lock();
    echoes->log_rows = ShownText{0, 20, 800, 80, {}, {}};
    echoes->run_line =
        ShownText{0, 240, 800, 50, {"Running t.d.js - 1.2s - waiting 0/8 s for text", "'MCP bridge'"}, {}};
  }

  Json search(const std::string& text) {
    auto reply = dispatch_bridge_op(context_, "textSearch",
                                    Json{{"text", text}, {"scope", "desktop"}, {"timeout", 2}, {"required", false}});
    EXPECT_TRUE(reply) << reply.error().text();
    return reply ? *reply : Json::array();
  }

  // The tops of what a search for the text finds, top to bottom.
  std::vector<int> found_at(const std::string& text) {
    std::vector<int> tops;
    for (const Json& match : search(text)) tops.push_back(match["rect"]["top"].get<int>());
    std::sort(tops.begin(), tops.end());
    return tops;
  }

  test::PrivateDisplay display_{800, 600};
  test::TempHome home_;
  test::TestOcrModels models_;
  std::unique_ptr<test::TestWindow> window_;
  std::shared_ptr<SharedState> state_ = std::make_shared<SharedState>(default_settings());
  BridgeContext context_{state_, false};
};

// Whether the tops are those of the rows painted at these line tops (the ink
// starts a few pixels below a line's top).
bool rows_are(const std::vector<int>& tops, const std::vector<int>& rows) {
  if (tops.size() != rows.size()) return false;
  for (size_t i = 0; i < tops.size(); ++i) {
    if (tops[i] < rows[i] || tops[i] > rows[i] + 12) return false;
  }
  return true;
}

TEST_F(EchoScreen, ASearchSkipsTheWindowsEchoes) {
  publish_echoes();
  const auto quokka = found_at("Quokka");
  EXPECT_TRUE(rows_are(quokka, {150, 420})) << testing::PrintToString(quokka);
  const auto bridge = found_at("MCP bridge");
  EXPECT_TRUE(rows_are(bridge, {200})) << testing::PrintToString(bridge);
  // Among the Logs rows, but in no log line.
  const auto wombat = found_at("Wombat");
  EXPECT_TRUE(rows_are(wombat, {60})) << testing::PrintToString(wombat);
}

// A search whose text shows only as the window's echo looks until its whole
// time has passed, its last look at the end, and then tells the miss.
TEST_F(EchoScreen, AMissIsToldOnlyOnceTheWholeTimeWasLooked) {
  publish_echoes();
  for (const int64_t total : {1000, 2500}) {
    SCOPED_TRACE(total);
    TextWait wait;
    wait.pattern = "Running";
    wait.timeout_ms = total;
    wait.interval_ms = 300;
    test::ManualClock clock;
    auto result = wait_for_text(wait, clock, {}, text_search_hooks(*state_, wait));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_FALSE(result->found);
    EXPECT_TRUE(result->matches.empty());
    EXPECT_GE(result->elapsed_ms, uint64_t(total));
    EXPECT_LT(result->elapsed_ms, uint64_t(total + 300));
  }
}

// The text found beside an echo ends the wait at its first look.
TEST_F(EchoScreen, TheTextFoundBesideAnEchoEndsTheWait) {
  publish_echoes();
  TextWait wait;
  wait.pattern = "bridge";
  wait.timeout_ms = 8000;
  wait.interval_ms = 300;
  test::ManualClock clock;
  auto result = wait_for_text(wait, clock, {}, text_search_hooks(*state_, wait));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->found);
  ASSERT_EQ(result->matches.size(), 1u);
  EXPECT_NEAR(result->matches[0].rect.y, 200, 12);
  EXPECT_EQ(result->elapsed_ms, 0u);
}

TEST_F(EchoScreen, WithoutTheWindowsEchoesNothingIsSkipped) {
  const auto quokka = found_at("Quokka");
  EXPECT_TRUE(rows_are(quokka, {30, 150, 420})) << testing::PrintToString(quokka);
  const auto bridge = found_at("MCP bridge");
  EXPECT_TRUE(rows_are(bridge, {200, 265})) << testing::PrintToString(bridge);
}

}  // namespace
}  // namespace ostrel
