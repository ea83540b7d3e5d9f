// Text watches through the real OCR: words painted in a window on a private
// X server, and a rule that never fires when the OCR cannot run.
#include <gtest/gtest.h>

#include <memory>

#include "support/manual_clock.h"
#include "support/ocr_models.h"
#include "support/ocr_text_painter.h"
#include "support/private_display.h"
#include "support/test_window.h"
#include "watch/watch_rules.h"

namespace ostrel {
namespace {

using test::PrivateDisplay;
using test::TestOcrModels;
using test::TestWindow;

constexpr int kWindowX = 300;
constexpr int kWindowY = 200;

// A reflex_run call whose times come from a manual clock.
HostReply watch(const Json& params) {
  auto request = read_watch_request(params);
  if (!request) return request.error();
  test::ManualClock clock;
  auto result = run_watch_rules(*request, clock, {});
  if (!result) return result.error();
  return watch_result_json(*result);
}

Json text_rule(const char* text, Json extra = Json::object()) {
  Json watch{{"kind", "text"},
             {"text", text},
             {"area", Json{{"x", kWindowX - 20}, {"y", kWindowY - 20}, {"width", 300}, {"height", 90}}}};
  watch.update(extra);
  return Json{{"watch", watch}, {"action", Json::object()}, {"maxFires", 1}};
}

// "File Save As Copy" in a window at (300, 200) of a private 1280 x 800 screen.
class TextWatchOnScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok());
    std::string why;
    window_ = test::save_as_window(display_.name(), kWindowX, kWindowY, &painted_, &why);
    ASSERT_TRUE(window_) << why;
  }

  PrivateDisplay display_{1280, 800};
  std::unique_ptr<TestWindow> window_;
  std::vector<test::PaintedWord> painted_;
};

TEST_F(TextWatchOnScreen, FiresOnTheWordsInOrderAtTheFirstWord) {
  TestOcrModels models;
  ASSERT_EQ(painted_.size(), 4u);
  auto reply = watch(Json{{"rules", Json::array({text_rule("Save As"),
                                                 text_rule("SAVE a*", Json{{"language", "eng"}, {"engine", "tess"}}),
                                                 text_rule("As Save")})},
                          {"timeoutMs", 3000}});
  ASSERT_TRUE(reply) << reply.error().text();
  // The words in the wrong order never match, so the call runs to its end.
  EXPECT_EQ((*reply)["ended"], "timeout") << *reply;
  ASSERT_EQ((*reply)["firings"].size(), 2u) << *reply;
  for (int i = 0; i < 2; ++i) {
    const Json& firing = (*reply)["firings"][i];
    EXPECT_EQ(firing["rule"], i);
    // The rectangle of Save, on the screen.
    const test::PaintedWord& save = painted_[1];
    constexpr int kSlack = 2;
    EXPECT_NEAR(firing["x"].get<int64_t>(), kWindowX + save.x, kSlack) << firing;
    EXPECT_NEAR(firing["y"].get<int64_t>(), kWindowY + save.y, kSlack) << firing;
    EXPECT_NEAR(firing["width"].get<int64_t>(), save.width, kSlack) << firing;
    EXPECT_NEAR(firing["height"].get<int64_t>(), save.height, kSlack) << firing;
  }
}

TEST_F(TextWatchOnScreen, NeverFiresWhenTheOcrCannotRun) {
  TestOcrModels models(TestOcrModels::Contents::Empty);
  auto reply = watch(Json{{"rules", Json::array({text_rule("Save")})}, {"timeoutMs", 600}});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["ended"], "timeout");
  EXPECT_EQ((*reply)["firings"], Json::array());
}

}  // namespace
}  // namespace ostrel
