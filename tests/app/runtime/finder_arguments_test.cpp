// The finder, pixel, shot and OCR operations refuse bad arguments with their
// own texts before any host call, and put the capture mode back however they end.
#include <gtest/gtest.h>

#include <fstream>

#include "capture/capture_cache.h"
#include "runtime/bridge_dispatch.h"
#include "runtime/files_folder.h"
#include "shared/shared_state.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace ostrel {
namespace {

class FinderArguments : public ::testing::Test {
 protected:
  FinderArguments() {
    // No screen: a host call that slipped through would fail, not touch a desktop.
    env_.unset("DISPLAY");
    env_.unset("WAYLAND_DISPLAY");
    std::ofstream(stored_file_path("t.png", "test").value()) << "not really a picture";
  }
  Result<Json> dispatch(const std::string& op, const Json& params) {
    return dispatch_bridge_op(context_, op, params);
  }

  test::ScopedEnv env_;
  test::TempHome home_;
  std::shared_ptr<SharedState> state_ = std::make_shared<SharedState>(default_settings());
  BridgeContext context_{state_, false};
};

TEST_F(FinderArguments, RefusedWithTheirTexts) {
  const std::string desktop_image = "osr.findImage: the desktop app only searches the SCREEN — pass {scope: 'desktop'}";
  const std::string desktop_colors = "osr.findColors: the desktop app only searches the SCREEN — pass {scope: 'desktop'}";
  const std::string desktop_text = "osr.ocr.findText: the desktop app only searches the SCREEN — pass {scope: 'desktop'}";
  const std::string needs_text = "osr.ocr.findText: needs the text to look for ('*' and '?' wildcards)";
  const Json bad_area{{"x", 0}, {"y", 0}, {"width", 0}, {"height", 10}};
  struct Case {
    const char* op;
    Json params;
    std::string error;
  } cases[] = {
      // The scope is checked before the template file is read.
      {"imageSearch", Json{{"image", "missing.png"}}, desktop_image},
      {"imageSearch", Json{{"image", "t.png"}, {"scope", "browser"}}, desktop_image},
      {"imageSearch", Json{{"scope", "desktop"}},
       "osr.findImage: cannot read '' from the app's files folder: Is a directory (os error 21)"},
      {"imageSearch", Json{{"image", "gone.png"}, {"scope", "desktop"}},
       "osr.findImage: cannot read 'gone.png' from the app's files folder: No such file or directory (os error 2)"},
      {"imageSearch", Json{{"image", "t.png"}, {"scope", "desktop"}, {"area", 5}},
       "osr.findImage: area must be a match from a finder or a rect {x, y, width, height}"},
      // The colour first, quoted as given; then the scope; then the area.
      {"colorSearch", Json{{"color", "#fff"}}, "osr.findColor: '#fff' is not a '#rrggbb' color"},
      {"colorSearch", Json{{"color", "##00ff00"}, {"scope", "desktop"}}, "osr.findColor: '##00ff00' is not a '#rrggbb' color"},
      {"colorSearch", Json{{"color", "#00ff0g"}, {"scope", "desktop"}}, "osr.findColor: '#00ff0g' is not a '#rrggbb' color"},
      {"colorSearch", Json{{"color", 0xff0000}, {"scope", "desktop"}}, "osr.findColor: '' is not a '#rrggbb' color"},
      {"colorSearch", Json{{"color", "#00FF7f"}}, desktop_colors},
      {"colorSearch", Json{{"color", "00ff7f"}, {"scope", "desktop"}, {"area", bad_area}},
       "osr.findColor: area needs numeric x, y, width, height"},
      {"pixels", Json{{"area", Json{{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}}},
       "osr.pixels: the desktop app only reads the SCREEN — pass {scope: 'desktop'}"},
      {"pixels", Json{{"scope", "desktop"}},
       "osr.pixels: pass an area {x, y, width, height} in screen points (at most 16384 captured pixels)"},
      {"pixels", Json{{"scope", "desktop"}, {"area", bad_area}}, "osr.pixels: area needs numeric x, y, width, height"},
      {"shotArea", Json{{"name", "a"}}, "osr.shot.area: area needs numeric x, y, width, height"},
      {"shotArea", Json{{"rect", bad_area}}, "osr.shot.area: area needs numeric x, y, width, height"},
      {"shotArea", Json{{"rect", "x"}}, "osr.shot.area: area needs numeric x, y, width, height"},
      // The text before the scope.
      {"textSearch", Json{{"text", "  \t"}}, needs_text},
      {"textSearch", Json{{"text", 5}, {"scope", "desktop"}}, needs_text},
      {"textSearch", Json{{"text", "Total"}}, desktop_text},
      {"textSearch", Json{{"text", "Total"}, {"scope", "desktop"}, {"area", "all"}},
       "osr.ocr.findText: area must be a match from a finder or a rect {x, y, width, height}"},
      {"ocrRead", Json{{"image", "shot.png"}, {"area", bad_area}},
       "osr.ocr.read: cannot read 'shot.png': No such file or directory (os error 2)"},
      {"ocrRead", Json{{"area", bad_area}}, "osr.ocr.read: area needs numeric x, y, width, height"},
      // A stored file that is no picture fails before anything is sent.
      {"ocrRead", Json{{"image", "t.png"}, {"engine", "aiprovider"}}, "image decode: unsupported image format"},
  };
  for (const Case& c : cases) {
    auto reply = dispatch(c.op, c.params);
    ASSERT_FALSE(reply) << c.op << " " << c.params << " answered " << *reply;
    EXPECT_EQ(reply.error().text(), c.error) << c.op << " " << c.params;
  }
}

TEST_F(FinderArguments, CaptureModePutBackOnEveryWayOut) {
  const Json same{{"capture", "same"}};
  for (CaptureMode before : {CaptureMode::Default, CaptureMode::Latest}) {
    restore_capture_mode(before);
    for (const char* op : {"imageSearch", "colorSearch", "pixels", "textSearch"}) {
      ASSERT_FALSE(dispatch(op, same)) << op;
      EXPECT_EQ(current_capture_mode(), before) << op;
    }
  }
  restore_capture_mode(CaptureMode::Default);
}

TEST_F(FinderArguments, LastCaptureBeforeAnyRead) {
  auto reply = dispatch("lastCapture", Json::object());
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (Json{{"captureId", nullptr}, {"captureTimeMs", nullptr}, {"captureAgeMs", nullptr}}));

  state_->last_find_capture.replace(FindCapture{Json(12), Json(1000.0)});
  reply = dispatch("lastCapture", Json::object());
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["captureId"], 12);
  EXPECT_EQ((*reply)["captureTimeMs"], 1000.0);
  EXPECT_GT((*reply)["captureAgeMs"].get<double>(), 1e12) << "milliseconds since a moment in 1970";
}

}  // namespace
}  // namespace ostrel
