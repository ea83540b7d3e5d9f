// A text search never finds what the program printed about text searches in
// its own window: the wait's status and log lines that repeat the text
// searched for. The same words elsewhere in the window, and such a line
// outside it, are found as ever.
#include "runtime/search_echo.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ocr/ocr_models.h"
#include "runtime/bridge_dispatch.h"
#include "runtime/variables.h"
#include "shared/shared_state.h"
#include "support/ocr_models.h"
#include "support/ocr_text_painter.h"
#include "support/private_display.h"
#include "support/temp_home.h"
#include "support/test_window.h"

namespace ostrel {
namespace {

TEST(SearchEcho, TheProgramsOwnRowsAboutASearch) {
  const struct {
    const char* row;
    const char* searched;
    bool echo;
  } cases[] = {
      {"status waiting for text 'Quokka' (up to 8 s)", "Quokka", true},
      {"Running test.d.js — 1.2s · waiting 0/8 s for text 'MCP bridge'", "MCP bridge", true},
      {"waiting for text ‘Quokka’", "quokka", true},                 // curly quotes, another case
      {"waiting fortext ‘Quo kka’", "Quokka", true},                 // recognition joined and split words
      {"waiting for text Quokka (up to 8 s)", "Quokka", true},       // thin quotes not read
      {"waiting for text 1 ‘Quokka 1 (up to 8 s)", "Quokka", true},  // or read as a digit
      {R"(Executing: osr textSearch {"scope":"desktop","text":"Quokka"} (1203 ms))", "Quokka", true},
      {"“scope” “desktop” “text” “Quokka\" ,“timeout”:8}", "Quokka", true},  // a wrapped row, its colons lost
      {"failed: osr.ocr.findText('Quokka'): nothing found within 8s", "Quokka", true},
      {"status waiting for text 'Quokka' (up to 8 s)", "Wombat", false},  // another search's echo
      {"Quokka", "Quokka", false},
      {"Texts Quokka", "Quokka", false},
      {"The text of Quokka", "Quokka", false},
      {"", "Quokka", false},
      {"text 'x'", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_search_echo_row(c.row, c.searched), c.echo) << c.row << " / " << c.searched;
}

// An 800 x 600 screen whose top half is the app's window ("!APP_WINDOW").
class EchoScreen : public ::testing::Test {
 protected:
  static constexpr int kWindowHeight = 300;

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
    // The window's rows come apart in recognition where a quote mark stands
    // beside a word; the rows here are painted in such pieces.
    const auto row = [&](int top, std::initializer_list<const char*> pieces) {
      int x = 20;
      for (const char* piece : pieces) x = painter->draw(page, x, top, piece, 16, ink) + 28;
    };
    row(30, {"status  waiting for text", "'Quokka'", "(up to 8 s)"});
    row(80, {"Running t.d.js - 1.2s - waiting 0/8 s for text", "'MCP bridge'"});
    row(110, {R"("scope":"desktop","text":)", R"("Quokka")", R"(,"timeout":8})"});
    painter->draw(page, 20, 150, "Quokka", 16, ink);
    painter->draw(page, 420, 150, "Wombat", 16, ink);
    painter->draw(page, 420, 200, "MCP bridge", 16, ink);
    // Below the window: not the program's.
    row(420, {"status  waiting for text", "'Quokka'", "(up to 8 s)"});
    test::paint_image(*window_, 0, 0, page);
    // Loaded ahead, as the program does at start: a search does not wait for the models.
    ASSERT_TRUE(access_ocr_engine());
  }

  void publish_window() {
    set_variable(*state_, "!APP_WINDOW",
                 Json{{"height", double(kWindowHeight)}, {"width", 800.0}, {"x", 0.0}, {"y", 0.0}});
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

TEST_F(EchoScreen, ASearchSkipsItsEchoesInTheAppWindow) {
  publish_window();
  // A word: the echo's row is read again to tell it from the word alone.
  const auto quokka = found_at("Quokka");
  EXPECT_TRUE(rows_are(quokka, {150, 420})) << testing::PrintToString(quokka);
  // A phrase: its row as well.
  const auto bridge = found_at("MCP bridge");
  EXPECT_TRUE(rows_are(bridge, {200})) << testing::PrintToString(bridge);
  // A word in the window on a line of its own is kept whole.
  const Json wombat = search("Wombat");
  ASSERT_EQ(wombat.size(), 1u) << wombat;
  EXPECT_EQ(wombat[0]["text"], "Wombat");
  EXPECT_TRUE(rows_are({wombat[0]["rect"]["top"].get<int>()}, {150})) << wombat;
}

TEST_F(EchoScreen, WithoutTheWindowsPlaceNothingIsSkipped) {
  const auto quokka = found_at("Quokka");
  EXPECT_TRUE(rows_are(quokka, {30, 110, 150, 420})) << testing::PrintToString(quokka);
}

}  // namespace
}  // namespace ostrel
