// wait_for_text: matching an OCR answer, screen offsets, ordering, and the
// wait itself against text painted in a window on a private X server.
#include "ocr/text_wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <stop_token>

#include "dispatch/host_dispatch.h"
#include "support/manual_clock.h"
#include "support/ocr_models.h"
#include "support/ocr_text_painter.h"
#include "support/private_display.h"
#include "support/test_window.h"

namespace ostrel {
namespace {

using test::PrivateDisplay;
using test::TestOcrModels;
using test::TestWindow;

std::vector<OcrLine> answer_of(std::vector<OcrLine> lines) { return lines; }

OcrLine line(std::vector<std::tuple<const char*, double, double, double, double>> words) {
  OcrLine l;
  for (const auto& [text, x, y, w, h] : words) {
    if (!l.text.empty()) l.text += " ";
    l.text += text;
    l.words.push_back(OcrWord{text, x, y, w, h});
  }
  return l;
}

Json match(const char* text, int64_t x, int64_t y, int64_t w, int64_t h) {
  return Json{{"rect", Json{{"height", h}, {"width", w}, {"x", x}, {"y", y}}}, {"text", text}};
}

TEST(TextMatches, WordsOrWholeLines) {
  const std::vector<OcrLine> answer = answer_of({
      line({{"File", 10, 50, 30, 14}, {"Save", 48, 52, 34, 12}, {"As", 90, 50, 18, 14}, {"Copy", 116, 50, 36, 17}}),
      line({{"SAVE", 10, 90, 40, 14}, {"a*b", 60, 90, 20, 14}}),
  });
  // One token: word by word, each as recognised.
  EXPECT_EQ(match_ocr_answer(answer, "save", false, 0, 0),
            Json::array({match("Save", 48, 52, 34, 12), match("SAVE", 10, 90, 40, 14)}));
  EXPECT_EQ(match_ocr_answer(answer, "Save", true, 0, 0), Json::array({match("Save", 48, 52, 34, 12)}));
  EXPECT_EQ(match_ocr_answer(answer, " Save", false, 0, 0), Json::array());
  EXPECT_EQ(match_ocr_answer(answer, "a*", false, 0, 0),
            Json::array({match("As", 90, 50, 18, 14), match("a*b", 60, 90, 20, 14)}));
  EXPECT_EQ(match_ocr_answer(answer, "*", false, 0, 0).size(), 6u);
  // Several tokens: the line, with the union of all its words' rectangles,
  // moved to the screen.
  EXPECT_EQ(match_ocr_answer(answer, "Save As", false, 1000, 2000),
            Json::array({match("File Save As Copy", 1010, 2050, 142, 17)}));
  EXPECT_EQ(match_ocr_answer(answer, "save  as", false, 0, 0), Json::array());
}

TEST(TextMatches, RectsAreRoundedAndMovedAndSortedTopToBottom) {
  EXPECT_EQ(shift_rect_json(3850, -5, Json{{"x", 10.0}, {"y", 2.5}, {"width", -2.5}, {"height", 7.49}}),
            (Json{{"x", 3860}, {"y", -2}, {"width", -3}, {"height", 7}}));
  EXPECT_EQ(shift_rect_json(1, 1, Json{{"x", "7"}, {"width", 1e300}}),
            (Json{{"x", 1}, {"y", 1}, {"width", std::numeric_limits<int64_t>::max()}, {"height", 0}}));
  EXPECT_EQ(shift_rect_json(4, 4, Json()), (Json{{"x", 4}, {"y", 4}, {"width", 0}, {"height", 0}}));

  Json matches = Json::array({match("c", 5, 20, 1, 1), match("a", 9, 10, 1, 1), Json{{"text", "none"}},
                              match("b", 2, 20, 1, 1), match("d", 1, 10, 1, 1)});
  matches[1]["rect"]["x"] = 9.0;  // not a whole number: sorts as the largest x
  sort_matches_reading_order(matches);
  std::string order;
  for (const auto& m : matches) order += m["text"].get<std::string>() + " ";
  EXPECT_EQ(order, "d a b c none ");
}

TEST(WaitForText, RefusesAPatternWithoutText) {
  for (const Json& params :
       {Json(), Json::object(), Json{{"text", "   "}}, Json{{"text", 5}}, Json{{"text", "\t\n"}}}) {
    auto reply = host_dispatch("wait_for_text", params);
    ASSERT_FALSE(reply) << params;
    EXPECT_EQ(reply.error().text(), "bad_params: missing 'text' (pattern, '*'/'?' wildcards)");
  }
}

// "File Save As Copy" in a window at (300, 200) of a private 1280 x 800 screen.
class TextOnScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok());
    std::string why;
    window_ = test::save_as_window(display_.name(), kWindowX, kWindowY, &painted_, &why);
    ASSERT_TRUE(window_) << why;
  }

  static constexpr int kWindowX = 300;
  static constexpr int kWindowY = 200;
  PrivateDisplay display_{1280, 800};
  TestOcrModels models_;
  std::unique_ptr<TestWindow> window_;
  std::vector<test::PaintedWord> painted_;
};

void expect_near(const Json& rect, int x, int y, int width, int height) {
  constexpr int kSlack = 2;
  EXPECT_NEAR(rect["x"].get<int64_t>(), x, kSlack) << rect;
  EXPECT_NEAR(rect["y"].get<int64_t>(), y, kSlack) << rect;
  EXPECT_NEAR(rect["width"].get<int64_t>(), width, kSlack) << rect;
  EXPECT_NEAR(rect["height"].get<int64_t>(), height, kSlack) << rect;
}

TEST_F(TextOnScreen, FindsTheLineAtTheWindowsPlace) {
  ASSERT_EQ(painted_.size(), 4u);
  int left = 1 << 30, top = 1 << 30, right = 0, bottom = 0;
  for (const auto& w : painted_) {
    left = std::min(left, w.x);
    top = std::min(top, w.y);
    right = std::max(right, w.x + w.width);
    bottom = std::max(bottom, w.y + w.height);
  }
  auto reply = host_dispatch("wait_for_text", Json{{"text", "Save As"}, {"timeoutMs", 5000}});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["found"], true);
  ASSERT_EQ((*reply)["matches"].size(), 1u) << *reply;
  const Json& m = (*reply)["matches"][0];
  EXPECT_EQ(m["text"], "File Save As Copy");
  // The whole line's rectangle, not only the two words'.
  expect_near(m["rect"], kWindowX + left, kWindowY + top, right - left, bottom - top);
  EXPECT_TRUE((*reply)["captureId"].is_number_unsigned());
  EXPECT_TRUE((*reply)["captureTimeMs"].is_null());
  EXPECT_TRUE((*reply)["captureAgeMs"].is_null());
  EXPECT_TRUE((*reply)["elapsedMs"].is_number_integer());
}

TEST_F(TextOnScreen, FindsAWordInASearchAreaCutByTheScreen) {
  const test::PaintedWord& save = painted_[1];
  // The area reaches past the screen's left and top edges.
  auto reply = host_dispatch("wait_for_text",
                             Json{{"text", "SAVE"},
                                  {"caseSensitive", "true"},  // not the boolean: ignored
                                  {"searchArea", Json{{"x", -100.0}, {"y", -50}, {"width", 700}, {"height", 400.4}}},
                                  {"timeoutMs", 5000}});
  ASSERT_TRUE(reply) << reply.error().text();
  ASSERT_EQ((*reply)["matches"].size(), 1u) << *reply;
  EXPECT_EQ((*reply)["matches"][0]["text"], "Save");
  expect_near((*reply)["matches"][0]["rect"], kWindowX + save.x, kWindowY + save.y, save.width, save.height);
}

TEST_F(TextOnScreen, AnswersNotFoundAfterOnePassWhenTheTimeOutIsZero) {
  const auto start = std::chrono::steady_clock::now();
  auto reply = host_dispatch("wait_for_text", Json{{"text", "Cancel"}, {"timeoutMs", 0}, {"intervalMs", 60000}});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["found"], false);
  EXPECT_EQ((*reply)["matches"], Json::array());
  // One pass, no pause of a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  // An area beside the screen is read nowhere: no match, no error.
  reply = host_dispatch("wait_for_text",
                        Json{{"text", "Save"},
                             {"timeoutMs", 0},
                             {"searchArea", Json{{"x", 5000}, {"y", 0}, {"width", 100}, {"height", 100}}}});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["found"], false);
}

TEST_F(TextOnScreen, EachPassAdvancesTheCaptureIdByTwo) {
  auto last = host_dispatch("get_last_capture", Json::object());
  ASSERT_TRUE(last) << last.error().text();
  const int64_t first = (*last)["captureId"].get<int64_t>();
  auto reply = host_dispatch("wait_for_text", Json{{"text", "Save"}, {"timeoutMs", 0}});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["found"], true);
  EXPECT_EQ((*reply)["captureId"], first + 2);
  // A pass whose search area misses the display reads nothing, but captures.
  reply = host_dispatch("wait_for_text",
                        Json{{"text", "Save"},
                             {"timeoutMs", 0},
                             {"searchArea", Json{{"x", 5000}, {"y", 0}, {"width", 100}, {"height", 100}}}});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["captureId"], first + 4);
  last = host_dispatch("get_last_capture", Json::object());
  ASSERT_TRUE(last) << last.error().text();
  EXPECT_EQ((*last)["captureId"], first + 4);
}

TEST_F(TextOnScreen, WaitsUntilTheTextShows) {
  // Painted late: the first passes see only a blank window.
  window_->fill({255, 255, 255});
  auto painter = test::TextPainter::open();
  ASSERT_TRUE(painter);
  bool painted = false;
  test::ManualClock clock([&](std::chrono::milliseconds elapsed) {
    if (painted || elapsed < std::chrono::milliseconds(600)) return;
    painted = true;
    RgbImage text(260, 50);
    test::fill_image_rect(text, 0, 0, 260, 50, {255, 255, 255});
    painter->draw(text, 12, 14, "File Save As Copy", 16, {30, 30, 30});
    test::paint_image(*window_, 0, 0, text);
  });
  auto wait = read_text_wait(Json{{"text", "Co?y"}, {"timeoutMs", 20000}, {"intervalMs", 300}});
  ASSERT_TRUE(wait) << wait.error().text();
  auto reply = wait_for_text(*wait, clock, {});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->found, true);
  EXPECT_GE(reply->elapsed_ms, 600u);
}

// A stop ends the wait within one interval, with no pass after it; a stop
// that came first ends it before any pass.
TEST_F(TextOnScreen, AStopEndsTheWaitWithinOneInterval) {
  auto wait = read_text_wait(Json{{"text", "Zyzzyva"}, {"timeoutMs", 60000}, {"intervalMs", 300}});
  ASSERT_TRUE(wait) << wait.error().text();
  std::stop_source stop;
  uint64_t passes_at_stop = 0;
  test::ManualClock clock([&](std::chrono::milliseconds elapsed) {
    if (elapsed < std::chrono::milliseconds(1000) || stop.stop_requested()) return;
    passes_at_stop = last_capture_info().capture_id;
    stop.request_stop();
  });
  auto stopped = wait_for_text(*wait, clock, stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is(ErrorKind::stopped));
  EXPECT_GE(clock.elapsed(), std::chrono::milliseconds(1000));
  EXPECT_LT(clock.elapsed(), std::chrono::milliseconds(1300));
  EXPECT_EQ(last_capture_info().capture_id, passes_at_stop);

  test::ManualClock unused;
  auto refused = wait_for_text(*wait, unused, stop.get_token());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::stopped));
  EXPECT_EQ(last_capture_info().capture_id, passes_at_stop);
}

// Whether some match has this text and a rect within two pixels of the box.
bool has_match(const Json& matches, const std::string& text, int x, int y, int width, int height) {
  constexpr int64_t kSlack = 2;
  auto near = [&](const Json& v, int want) { return std::abs(v.get<int64_t>() - want) <= kSlack; };
  return std::any_of(matches.begin(), matches.end(), [&](const Json& m) {
    const Json& r = m["rect"];
    return m["text"] == text && near(r["x"], x) && near(r["y"], y) && near(r["width"], width) &&
           near(r["height"], height);
  });
}

// A whole application screen (more than 40 buttons of many fills, light and
// dark labels) shown on a bare 1920 x 1080 screen.
TEST(WaitForTextOnAnAppScreen, FindsEveryButtonLabelWhereItWasPainted) {
  PrivateDisplay display(1920, 1080);
  ASSERT_TRUE(display.ok());
  TestOcrModels models;
  auto regular = test::TextPainter::open();
  auto bold = test::TextPainter::open(test::kDejaVuSansBold);
  ASSERT_TRUE(regular && bold);
  const test::TextPage page = test::render_app_screen(*regular, *bold, 1920, 1080, 5);
  std::string why;
  ASSERT_TRUE(test::show_on_root(display.name(), page.image, &why)) << why;

  // One pass each answers every word ("*") and every line of two or more
  // words ("* *"), so every label is looked for in the same reading.
  auto words = host_dispatch("wait_for_text", Json{{"text", "*"}, {"timeoutMs", 0}});
  auto lines = host_dispatch("wait_for_text", Json{{"text", "* *"}, {"timeoutMs", 0}});
  ASSERT_TRUE(words && lines);
  size_t light = 0;
  for (const test::PaintedButton& button : page.buttons) {
    ASSERT_FALSE(button.words.empty()) << button.label;
    light += button.words[0].light;
    if (button.words.size() == 1) {
      const test::PaintedWord& w = button.words[0];
      EXPECT_TRUE(has_match((*words)["matches"], w.text, w.x, w.y, w.width, w.height))
          << w.text << " at " << w.x << "," << w.y;
      continue;
    }
    int left = 1 << 30, top = 1 << 30, right = 0, bottom = 0;
    for (const auto& w : button.words) {
      left = std::min(left, w.x);
      top = std::min(top, w.y);
      right = std::max(right, w.x + w.width);
      bottom = std::max(bottom, w.y + w.height);
    }
    EXPECT_TRUE(has_match((*lines)["matches"], button.label, left, top, right - left, bottom - top))
        << button.label << " at " << left << "," << top;
  }
  EXPECT_GE(light, 20u);

  // Waiting for one white label on a coloured button by its own text.
  const auto on_colour = std::find_if(page.buttons.begin(), page.buttons.end(), [](const auto& b) {
    return b.words.size() == 1 && b.words[0].light && b.fill.g > 100;
  });
  ASSERT_NE(on_colour, page.buttons.end());
  const test::PaintedWord& label = on_colour->words[0];
  auto reply = host_dispatch("wait_for_text", Json{{"text", label.text}, {"caseSensitive", true}, {"timeoutMs", 0}});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["found"], true);
  EXPECT_TRUE(has_match((*reply)["matches"], label.text, label.x, label.y, label.width, label.height)) << *reply;
}

TEST(WaitForTextModels, PassesTheModelsMissingErrorOn) {
  PrivateDisplay display(640, 480);
  ASSERT_TRUE(display.ok());
  TestOcrModels models(TestOcrModels::Contents::Empty);
  auto reply = host_dispatch("wait_for_text", Json{{"text", "x"}, {"timeoutMs", 0}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text().rfind("ocr_models_missing: expected " + models.detection().string(), 0), 0u) << reply.error().text();
}

}  // namespace
}  // namespace ostrel
