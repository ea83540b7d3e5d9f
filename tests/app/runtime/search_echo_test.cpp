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

// The window as published, with its X11 id unknown: its run line at the
// bottom and three of its Logs tab's rows above it, in screen pixels.
class Echoes : public ::testing::Test {
 protected:
  void SetUp() override {
    record_window_echoes(*state_.window_echoes.lock(), shown_rows(150), drawn_at_);
  }
  // The rows as a frame draws them with the first at `top`.
  static std::vector<ShownText> shown_rows(double top) {
    return {ShownText{10, 700, 440, 40, {"Running t.d.js — 0.5s · waiting 0/1 s for text", "'Quokka'"}, {}},
            ShownText{10, top, 440, 20, {"12:00:01 echo Quokka  spotted"}, {}},
            ShownText{10, top + 20, 440, 20, {"12:00:02 echo Wombat spotted"}, {}},
            ShownText{10, top + 40, 440, 20, {"12:00:03 status waiting for text 'Quokka' (up to 1 s)"}, {}}};
  }
  bool dropped(std::vector<TextMatch>& matches, const std::string& pattern, MonotonicTime began) {
    return drop_search_echoes(state_, matches, SearchLook{pattern, false, began});
  }

  SharedState state_{default_settings()};
  MonotonicTime drawn_at_ = steady_wait_clock().now();
};

TEST_F(Echoes, MatchesOnRowsThatShowTheSearchedTextAreDropped) {
  std::vector<TextMatch> matches{host_match("'Quokka'", 20, 722, 60, 14),  // the run line
                                 host_match("Quokka", 120, 153, 50, 12),   // its Logs row
                                 host_match("Quokka", 320, 193, 50, 12),   // the wait's Logs row
                                 host_match("Quokka", 120, 60, 50, 12),    // above the rows
                                 host_match("Quokka", 600, 153, 50, 12)};  // beside the window
  EXPECT_TRUE(dropped(matches, "quokka", drawn_at_));
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].rect.y, 60);
  EXPECT_EQ(matches[1].rect.x, 600);

  // Only echoes: nothing is left.
  std::vector<TextMatch> echoes_only{host_match("'Quokka'", 20, 722, 60, 14)};
  EXPECT_TRUE(dropped(echoes_only, "Quokka", drawn_at_));
  EXPECT_TRUE(echoes_only.empty());
}

TEST_F(Echoes, TextTheRowAtItsPlaceDoesNotShowIsKept) {
  // The Wombat row does not say "Quokka", though other rows do: whatever
  // shows there now (a window laid over the program's) is not its echo. Nor
  // does any row say "Koala".
  std::vector<TextMatch> quokka{host_match("Quokka", 120, 173, 50, 12)};
  EXPECT_FALSE(dropped(quokka, "Quokka", drawn_at_));
  std::vector<TextMatch> koalas{host_match("Koala", 20, 722, 60, 14), host_match("Koala", 120, 153, 50, 12)};
  EXPECT_FALSE(dropped(koalas, "Koala", drawn_at_));
  EXPECT_EQ(texts_of(quokka), (std::vector<std::string>{"Quokka"}));
  EXPECT_EQ(texts_of(koalas), (std::vector<std::string>{"Koala", "Koala"}));
}

// A row scrolled away, or a tab left, stays the window's echo where it stood
// for a look that may have seen it there; the row drawn there now counts as
// well.
TEST_F(Echoes, RowsTheWindowNoLongerDrawsCountOnlyForLooksThatMayHaveSeenThem) {
  const auto scrolled_at = drawn_at_ + 2s;
  record_window_echoes(*state_.window_echoes.lock(), shown_rows(130), scrolled_at);
  // Where the Quokka row stood, the Wombat row stands now.
  const std::vector<TextMatch> at_old_row{host_match("Quokka", 120, 153, 50, 12)};
  const struct {
    MonotonicTime began;
    bool echo;
  } looks[] = {
      {scrolled_at - 1s, true},      // its capture showed the old rows
      {scrolled_at + 50ms, true},    // may still have
      {scrolled_at + 1s, false},     // showed the new ones only
  };
  for (const auto& look : looks) {
    std::vector<TextMatch> matches = at_old_row;
    EXPECT_EQ(dropped(matches, "Quokka", look.began), look.echo);
  }
  // Where the Wombat row stood, the wait's row stands now.
  std::vector<TextMatch> at_new_row{host_match("Quokka", 120, 173, 50, 12)};
  EXPECT_TRUE(dropped(at_new_row, "Quokka", scrolled_at + 1s));

  // The Logs tab left: its rows no longer count once no look can see them.
  record_window_echoes(*state_.window_echoes.lock(), {}, scrolled_at + 3s);
  std::vector<TextMatch> later = at_old_row;
  EXPECT_FALSE(dropped(later, "Quokka", scrolled_at + 4s));
}

TEST_F(Echoes, WhatTheWindowNoLongerDrawsIsForgottenInTime) {
  // A log that scrolls on every frame, at a hundred frames a second.
  auto at = drawn_at_;
  for (int frame = 0; frame < 2000; ++frame) {
    at += 10ms;
    record_window_echoes(*state_.window_echoes.lock(), shown_rows(150 - frame % 20), at);
  }
  const size_t kept = state_.window_echoes.lock()->areas.size();
  EXPECT_LT(kept, 1200u);
  EXPECT_GT(kept, 100u);
  for (const auto later : {at + 20s, at + 40s}) {
    record_window_echoes(*state_.window_echoes.lock(), shown_rows(150), later);
  }
  EXPECT_EQ(state_.window_echoes.lock()->areas.size(), 4u);
}

TEST(SearchEcho, TheWindowShowsWhereItIsViewableAndUncovered) {
  const WindowStacking stacking{true, RectI32{100, 50, 400, 600}, {RectI32{0, 0, 300, 200}, RectI32{450, 500, 100, 100}}};
  WindowStacking minimised = stacking;
  minimised.viewable = false;
  const struct {
    const WindowStacking& stacking;
    double x, y;
    bool shows;
  } cases[] = {
      {stacking, 350, 300, true},    // its own
      {stacking, 299, 199, false},   // under the first window above it
      {stacking, 300, 200, true},    // just beside it
      {stacking, 460, 510, false},   // under the second
      {stacking, 99, 300, false},    // beside the window
      {stacking, 350, 650, false},   // below it
      {minimised, 350, 300, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_shows_at(c.stacking, c.x, c.y), c.shows) << c.x << ", " << c.y;
  }
}

// An 800 x 600 screen whose top half is the program's window: a Logs list,
// a run line and other words of the window, and a line below it.
class EchoScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok());
    painter_ = test::TextPainter::open();
    ASSERT_TRUE(painter_);
    const auto& painter = painter_;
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
    auto echoes = state_->window_echoes.lock();
    echoes->x11_window = window_->id();
    record_window_echoes(
        *echoes,
        {ShownText{0, 20, 800, 30, {"12:00:01 status waiting for text 'Quokka' (up to 8 s)"}, {}},
         ShownText{0, 50, 800, 50, {"12:00:02 info nothing to see"}, {}},
         ShownText{0, 240, 800, 50, {"Running t.d.js - 1.2s - waiting 0/8 s for text", "'MCP bridge'"}, {}}},
        steady_wait_clock().now());
  }

  // A white window of the test's own at (x, y) with these lines, each at its
  // top, laid over the program's window.
  std::unique_ptr<test::TestWindow> other_window(int x, int y, int width, int height,
                                                 const std::vector<std::pair<int, std::string>>& lines) {
    std::string why;
    auto window = test::TestWindow::create_placed(display_.name(), x, y, width, height, test::Rgb{255, 255, 255}, &why);
    EXPECT_TRUE(window) << why;
    if (!window) return nullptr;
    RgbImage page(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    test::fill_image_rect(page, 0, 0, width, height, test::Rgb{255, 255, 255});
    for (const auto& [top, text] : lines) painter_->draw(page, 20, top, text, 16, test::Rgb{30, 30, 30});
    test::paint_image(*window, 0, 0, page);
    return window;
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
  std::unique_ptr<test::TextPainter> painter_;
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

// Where another window covers the program's rows, or the program's window is
// hidden (as when minimised), what shows there is searched like any other
// text, though the rows the window would show there hold it.
TEST_F(EchoScreen, TextOverOrUnderTheWindowsRowsIsFound) {
  publish_echoes();
  auto cover = other_window(0, 0, 800, 120, {{30, "Quokka under cover"}, {70, "another Quokka"}});
  ASSERT_TRUE(cover);
  const auto quokka = found_at("Quokka");
  EXPECT_TRUE(rows_are(quokka, {30, 70, 150, 420})) << testing::PrintToString(quokka);
  // The run line is not covered.
  const auto bridge = found_at("MCP bridge");
  EXPECT_TRUE(rows_are(bridge, {200})) << testing::PrintToString(bridge);

  cover.reset();
  auto below = other_window(0, 0, 800, 600, {{30, "Quokka below"}, {245, "MCP bridge below"}});
  ASSERT_TRUE(below);
  const uint32_t bottom = XCB_STACK_MODE_BELOW;
  xcb_configure_window(below->connection(), below->id(), XCB_CONFIG_WINDOW_STACK_MODE, &bottom);
  below->sync();
  // Uncovered, the window is white until its own thread has painted it again.
  window_->redraw();
  // Still above: the window's own rows are skipped.
  const auto above = found_at("Quokka");
  EXPECT_TRUE(rows_are(above, {150, 420})) << testing::PrintToString(above);
  window_->unmap();
  ASSERT_TRUE(below->wait_exposed(2));
  const auto hidden = found_at("Quokka");
  EXPECT_TRUE(rows_are(hidden, {30})) << testing::PrintToString(hidden);
  const auto bridge_below = found_at("MCP bridge");
  EXPECT_TRUE(rows_are(bridge_below, {245})) << testing::PrintToString(bridge_below);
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
