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
#include "runtime/sliced_wait.h"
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

Json host_match(const std::string& text, int x, int y, int width, int height) {
  return Json{{"rect", Json{{"height", height}, {"width", width}, {"x", x}, {"y", y}}}, {"text", text}};
}

std::vector<std::string> texts_of(const Json& reply) {
  std::vector<std::string> out;
  for (const Json& m : reply["matches"]) out.push_back(m["text"].get<std::string>());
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
  Json reply{{"found", true},
             {"matches", Json::array({host_match("'Quokka'", 20, 720, 60, 14),     // the run line
                                      host_match("Quokka", 120, 400, 50, 12),      // a Logs row
                                      host_match("Quokka", 120, 60, 50, 12),       // above the rows
                                      host_match("Quokka", 600, 400, 50, 12)})}};  // beside the window
  EXPECT_TRUE(drop_search_echoes(state_, reply, SearchLook{"quokka", false, began_}));
  ASSERT_EQ(reply["matches"].size(), 2u) << reply;
  EXPECT_EQ(reply["matches"][0]["rect"]["y"], 60);
  EXPECT_EQ(reply["matches"][1]["rect"]["x"], 600);
  EXPECT_EQ(reply["found"], true);

  // Only echoes: the reply says found no more.
  Json echoes_only{{"found", true}, {"matches", Json::array({host_match("'Quokka'", 20, 720, 60, 14)})}};
  EXPECT_TRUE(drop_search_echoes(state_, echoes_only, SearchLook{"Quokka", false, began_}));
  EXPECT_EQ(echoes_only["found"], false);
  EXPECT_TRUE(echoes_only["matches"].empty());
}

TEST_F(Echoes, TextTheRowsDoNotShowIsKept) {
  // Neither the run line nor the log says "Wombat": whatever shows there now
  // (a window laid over the program's) is not the program's echo.
  append_log(state_, "echo", "Quokka spotted");
  Json reply{{"found", true},
             {"matches", Json::array({host_match("Wombat", 20, 720, 60, 14), host_match("Wombat", 120, 400, 50, 12)})}};
  EXPECT_FALSE(drop_search_echoes(state_, reply, SearchLook{"Wombat", false, began_}));
  EXPECT_EQ(texts_of(reply), (std::vector<std::string>{"Wombat", "Wombat"}));
}

TEST_F(Echoes, RowsTheWindowNoLongerDrawsCountOnlyForLooksThatMayHaveSeenThem) {
  append_log(state_, "echo", "Quokka spotted");
  const Json matches = Json::array({host_match("Quokka", 120, 400, 50, 12)});
  // The Logs tab was left (another tab drawn there) well before the look.
  gone_at(&WindowEchoes::log_rows, began_ - 1s);
  Json later{{"found", true}, {"matches", matches}};
  EXPECT_FALSE(drop_search_echoes(state_, later, SearchLook{"Quokka", false, began_}));
  // Left just before the look: its capture may still show the rows.
  gone_at(&WindowEchoes::log_rows, began_ - 50ms);
  Json soon{{"found", true}, {"matches", matches}};
  EXPECT_TRUE(drop_search_echoes(state_, soon, SearchLook{"Quokka", false, began_}));
}

// The wait of a search whose host sees its own echo on every look, each look
// taking 200 ms, on a clock of the test's own.
TEST(TextSearchWait, AMissIsToldOnlyOnceTheWholeTimeWasLooked) {
  for (const uint64_t total : {1000u, 2000u, 2500u}) {
    SCOPED_TRACE(total);
    SharedState state(default_settings());
    state.window_echoes.lock()->run_line =
        ShownText{10, 700, 440, 40, {"Running t.d.js — 0.5s · waiting 0/1 s for text", "'QWERTY NOWHERE'"}, {}};
    test::ManualClock clock;
    std::vector<std::pair<std::chrono::milliseconds, uint64_t>> looks;  // when each began, its timeoutMs
    const auto host = [&](std::string_view method, const Json& params) -> HostReply {
      EXPECT_EQ(method, "wait_for_text");
      looks.emplace_back(clock.elapsed(), params["timeoutMs"].get<uint64_t>());
      clock.sleep_for(200ms);
      return Json{{"found", true}, {"matches", Json::array({host_match("'QWERTY NOWHERE'", 20, 720, 120, 14)})}};
    };
    const Json params{{"text", "QWERTY NOWHERE"}, {"timeoutMs", total}, {"intervalMs", 300u}, {"caseSensitive", false}};
    auto reply = sliced_wait(state, kTextWait, "text 'QWERTY NOWHERE'", params, total,
                             text_search_wait(state, params, SlicedWaitHooks{&clock, host}));
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ((*reply)["found"], false);
    EXPECT_TRUE((*reply)["matches"].empty());
    EXPECT_GE((*reply)["elapsedMs"].get<uint64_t>(), total);
    ASSERT_FALSE(looks.empty());
    // The last look reaches the end of the time; the others follow each
    // other at most a look and an interval apart.
    EXPECT_GE(looks.back().first + 200ms, std::chrono::milliseconds(total));
    EXPECT_LE(looks.back().first, std::chrono::milliseconds(total));
    EXPECT_EQ(looks.back().second, total - uint64_t(looks.back().first.count()));
    EXPECT_EQ(looks.front().first, 0ms);
    for (size_t i = 1; i < looks.size(); ++i) EXPECT_LE(looks[i].first - looks[i - 1].first, 500ms) << i;
  }
}

TEST(TextSearchWait, TheTextFoundBesideAnEchoEndsTheWait) {
  SharedState state(default_settings());
  state.window_echoes.lock()->run_line = ShownText{10, 700, 440, 40, {"waiting 0/8 s for text 'Save'"}, {}};
  test::ManualClock clock;
  size_t calls = 0;
  const auto host = [&](std::string_view, const Json&) -> HostReply {
    clock.sleep_for(200ms);
    Json matches = Json::array({host_match("'Save'", 20, 720, 40, 14)});
    if (++calls == 3) matches.push_back(host_match("Save", 300, 100, 40, 14));
    return Json{{"found", true}, {"matches", matches}};
  };
  const Json params{{"text", "Save"}, {"timeoutMs", 8000}, {"intervalMs", 300}, {"caseSensitive", false}};
  auto reply = sliced_wait(state, kTextWait, "text 'Save'", params, 8000,
                           text_search_wait(state, params, SlicedWaitHooks{&clock, host}));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["found"], true);
  ASSERT_EQ((*reply)["matches"].size(), 1u);
  EXPECT_EQ((*reply)["matches"][0]["rect"]["x"], 300);
  EXPECT_EQ((*reply)["elapsedMs"], 3 * 200 + 2 * 300);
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

TEST_F(EchoScreen, WithoutTheWindowsEchoesNothingIsSkipped) {
  const auto quokka = found_at("Quokka");
  EXPECT_TRUE(rows_are(quokka, {30, 150, 420})) << testing::PrintToString(quokka);
  const auto bridge = found_at("MCP bridge");
  EXPECT_TRUE(rows_are(bridge, {200, 265})) << testing::PrintToString(bridge);
}

}  // namespace
}  // namespace ostrel
