// A macro on real SpiderMonkey uses the finders, pixels, shots and OCR on a
// private X server through __osr_bridge, and a stop ends a long wait early.
#include <gtest/gtest.h>

#include "app/runtime/desktop_ops_fixture.h"
#include "app/runtime/finder_desktop_fixture.h"
#include "app/runtime/runtime_fixture.h"
#include "ocr/ocr_models.h"

namespace ostrel {
namespace {

using test::FinderDesktop;


class FinderMacro : public test::RuntimeTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop_.ok());
    // Loaded ahead, as the program does at start: a search does not wait for the models.
    ASSERT_TRUE(access_ocr_engine());
  }
  // The macro's last osr.log line, as JSON.
  Json logged() const {
    const auto entries = log();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (it->kind == "echo" && it->text.starts_with("{")) return Json::parse(it->text);
    }
    return Json();
  }
  FinderDesktop desktop_;  // after the fixture's environment: its display is the session's
};

TEST_F(FinderMacro, ShotFindColoursPixelAndText) {
  const std::string macro = std::string(test::kBridgeHelper) + R"(
var saved = bridge('shotArea', {rect: {x: 500, y: 300, width: 64, height: 64}, scope: 'desktop', name: 'patch', store: ''});
var match = bridge('imageSearch', {image: saved, scope: 'desktop', timeout: 3});
var blocks = bridge('colorSearch', {color: '#DC1E28', scope: 'desktop'});
var pixel = bridge('pixels', {area: {x: 41, y: 45, width: 1, height: 1}, scope: 'desktop'}).colors[0];
var text = bridge('textSearch', {text: 'Amount', scope: 'desktop', timeout: 5});
osr.log(JSON.stringify({saved: saved, match: match, blocks: blocks, pixel: pixel, text: text}));
)";
  ASSERT_EQ(run(macro), RunOutcome::succeeded("")) << testing::PrintToString(texts());
  const Json out = logged();
  EXPECT_EQ(out["saved"], "patch.png");

  ASSERT_EQ(out["match"].size(), 1u) << out;
  const Json& m = out["match"][0];
  EXPECT_EQ(m["rect"], (Json{{"left", 500}, {"top", 300}, {"width", 64}, {"height", 64}}));
  EXPECT_EQ(m["x"], 532);
  EXPECT_EQ(m["y"], 332);
  EXPECT_EQ(m["best"], true);
  EXPECT_TRUE(m["captureId"].is_number()) << m;
  EXPECT_TRUE(m.contains("captureTimeMs") && m.contains("captureAgeMs")) << m;

  ASSERT_EQ(out["blocks"].size(), 3u) << out;
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(out["blocks"][i]["rect"]["left"], FinderDesktop::kBlocks[i].x) << i;
  EXPECT_EQ(out["pixel"], "#dc1e28");

  ASSERT_GE(out["text"].size(), 1u) << out;
  const auto& amount = desktop_.words().at(1);
  EXPECT_EQ(out["text"][0]["text"], "Amount");
  EXPECT_NEAR(out["text"][0]["rect"]["left"].get<double>(), amount.x, 3);
  EXPECT_NEAR(out["text"][0]["rect"]["top"].get<double>(), amount.y, 3);
}

// The same as a macro writes it with the osr API, clicking the match it found.
TEST_F(FinderMacro, TheOsrApiShootsFindsClicksAndWaits) {
  desktop_.window().clear_input_events();
  const std::string macro = R"(
var saved = osr.shot.area({x: 500, y: 300, width: 64, height: 64, scope: 'desktop'}, 'patch');
var match = osr.findImage(saved, {scope: 'desktop', timeout: 3});
osr.desktop.mouse.click(match);
var blocks = osr.findColors('#dc1e28', {scope: 'desktop'});
var pixel = osr.pixel(41, 45, {scope: 'desktop'});
var text = osr.ocr.findText('Amount', {scope: 'desktop', timeout: 5});
var still = osr.desktop.waitStill({x: 40, y: 44, width: 30, height: 30},
                                  {timeout: 0.5, stillMs: 5000, required: false});
osr.log(JSON.stringify({saved: saved, match: match, blocks: blocks, pixel: pixel, text: text, still: still}));
)";
  ASSERT_EQ(run(macro), RunOutcome::succeeded("")) << testing::PrintToString(texts());
  const Json out = logged();
  EXPECT_EQ(out["saved"], "patch.png");
  EXPECT_EQ(out["match"]["x"], 532);
  EXPECT_EQ(out["match"]["y"], 332);
  EXPECT_TRUE(out["match"]["captureId"].is_number()) << out["match"];
  ASSERT_EQ(out["blocks"].size(), 3u) << out;
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(out["blocks"][i]["rect"]["left"], FinderDesktop::kBlocks[i].x) << i;
  EXPECT_EQ(out["pixel"], "#dc1e28");
  EXPECT_EQ(out["text"]["text"], "Amount");
  EXPECT_EQ(out["still"]["timedOut"], true);

  // The window under the match's centre received the click there.
  ASSERT_TRUE(desktop_.window().wait_input_events(2));
  bool clicked = false;
  for (const auto& e : desktop_.window().input_events()) {
    if (e.type == test::TestWindow::InputEvent::Type::ButtonPress && e.detail == 1) {
      EXPECT_EQ(e.root_x, 532);
      EXPECT_EQ(e.root_y, 332);
      clicked = true;
    }
  }
  EXPECT_TRUE(clicked);
}

TEST_F(FinderMacro, StopEndsATenSecondWaitAfterItsSlice) {
  test::store_png("absent.png", FinderDesktop::absent_image());
  ASSERT_TRUE(start(std::string(test::kBridgeHelper) + "bridge('imageSearch', {image: 'absent.png', scope: 'desktop', timeout: 10});"));
  // Written once the first slice has gone by without a match.
  ASSERT_TRUE(wait_for_line("waiting for image 'absent.png' (up to 10 s)"));
  const auto stopped_at = std::chrono::steady_clock::now();
  request_stop(*state_, "test");
  wait_for_end();
  // The slice in flight (at most 800 ms) ends the wait, far from the 10 s asked for.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(5));
  EXPECT_EQ(outcome(), RunOutcome::failed("stopped by the user (test)"));
  EXPECT_EQ(state_->status_line.copy(), "");
}

}  // namespace
}  // namespace ostrel
