// osr.ai.find and osr.ocr.read with the AI engine from macros on a private
// full HD screen: the screenshot the provider gets, the reply's point mapped
// back to screen points in either coordinate space, the mark, and the
// refusals.
#include <gtest/gtest.h>

#include <cmath>

#include "app/runtime/ai_macro_fixture.h"
#include "app/runtime/desktop_ops_fixture.h"
#include "app/runtime/finder_desktop_fixture.h"
#include "system/display_list.h"
#include "support/private_display.h"
#include "support/test_window.h"

namespace ostrel {
namespace {

using test::chat_answer;
using test::FakeHttpServer;
using test::json_reply;
using test::only;
using test::take_overlay_requests;
using test::replies_in_order;
using test::request_body;
using test::request_images;
using test::request_prompt;
using test::Rgb;

// The prompt asks for one of two spaces: pixels of the sent image, or a 0-1000 scale over it. The
// model name picks the default, and an X-Coord-Space header on the reply overrides which one the
// reply is read in.
constexpr std::string_view kPixelInstruction =
    "Reply with ONLY the x,y pixel coordinates of that element in the image, in the format x,y — no words, no units, "
    "no explanation.";
constexpr std::string_view kScaleInstruction =
    "Reply with ONLY the x,y coordinates of that element normalized to a 0-1000 scale, where 0,0 is the top-left and "
    "1000,1000 the bottom-right of the image, in the format x,y — no words, no units, no explanation.";

constexpr Rgb kBackground{200, 200, 200};
constexpr Rgb kRed{220, 30, 40};
// A red square centred on the screen point (960, 541), and a black panel.
constexpr int kSquare[4] = {950, 531, 21, 21};
// A black panel with a 200 x 10 white bar drawn into it in SetUp, used as the dark area for OCR.
constexpr int kDarkPanel[4] = {100, 100, 300, 60};

// Compares channel by channel. A tolerance of 0 needs an exact match; the default of 24 allows for
// blending when the screenshot is scaled and encoded.
bool near_colour(const uint8_t* p, Rgb c, int tolerance = 24) {
  return std::abs(p[0] - c.r) <= tolerance && std::abs(p[1] - c.g) <= tolerance && std::abs(p[2] - c.b) <= tolerance;
}

class AiScreen : public test::AiMacroTest {
 protected:
  // Fills the private 1920 x 1080 screen with one window at the origin, so every screen point is a
  // known colour, then clears any overlay requests left from earlier.
  void SetUp() override {
    ASSERT_TRUE(display_.ok());
    std::string why;
    window_ = test::TestWindow::create_placed(display_.name(), 0, 0, 1920, 1080, kBackground, &why);
    ASSERT_TRUE(window_) << why;
    window_->fill_rect(kSquare[0], kSquare[1], kSquare[2], kSquare[3], kRed);
    window_->fill_rect(kDarkPanel[0], kDarkPanel[1], kDarkPanel[2], kDarkPanel[3], Rgb{0, 0, 0});
    window_->fill_rect(kDarkPanel[0] + 20, kDarkPanel[1] + 25, 200, 10, Rgb{255, 255, 255});
    // The display list is cached for a few seconds: an earlier test of this
    // process may have left another screen's.
    ASSERT_TRUE(test::wait_until(
        [] {
          const auto displays = cached_display_list();
          return displays.size() == 1 && displays[0].width == 1920 && displays[0].height == 1080;
        },
        std::chrono::seconds(10)));
    (void)take_overlay_requests();
  }

  test::PrivateDisplay display_{1920, 1080};
  std::unique_ptr<test::TestWindow> window_;
};

// In these cases llava reads pixels by default and gemini reads the scale, "absolute" makes
// gemini's reply be read as pixels, and "normalized-1000" makes llava's reply be read on the
// scale.
TEST_F(AiScreen, FindMapsTheReplyBackToTheScreenInEitherSpace) {
  struct Case {
    std::string model;
    std::string coord_space_header;  // empty: none
    std::string_view instruction;
    Json point;
  };
  // 728,410 in pixels of the 1456 x 819 image is the screen's centre; on the
  // 0-1000 scale it is (1059.97, 335.79) of that image.
  const Json centre{{"x", 960}, {"y", 541}, {"scope", "desktop"}};
  // Read on the scale, 728,410 becomes 728 / 1000 * 1920 = 1397.76 and 410 / 1000 * 1080 = 442.8,
  // which round to 1398, 443.
  const Json scaled{{"x", 1398}, {"y", 443}, {"scope", "desktop"}};
  const Case cases[] = {
      {"llava", "", kPixelInstruction, centre},
      {"gemini-2.5-flash", "", kScaleInstruction, scaled},
      {"gemini-2.5-flash", "absolute", kScaleInstruction, centre},
      {"llava", "normalized-1000", kPixelInstruction, scaled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model + " " + c.coord_space_header);
    test::HeaderList headers;
    if (!c.coord_space_header.empty()) headers.emplace_back("X-Coord-Space", c.coord_space_header);
    FakeHttpServer server(replies_in_order({json_reply(chat_answer("728,410"), 200, headers)}));
    use_local(server, c.model);
    EXPECT_EQ(run_value("osr.ai.find('the red square')"), c.point);

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("X-OSR-Task"), "ai.find");
    // Every find request asks for at most 256 tokens.
    EXPECT_EQ(request_body(seen[0])["max_tokens"], 256);
    // The prompt names the size the image is sent at, and the model's own space.
    EXPECT_EQ(request_prompt(seen[0]),
              "the red square. Analyze the provided image (1456 x 819 pixels). " + std::string(c.instruction));
    const auto images = request_images(seen[0]);
    ASSERT_EQ(images.size(), 1u);
    const RgbImage sent = test::decoded(images[0]);
    ASSERT_EQ(sent.width, 1456u);
    ASSERT_EQ(sent.height, 819u);
    // The image's centre pixel is red, which shows the whole screen was captured and scaled down
    // to 1456 x 819.
    EXPECT_TRUE(near_colour(sent.at(728, 410), kRed)) << "the screenshot is of this screen";
    EXPECT_TRUE(near_colour(sent.at(100, 700), kBackground));

    EXPECT_TRUE(line_with("osr.ai.find via Local AI (" + c.model + "): the red square"));
    // The echo shows the rounded point and the raw reply. It starts with "osr.", so run_value does
    // not take it for the logged value.
    const std::string result_line = "osr.ai.find('the red square') -> (" + c.point["x"].dump() + ", " +
                                    c.point["y"].dump() + ") [reply: 728,410]";
    const auto echoed = line_with(result_line);
    ASSERT_TRUE(echoed) << result_line << "\n" << testing::PrintToString(texts());
    EXPECT_EQ(echoed->kind, "echo");
  }
}

// The labelled reply form "x: 728, y: 410" is parsed too. The mark is a 40 x 40 box centred on the
// unrounded point: 960.23 - 20 = 940.23 and 540.79 - 20 = 520.79.
TEST_F(AiScreen, FindMarksTheUnroundedPoint) {
  FakeHttpServer server(replies_in_order({json_reply(chat_answer("x: 728, y: 410"))}));
  use_local(server);
  run_value("osr.ai.find('the red square')");
  const auto marks = only(take_overlay_requests(), "show_match_marks");
  ASSERT_EQ(marks.size(), 1u);
  const Json& p = marks[0].params;
  EXPECT_EQ(p["color"], "#7C3AED");
  EXPECT_EQ(p["durationMs"], 2000);
  ASSERT_EQ(p["marks"].size(), 1u);
  // Around (960.23, 540.79), the point before rounding.
  EXPECT_NEAR(p["marks"][0]["x"].get<double>(), 940.23, 0.01);
  EXPECT_NEAR(p["marks"][0]["y"].get<double>(), 520.79, 0.01);
  EXPECT_EQ(p["marks"][0]["width"], 40);
  EXPECT_EQ(p["marks"][0]["height"], 40);
}

// A 120 x 80 crop is sent at its own size, and the reply 60,41 is offset by the area's corner: 900
// + 60 = 960 and 500 + 41 = 541. With animations off, no mark is queued.
TEST_F(AiScreen, FindInAnAreaAndItsRefusals) {
  const std::string rambling =
      "I looked carefully at the screenshot but I cannot see anything that matches the description you gave me, "
      "perhaps it is hidden behind another window.";
  FakeHttpServer server(replies_in_order({json_reply(chat_answer("x: 60, y: 41")), json_reply(chat_answer(rambling))}));
  use_local(server);
  state_->settings.lock()->playDesktopAnimations = false;

  // Within the budget the crop goes at its own size; the point is offset by the area's corner.
  EXPECT_EQ(run_value("osr.ai.find('the red square', {area: {x: 900, y: 500, width: 120, height: 80}})"),
            (Json{{"x", 960}, {"y", 541}, {"scope", "desktop"}}));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(request_prompt(seen[0]).starts_with("the red square. Analyze the provided image (120 x 80 pixels). "));
  const RgbImage crop = test::decoded(request_images(seen[0]).at(0));
  ASSERT_EQ(crop.width, 120u);
  ASSERT_EQ(crop.height, 80u);
  EXPECT_TRUE(near_colour(crop.at(60, 41), kRed, 0));
  EXPECT_TRUE(near_colour(crop.at(2, 2), kBackground, 0));
  EXPECT_TRUE(only(take_overlay_requests(), "show_match_marks").empty()) << "animations are off";

  // A reply with no coordinates fails the run. The message quotes the reply's first 120 characters
  // followed by an ellipsis.
  EXPECT_EQ(run_error("osr.ai.find('the red square');"),
            "osr.ai.find: the model did not return usable coordinates for 'the red square' — it could not tell "
            "where that is on the screenshot (reply: \"" +
                rambling.substr(0, 120) + "…\"). Describe the target by what it LOOKS like and where it is.");

  // A browser scope and a zero-width area are refused before any request, so the server has still
  // seen only the two earlier requests.
  EXPECT_EQ(run_error("osr.ai.find('the red square', {scope: 'browser'});"),
            "osr.ai.find: the desktop app only looks at the SCREEN — pass {scope: 'desktop'}");
  EXPECT_EQ(run_error("osr.ai.find('the red square', {area: {x: 0, y: 0, width: 0, height: 5}});"),
            "osr.ai.find: area needs numeric x, y, width, height");
  EXPECT_EQ(server.requests().size(), 2u) << "the refusals send nothing";
}

// The panel's mean luma is below 110, so the crop is inverted before it is sent: the black
// background at (5, 5) becomes white and the white bar at (30, 30) becomes black. With invert
// false, the crop goes as captured.
TEST_F(AiScreen, OcrReadOfADarkAreaSendsItInverted) {
  FakeHttpServer server(replies_in_order({json_reply(chat_answer("Dark Mode\n"))}));
  use_local(server);
  const std::string area = "{x: 100, y: 100, width: 300, height: 60}";
  EXPECT_EQ(run_value("osr.ocr.read({engine: 'aiprovider', area: " + area + "})"), "Dark Mode");
  EXPECT_TRUE(line_with("ocr.read: dark crop inverted before recognition (mean luma < 110)"));
  run_value("osr.ocr.read({engine: 'aiprovider', area: " + area + ", invert: false})");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("X-OSR-Task"), "ocr.read");
  const RgbImage inverted = test::decoded(request_images(seen[0]).at(0));
  const RgbImage as_captured = test::decoded(request_images(seen[1]).at(0));
  ASSERT_EQ(inverted.width, 300u);
  ASSERT_EQ(inverted.height, 60u);
  EXPECT_TRUE(near_colour(inverted.at(5, 5), Rgb{255, 255, 255}, 0));
  EXPECT_TRUE(near_colour(inverted.at(30, 30), Rgb{0, 0, 0}, 0));
  EXPECT_TRUE(near_colour(as_captured.at(5, 5), Rgb{0, 0, 0}, 0));
}

}  // namespace
}  // namespace ostrel
