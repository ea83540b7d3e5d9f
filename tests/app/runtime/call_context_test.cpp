// The call context of a browser macro, turned into screen points.
#include "runtime/call_context.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/private_display.h"

namespace ostrel {
namespace {

// kMissing is for a context with no usable area; kNotPositive is for an area whose width or height
// is zero or negative.
const std::string kMissing = "Missing measured browser area";
const std::string kNotPositive = "Browser area must have positive dimensions";

// One context, with either the converted form it should give or the error it should get.
struct Case {
  const char* context;
  const char* converted;  // null when refused
  std::string error;
};

// Parses the context, converts it against the given displays and compares the whole JSON result,
// so a dropped or added key fails the check as well.
void check(const Case& c, const std::vector<DisplayRect>& displays) {
  auto converted = viewport_area_to_screen(Json::parse(c.context), displays);
  if (c.converted == nullptr) {
    ASSERT_FALSE(converted) << c.context;
    EXPECT_EQ(converted.error().text(), c.error) << c.context;
  } else {
    ASSERT_TRUE(converted) << c.context << ": " << converted.error().text();
    EXPECT_EQ(*converted, Json::parse(c.converted)) << c.context;
  }
}

// With an area, scope becomes desktop and other keys stay. Scale is the converted width over
// viewportArea.width, so 800 over 400 gives 2.0. It is absent without viewportArea and keeps the
// given 9 when that width is 0. x 1e308 plus width 1e308 overflows, so width and scale come out
// null. A desktop context with no area key returns only its scope, while a null, non-numeric or
// missing coordinate is refused.
TEST(CallContext, ShapesAndRefusals) {
  const Case cases[] = {
      {R"({"scope": "desktop", "note": 1})", R"({"scope": "desktop"})", ""},
      {R"({"scope": "desktop", "area": {"x": 5, "y": 5, "width": 10, "height": 10}, "k": [1]})",
       R"({"scope": "desktop", "area": {"x": 5.0, "y": 5.0, "width": 10.0, "height": 10.0}, "k": [1]})", ""},
      {R"({"area": {"x": 0, "y": 0, "width": 800, "height": 600}, "viewportArea": {"width": 400}, "k": 2})",
       R"({"area": {"x": 0.0, "y": 0.0, "width": 800.0, "height": 600.0}, "viewportArea": {"width": 400},
           "scope": "desktop", "scale": 2.0, "k": 2})", ""},
      {R"({"scope": "browser", "area": {"x": 1, "y": 2, "width": 3, "height": 4}, "scale": 9,
           "viewportArea": {"width": 0}})",
       R"({"scope": "desktop", "area": {"x": 1.0, "y": 2.0, "width": 3.0, "height": 4.0}, "scale": 9,
           "viewportArea": {"width": 0}})", ""},
      {R"({"area": {"x": 1e308, "y": 0, "width": 1e308, "height": 1}, "viewportArea": {"width": 10}})",
       R"({"scope": "desktop", "area": {"x": 1e308, "y": 0.0, "width": null, "height": 1.0},
           "viewportArea": {"width": 10}, "scale": null})", ""},
      {"null", nullptr, kMissing},
      {"{}", nullptr, kMissing},
      {"[1]", nullptr, kMissing},
      {R"({"scope": "browser"})", nullptr, kMissing},
      {R"({"scope": "desktop", "area": null})", nullptr, kMissing},
      {R"({"area": {"x": "0", "y": 0, "width": 1, "height": 1}})", nullptr, kMissing},
      {R"({"area": {"y": 0, "width": 1, "height": 1}})", nullptr, kMissing},
      {R"({"area": {"x": 0, "y": 0, "width": 0, "height": 1}})", nullptr, kNotPositive},
      {R"({"area": {"x": 0, "y": 0, "width": 1, "height": -2}})", nullptr, kNotPositive},
  };
  // Every case runs twice, with no displays and with one display at scale 1, and both leave the
  // coordinates as they are.
  for (const Case& c : cases) check(c, {});
  for (const Case& c : cases) check(c, {{0, 0, 1920, 1080, 1.0}});

  // Infinity cannot be written in JSON text; an in-process caller can pass it.
  Json infinite = {{"area", {{"x", std::numeric_limits<double>::infinity()}, {"y", 0}, {"width", 1}, {"height", 1}}}};
  // An infinite x counts as missing rather than as a bad size.
  EXPECT_EQ(viewport_area_to_screen(infinite, {}).error().text(), kMissing);
}

TEST(CallContext, CornersMapThroughTheDisplayThatHoldsThem) {
  // A display at (1000, 0) scaled by 2 covers physical x 2000 to 3999.
  const std::vector<DisplayRect> displays = {{0, 0, 1000, 800, 1.0}, {1000, 0, 1000, 800, 2.0}};
  // Each corner maps through the display that holds it. (2200, 100) gives 1000 + 200 / 2 = 1100
  // and 100 / 2 = 50, and (2600, 300) gives 1300 and 150. That makes width 200, height 100 and
  // scale 200 / 400 = 0.5. In the second case (7200, 300) stays as it is, giving width 6100 and
  // height 250.
  const Case cases[] = {
      {R"({"area": {"x": 2200, "y": 100, "width": 400, "height": 200}, "viewportArea": {"width": 400}})",
       R"({"scope": "desktop", "area": {"x": 1100.0, "y": 50.0, "width": 200.0, "height": 100.0},
           "viewportArea": {"width": 400}, "scale": 0.5})", ""},
      // The bottom-right corner lies right of every display: the first one maps it.
      {R"({"area": {"x": 2200, "y": 100, "width": 5000, "height": 200}})",
       R"({"scope": "desktop", "area": {"x": 1100.0, "y": 50.0, "width": 6100.0, "height": 250.0}})", ""},
  };
  for (const Case& c : cases) check(c, displays);
}

// With no display list passed, the conversion reads the live list, here a private 1024 by 768
// display, which leaves the coordinates unchanged.
TEST(CallContext, TheRealDisplayListKeepsCoordinates) {
  test::PrivateDisplay display(1024, 768);
  ASSERT_TRUE(display.ok());
  auto converted = viewport_area_to_screen(Json::parse(R"({"area": {"x": 100, "y": 50, "width": 300, "height": 200}})"));
  ASSERT_TRUE(converted);
  EXPECT_EQ(*converted, Json::parse(R"({"scope": "desktop", "area": {"x": 100.0, "y": 50.0, "width": 300.0,
                                        "height": 200.0}})"));
}

}  // namespace
}  // namespace ostrel
