// The finder, pixel, shot and OCR operations through the dispatcher, against
// the real host on a private X server showing known blocks, a patch and text.
#include <gtest/gtest.h>

#include "app/runtime/desktop_ops_fixture.h"
#include "app/runtime/finder_desktop_fixture.h"
#include "capture/capture_cache.h"
#include "common/file_io.h"
#include "png/png_codec.h"
#include "ai/ai_provider_client.h"
#include "ocr/ocr_models.h"
#include "runtime/bridge_dispatch.h"
#include "runtime/files_folder.h"
#include "runtime/ops_ocr.h"
#include "shared/shared_state.h"
#include "support/scoped_env.h"

namespace ostrel {
namespace {

using test::FinderDesktop;
using test::only;
using test::take_overlay_requests;

// Builds an area in the x/y/width/height form that the ops take as input, such as the rect of
// shotArea or the area of a search.
Json rect_json(const test::PaintedRect& r) {
  return Json{{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}};
}

// Builds the left/top/width/height form that finder results carry under "rect", so an expected
// result can be compared whole.
Json screen_rect(double left, double top, double width, double height) {
  return Json{{"left", left}, {"top", top}, {"width", width}, {"height", height}};
}

// Each test gets its own FinderDesktop, a fresh SharedState with default settings and a
// BridgeContext over it. Every op goes through dispatch_bridge_op just as a running macro's calls
// would.
class FinderScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test reads the painted desktop, so a desktop that failed to start ends the test here,
    // not in confusing mismatches later.
    ASSERT_TRUE(desktop_.ok());
    // Drains overlay requests left in the process-wide queue, so a later count of show_match_marks
    // or show_display_border sees only this test's calls.
    take_overlay_requests();  // from earlier tests of this process
    // Loaded ahead, as the program does at start: a search does not wait for the models.
    ASSERT_TRUE(access_ocr_engine());
  }
  Result<Json> dispatch(const std::string& op, const Json& params) {
    return dispatch_bridge_op(context_, op, params);
  }
  // On failure this records the error and returns an empty Json, so the test goes on to its other
  // checks and does not stop at the first bad reply.
  Json ok(const std::string& op, const Json& params) {
    auto reply = dispatch(op, params);
    EXPECT_TRUE(reply) << op << ": " << reply.error();
    return reply ? *reply : Json();
  }
  std::string error(const std::string& op, const Json& params) {
    // The streamed message is built only when the expectation fails, which is when the reply
    // succeeded, so dereferencing it there is valid.
    auto reply = dispatch(op, params);
    EXPECT_FALSE(reply) << op << " answered " << *reply;
    return reply ? std::string() : reply.error();
  }
  Json last_capture() { return ok("lastCapture", Json::object()); }
  // Copies the shared log under its lock and returns the snapshot, so a test can index it while
  // other code keeps logging.
  std::vector<LogEntry> log() const {
    auto entries = state_->log_entries.copy();
    return {entries.begin(), entries.end()};
  }

  // Declared first, so the desktop is up before the state and context, and is torn down after
  // them.
  FinderDesktop desktop_;
  std::shared_ptr<SharedState> state_ = std::make_shared<SharedState>(default_settings());
  // Must follow state_, because it is initialised from it and members are built in declaration
  // order.
  BridgeContext context_{state_, false};
};

void expect_capture_facts(const Json& result) {
  // X11 captures carry an id but no frame time.
  EXPECT_TRUE(result["captureId"].is_number_unsigned()) << result;
  // The keys must be present even though their values are null; an absent key would fail here and
  // not merely read as null.
  ASSERT_TRUE(result.contains("captureTimeMs")) << result;
  ASSERT_TRUE(result.contains("captureAgeMs")) << result;
  EXPECT_TRUE(result["captureTimeMs"].is_null()) << result;
  EXPECT_TRUE(result["captureAgeMs"].is_null()) << result;
}

TEST_F(FinderScreen, ShotOfThePatchIsFoundAgain) {
  const auto& patch = FinderDesktop::kPatch;
  // shotArea answers with the stored name. The pixels are checked after decoding, not as PNG
  // bytes, so the encoder's choices do not matter.
  EXPECT_EQ(ok("shotArea", Json{{"rect", rect_json(patch)}, {"name", "patch"}, {"scope", "desktop"}}), "patch.png");
  const auto path = stored_file_path("patch.png", "test").value();
  auto bytes = read_file_bytes(path);
  ASSERT_TRUE(bytes) << bytes.error();
  auto decoded = decode_png(*bytes, PixelLayout::Rgb);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->width, 64u);
  EXPECT_EQ(decoded->pixels, FinderDesktop::patch_image().pixels);
  // The save's echo line is the last log entry and names the same path that stored_file_path
  // resolves.
  const auto saved = log().back();
  EXPECT_EQ(saved.text, "shot.area: saved 64x64px as 'patch.png' (" + path.string() + ")");
  EXPECT_EQ(saved.kind, "echo");

  const Json found = ok("imageSearch", Json{{"image", "patch.png"}, {"scope", "desktop"}, {"timeout", 3}});
  ASSERT_EQ(found.size(), 1u) << found;
  const Json& m = found[0];
  // The patch is painted at 500,300. Its 64x64 size gives the centre 500 + 32 = 532 and 300 + 32 =
  // 332.
  EXPECT_EQ(m["rect"], screen_rect(500, 300, 64, 64));
  EXPECT_EQ(m["x"], 532);
  EXPECT_EQ(m["y"], 332);
  EXPECT_EQ(m["best"], true);
  EXPECT_EQ(m["scope"], "desktop");
  EXPECT_GT(m["score"].get<double>(), 0.99);
  expect_capture_facts(m);
  // The match's capture becomes the one that lastCapture reports.
  EXPECT_EQ(last_capture()["captureId"], m["captureId"]);

  auto calls = take_overlay_requests();
  // One search shows the display border once and one set of marks with the image-search colour and
  // duration.
  EXPECT_EQ(only(calls, "show_display_border").size(), 1u);
  auto marks = only(calls, "show_match_marks");
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].params["color"], "#2F80ED");
  EXPECT_EQ(marks[0].params["durationMs"], 1500);
  EXPECT_EQ(marks[0].params["marks"][0]["x"], 500);
  EXPECT_EQ(marks[0].params["marks"][0]["width"], 64);
}

TEST_F(FinderScreen, ImageMissesInsideAnArea) {
  test::store_png("patch.png", FinderDesktop::patch_image());
  // The area covers 0..300 by 0..200, which holds no part of the patch at 500,300, so both
  // searches miss.
  const Json away{{"x", 0}, {"y", 0}, {"width", 300}, {"height", 200}};
  // Not required: an empty list, and the search's capture is remembered.
  const Json before = last_capture();
  EXPECT_EQ(ok("imageSearch", Json{{"image", "patch.png"}, {"scope", "desktop"}, {"area", away}, {"timeout", 0},
                                   {"required", false}}),
            Json::array());
  const Json after_empty = last_capture();
  EXPECT_NE(after_empty["captureId"], before["captureId"]);
  auto calls = take_overlay_requests();
  auto areas = only(calls, "show_search_area");
  ASSERT_EQ(areas.size(), 1u);
  // The searched area is echoed back in points, with no scope or capture fields, for 2500 ms.
  EXPECT_EQ(areas[0].params, (Json{{"x", 0}, {"y", 0}, {"width", 300}, {"height", 200}, {"space", "points"},
                                   {"durationMs", 2500}}));
  EXPECT_TRUE(only(calls, "show_match_marks").empty());

  // Required: the miss names the clamped confidence, and leaves the last capture alone.
  EXPECT_EQ(error("imageSearch",
                  Json{{"image", "patch.png"}, {"scope", "desktop"}, {"area", away}, {"timeout", 0.4}, {"confidence", 2}}),
            "osr.findImage('patch.png'): no match with confidence >= 1 within 0s on the screen");
  // A failed required search keeps the capture id set by the empty search above.
  EXPECT_EQ(last_capture()["captureId"], after_empty["captureId"]);

  // A frame mode the display capture cannot serve fails as the host says, and is put back.
  restore_capture_mode(CaptureMode::Latest);
  // The display capture here cannot serve "same", so the host's capture_same_unavailable error
  // comes through as it is, and the mode set before the search is kept.
  const std::string same = error("imageSearch", Json{{"image", "patch.png"}, {"scope", "desktop"}, {"capture", "same"}});
  EXPECT_TRUE(same.starts_with("capture_same_unavailable:")) << same;
  EXPECT_EQ(current_capture_mode(), CaptureMode::Latest);
  // Resets the process-wide mode so that later tests start from the default.
  restore_capture_mode(CaptureMode::Default);
}

TEST_F(FinderScreen, ColourBlocksInReadingOrder) {
  const Json found = ok("colorSearch", Json{{"color", "#DC1E28"}, {"scope", "desktop"}, {"timeout", 0}});
  // The fixture lists kBlocks in reading order, so results match it by index. Index 2 is the
  // largest block and the only one flagged best.
  ASSERT_EQ(found.size(), 3u) << found;
  for (size_t i = 0; i < 3; ++i) {
    const auto& b = FinderDesktop::kBlocks[i];
    EXPECT_EQ(found[i]["rect"], screen_rect(b.x, b.y, b.width, b.height)) << i;
    // Centre x is the left edge plus half the width. With the integer widths of PaintedRect this
    // drops any half.
    EXPECT_EQ(found[i]["x"], b.x + b.width / 2) << i;
    EXPECT_EQ(found[i]["best"], i == 2) << "the largest block";
    // Colour results carry no score, unlike image matches.
    EXPECT_FALSE(found[i].contains("score"));
    expect_capture_facts(found[i]);
  }
  auto marks = only(take_overlay_requests(), "show_match_marks");
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].params["color"], "#E11D48");
  EXPECT_EQ(marks[0].params["durationMs"], 600);
  EXPECT_EQ(marks[0].params["marks"].size(), 3u);

  // Sizes are screen points: only the wide block is 70 wide.
  const Json wide = ok("colorSearch", Json{{"color", "dc1e28"}, {"scope", "desktop"}, {"minWidth", 70}, {"timeout", 0}});
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_EQ(wide[0]["rect"]["left"], 200);

  // Without marks when OSR_NO_MARKS is set, even empty.
  test::ScopedEnv env;
  // An empty value still counts as set.
  env.set("OSR_NO_MARKS", "");
  (void)take_overlay_requests();
  EXPECT_EQ(ok("colorSearch", Json{{"color", "#dc1e28"}, {"scope", "desktop"}, {"timeout", 0}}).size(), 3u);
  EXPECT_TRUE(only(take_overlay_requests(), "show_match_marks").empty());
  env.unset("OSR_NO_MARKS");

  // Nothing at all is shown while desktop animations are off.
  state_->settings.lock()->playDesktopAnimations = false;
  // A fresh context starts with display_border_shown false, so the check below shows that this run
  // drew nothing, not that the border was already up.
  BridgeContext fresh_run{state_, false};
  const Json area = rect_json(FinderDesktop::kBlocks[2]);
  // The area holds only the third block, giving exactly one result.
  auto quiet = dispatch_bridge_op(fresh_run, "colorSearch",
                                  Json{{"color", "#dc1e28"}, {"scope", "desktop"}, {"timeout", 0}, {"area", area}});
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_EQ(quiet->size(), 1u);
  EXPECT_EQ(take_overlay_requests().size(), 0u);
  EXPECT_FALSE(fresh_run.display_border_shown);
}

TEST_F(FinderScreen, ColourMisses) {
  const Json before = last_capture();
  EXPECT_EQ(ok("colorSearch", Json{{"color", "#000080"}, {"scope", "desktop"}, {"timeout", 0}, {"required", false}}),
            Json::array());
  // An empty result that is not required still counts as a capture.
  EXPECT_NE(last_capture()["captureId"], before["captureId"]) << "an empty search still replaces the last capture";

  const std::string tail =
      "px is on the screen{}. findColor matches SOLID areas by pixel color; anti-aliased colors need {tolerance: 10..60}.";
  // middle carries the tolerance and minimum-size part, and inside fills the "{}" of the shared
  // tail.
  auto expected = [&](const std::string& middle, const std::string& inside) {
    std::string t = tail;
    t.replace(t.find("{}"), 2, inside);
    return "findColors('#000080'): nothing found within 0s — no region of color #000080" + middle + t;
  };
  EXPECT_EQ(error("colorSearch", Json{{"color", "#000080"}, {"scope", "desktop"}, {"timeout", 0}, {"tolerance", 9.5}}),
            expected(" (tolerance 10) of at least 3x3", ""));
  EXPECT_EQ(error("colorSearch", Json{{"color", "#000080"}, {"scope", "desktop"}, {"timeout", 0.2}, {"tolerance", -4},
                                      {"minWidth", 0.5}, {"minHeight", 12}, {"area", rect_json(FinderDesktop::kPatch)}}),
            expected(" of at least 0.5x12", " inside the given area"));
}

TEST_F(FinderScreen, PixelsOfAnArea) {
  const auto& block = FinderDesktop::kBlocks[1];
  // The short keys w and h are accepted for the area size.
  const Json one = ok("pixels", Json{{"scope", "desktop"}, {"area", Json{{"x", block.x}, {"y", block.y}, {"w", 1}, {"h", 1}}}});
  // Colours come back as lower-case hex, one per pixel.
  EXPECT_EQ(one["colors"], Json::array({"#dc1e28"}));
  EXPECT_EQ(one["x"], block.x);
  EXPECT_EQ(one["y"], block.y);
  EXPECT_EQ(one["width"], 1);
  EXPECT_EQ(one["scale"], 1.0);
  expect_capture_facts(one);
  EXPECT_EQ(last_capture()["captureId"], one["captureId"]);

  const Json full = ok("pixels", Json{{"scope", "desktop"}, {"area", Json{{"x", 0}, {"y", 0}, {"width", 128}, {"height", 128}}}});
  // 128 x 128 = 16384 pixels is exactly the limit, while 200 x 100 = 20000 exceeds it.
  EXPECT_EQ(full["colors"].size(), 16384u);
  EXPECT_EQ(error("pixels", Json{{"scope", "desktop"}, {"area", Json{{"x", 0}, {"y", 0}, {"width", 200}, {"height", 100}}}}),
            "read_pixels: area 200x100 exceeds 16384 pixels — sample a smaller patch");

  // The retained frame answers "same", and the mode goes back afterwards.
  const Json again = ok("pixels", Json{{"scope", "desktop"}, {"capture", "same"},
                                       {"area", Json{{"x", 0}, {"y", 0}, {"width", 128}, {"height", 128}}}});
  // Identical colours show that "same" read the retained frame and not a new capture.
  EXPECT_EQ(again["colors"], full["colors"]);
  EXPECT_EQ(current_capture_mode(), CaptureMode::Default);
}

TEST_F(FinderScreen, DesktopShotsAndTheirNames) {
  struct Case {
    Json name;
    std::string answer;
    std::string stored;
  } cases[] = {
      {nullptr, "__osr_shot.png", "__osr_shot.png"},
      {"total", "total.png", "total.png"},
      {"Total.PNG", "Total.PNG", "Total.PNG"},
      {"a.png.txt", "a.png.txt.png", "a.png.txt.png"},
      {"dir/x\\y", "dir/x\\y.png", "dir_x_y.png"},
  };
  for (const Case& c : cases) {
    Json params = Json::object();
    if (!c.name.is_null()) params["name"] = c.name;
    EXPECT_EQ(ok("shotDesktop", params), c.answer);
    auto bytes = read_file_bytes(stored_file_path(c.stored, "test").value());
    ASSERT_TRUE(bytes) << c.stored << ": " << bytes.error();
    auto header = read_png_header(*bytes);
    ASSERT_TRUE(header);
    // Each shot covers the whole 800x600 private screen.
    EXPECT_EQ(header->width, 800u);
    EXPECT_EQ(header->height, 600u);
    EXPECT_EQ(log().back().text, "shot.desktop: saved 800x600px as '" + c.answer + "' (" +
                                     stored_file_path(c.stored, "test").value().string() + ")");
  }
}

TEST_F(FinderScreen, TextIsFoundAndRead) {
  const auto& words = desktop_.words();
  ASSERT_EQ(words.size(), 2u);
  // The search text is trimmed before it is matched, so "  Total  " finds the word "Total".
  const Json found = ok("textSearch", Json{{"text", "  Total  "}, {"scope", "desktop"}, {"timeout", 5}});
  ASSERT_GE(found.size(), 1u) << found;
  EXPECT_EQ(found[0]["text"], "Total");
  EXPECT_EQ(found[0]["best"], true);
  for (size_t i = 1; i < found.size(); ++i) EXPECT_EQ(found[i]["best"], false);
  const Json& r = found[0]["rect"];
  // OCR boxes are only close to the painted word, so the rect is allowed a few pixels of slack.
  EXPECT_NEAR(r["left"].get<double>(), words[0].x, 3);
  EXPECT_NEAR(r["top"].get<double>(), words[0].y, 3);
  EXPECT_NEAR(r["width"].get<double>(), words[0].width, 4);
  EXPECT_NEAR(r["height"].get<double>(), words[0].height, 4);
  expect_capture_facts(found[0]);
  auto marks = only(take_overlay_requests(), "show_match_marks");
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].params["color"], "#D4A017");
  EXPECT_EQ(marks[0].params["durationMs"], 1500);

  EXPECT_EQ(error("textSearch", Json{{"text", "  Nowhere  "}, {"scope", "desktop"}, {"timeout", 0}}),
            "osr.ocr.findText('  Nowhere  '): nothing found within 0s on the screen");
  // The dark panel holds no "Total". When not required the miss is an empty array, and when
  // required the message adds "inside the given area".
  EXPECT_EQ(ok("textSearch", Json{{"text", "Total"}, {"scope", "desktop"}, {"timeout", 0}, {"required", false},
                                  {"area", rect_json(FinderDesktop::kDarkPanel)}}),
            Json::array());
  EXPECT_EQ(error("textSearch", Json{{"text", "Total"}, {"scope", "desktop"}, {"timeout", 0},
                                     {"area", rect_json(FinderDesktop::kDarkPanel)}}),
            "osr.ocr.findText('Total'): nothing found within 0s on the screen inside the given area");
}

TEST_F(FinderScreen, OcrReadsAreasAndStoredImages) {
  const std::string inverted = "ocr.read: dark crop inverted before recognition (mean luma < 110)";
  auto count_inverted = [&] {
    size_t n = 0;
    // Counts the exact log line, so each crop that was inverted adds one.
    for (const LogEntry& e : log()) n += e.text == inverted;
    return n;
  };
  const Json light = ok("ocrRead", Json{{"area", rect_json(FinderDesktop::kTextPanel)}});
  EXPECT_NE(light.get<std::string>().find("Total Amount"), std::string::npos) << light;
  EXPECT_EQ(count_inverted(), 0u);

  // A scale of 3 plus an explicit inversion reads the light-on-dark panel and logs the inversion
  // once.
  const Json dark = ok("ocrRead", Json{{"area", rect_json(FinderDesktop::kDarkPanel)}, {"scale", 3}, {"invert", true}});
  EXPECT_NE(dark.get<std::string>().find("Dark Mode"), std::string::npos) << dark;
  EXPECT_EQ(count_inverted(), 1u);
  ok("ocrRead", Json{{"area", rect_json(FinderDesktop::kDarkPanel)}, {"invert", false}});
  EXPECT_EQ(count_inverted(), 1u) << "no inversion asked for";

  // A stored picture is sent as it is: no scaling, no inversion.
  EXPECT_EQ(ok("shotArea", Json{{"rect", rect_json(FinderDesktop::kDarkPanel)}, {"name", "dark"}}), "dark.png");
  // Reading a stored image logs no inversion, even with a scale given.
  ok("ocrRead", Json{{"image", "dark.png"}, {"scale", 3}});
  EXPECT_EQ(count_inverted(), 1u);
  // Without an AI provider the AI engine fails before anything is sent.
  state_->settings.lock()->aiProvider.clear();
  EXPECT_EQ(error("ocrRead", Json{{"image", "dark.png"}, {"engine", "aiprovider"}}), kNoAiProviderText);
}

TEST(OcrCrop, NearestNeighbourAndLuma) {
  const RgbImage two(2, 1, {10, 20, 30, 200, 210, 220});
  // Scaling 2x1 to 6x3 maps output columns 0 to 2 to source column 0 and columns 3 to 5 to source
  // column 1, on every row.
  const RgbImage big = resize_nearest(two, 6, 3);
  for (uint32_t y = 0; y < 3; ++y) {
    for (uint32_t x = 0; x < 6; ++x) EXPECT_EQ(big.at(x, y)[0], x < 3 ? 10 : 200) << x << "," << y;
  }
  EXPECT_EQ(resize_nearest(two, 5, 2).at(2, 1)[1], 20) << "2 * 2 / 5 is column 0";
  // (299 * 10 + 587 * 20 + 114 * 30) / 1000 = 18, (59800 + 123270 + 25080) / 1000 = 208.
  EXPECT_EQ(mean_luma(two), (18u + 208u) / 2);
  // An empty image has no mean, so the result is nullopt, not 0.
  EXPECT_EQ(mean_luma(RgbImage()), std::nullopt);
}

}  // namespace
}  // namespace ostrel
