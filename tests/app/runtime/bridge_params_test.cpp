// The argument readers that the bridge operations share.
#include "common/wall_clock.h"
#include "runtime/bridge_params.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// Each case is parsed and compared with either the area it should give or the exact error text,
// and both error texts start with the operation name passed in.
TEST(BridgeParams, AreaFormsAndTheirErrors) {
  // Refusal for a width or height that is missing, zero or negative; negative or fractional x and
  // y and very large sizes still pass.
  const std::string needs = "osr.x: area needs numeric x, y, width, height";
  // Refusal for a value that is neither an object nor null, such as a number, a string or an
  // array.
  const std::string shape = "osr.x: area must be a match from a finder or a rect {x, y, width, height}";
  struct Case {
    const char* json;
    std::optional<ScreenArea> area;
    std::string error;
  } cases[] = {
      {R"({"left":10,"top":20,"w":30,"h":40})", ScreenArea{10, 20, 30, 40}, ""},
      {R"({"x":3,"left":10,"y":0,"width":5,"height":5})", ScreenArea{10, 0, 5, 5}, ""},
      {R"({"x":3,"left":"10","y":0,"width":5,"height":5})", ScreenArea{3, 0, 5, 5}, ""},
      {R"({"x":1,"y":2,"width":3,"w":9,"height":4,"h":9})", ScreenArea{1, 2, 3, 4}, ""},
      {R"({"rect":{"left":1,"top":2,"width":3,"height":4},"x":99})", ScreenArea{1, 2, 3, 4}, ""},
      {R"({"rect":5,"x":1,"y":1,"width":1,"height":1})", ScreenArea{1, 1, 1, 1}, ""},
      {R"({"x":-5.5,"y":-7,"width":0.5,"height":1e9})", ScreenArea{-5.5, -7, 0.5, 1e9}, ""},
      {R"({"x":0,"y":0,"width":0,"height":10})", std::nullopt, needs},
      {R"({"x":0,"y":0,"width":10,"height":-1})", std::nullopt, needs},
      {R"({"x":0,"y":0,"width":10})", std::nullopt, needs},
      {R"({"rect":{"x":0,"y":0}})", std::nullopt, needs},
      {R"(5)", std::nullopt, shape},
      {R"("area")", std::nullopt, shape},
      {R"([1,2,3,4])", std::nullopt, shape},
  };
  // Precedence traced: {"x":3,"left":10} gives x 10 because a numeric left wins over x, yet
  // "left":"10" is no number, so x stays 3. For the size, width 3 beats w 9. A rect object wins
  // over the top-level keys, while "rect":5 is ignored and the top-level keys are used.
  for (const auto& c : cases) {
    const Json value = Json::parse(c.json);
    auto parsed = parse_area_param(&value, "osr.x");
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << c.json << ": " << parsed.error().text();
      EXPECT_EQ(*parsed, c.area) << c.json;
    } else {
      ASSERT_FALSE(parsed) << c.json;
      EXPECT_EQ(parsed.error().text(), c.error) << c.json;
    }
  }
  // A null pointer and a JSON null both mean no area: success holding an empty optional, not an
  // error.
  const Json null_value = nullptr;
  for (const Json* none : {static_cast<const Json*>(nullptr), &null_value}) {
    auto parsed = parse_area_param(none, "osr.x");
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->has_value());
  }
}

// Integers and doubles both read as doubles. A string, a missing key, an empty or null params
// value, infinity and NaN all give the same refusal naming the operation.
TEST(BridgeParams, PointNeedsTwoFiniteNumbers) {
  auto ok = parse_point_param(Json{{"x", 5}, {"y", 1.5}}, "osr.desktop.mouse.click");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->x, 5.0);
  EXPECT_EQ(ok->y, 1.5);
  for (const Json& params : {Json{{"x", "5"}, {"y", 1}}, Json{{"x", 5}}, Json::object(), Json(nullptr),
                             Json{{"x", 5}, {"y", std::numeric_limits<double>::infinity()}},
                             Json{{"x", std::numeric_limits<double>::quiet_NaN()}, {"y", 1}}}) {
    auto bad = parse_point_param(params, "osr.desktop.mouse.click");
    ASSERT_FALSE(bad) << params.dump();
    EXPECT_EQ(bad.error().text(), "osr.desktop.mouse.click: need finite (x, y)");
  }
}

// read_number_param turns any JSON number into a double, even the largest uint64, and yields
// nullopt for strings, missing keys and non-object params. read_seconds_param returns a number it
// is given unchanged, so 700 wins over "seconds": 2. Without one it multiplies seconds by 1000, so
// 1.5 gives 1500, and a string seconds value gives nullopt.
TEST(BridgeParams, NumbersAndSeconds) {
  const Json params = {{"durationMs", 700}, {"seconds", 2}, {"text", "3"}, {"neg", -4}, {"big", 18446744073709551615u}};
  EXPECT_EQ(read_number_param(params, "durationMs"), 700.0);
  EXPECT_EQ(read_number_param(params, "neg"), -4.0);
  EXPECT_EQ(read_number_param(params, "big"), 18446744073709551615.0);
  EXPECT_EQ(read_number_param(params, "text"), std::nullopt);
  EXPECT_EQ(read_number_param(params, "missing"), std::nullopt);
  EXPECT_EQ(read_number_param(Json::array({1}), "0"), std::nullopt);

  EXPECT_EQ(read_seconds_param(read_number_param(params, "durationMs"), params), 700.0);
  EXPECT_EQ(read_seconds_param(std::nullopt, Json{{"seconds", 1.5}}), 1500.0);
  EXPECT_EQ(read_seconds_param(std::nullopt, Json{{"seconds", "1"}}), std::nullopt);
}

// Each display covers [x, x + width) by [y, y + height). So x 1920 falls in the display that
// starts there, not the one that ends there, and y 1080 or x 3840 falls in none. The first listed
// display does not hold (0, 0), so the lookup searches the whole list. An empty list finds
// nothing.
TEST(BridgeParams, DisplayUnderAPointIsHalfOpen) {
  const std::vector<DisplayRect> displays = {{1920, 0, 1920, 1080, 2.0}, {0, 0, 1920, 1080, 1.0}};
  EXPECT_EQ(display_containing_point(displays, 0, 0)->x, 0.0);
  EXPECT_EQ(display_containing_point(displays, 1920, 0)->x, 1920.0);
  EXPECT_EQ(display_containing_point(displays, 1919.5, 1079.5)->x, 0.0);
  EXPECT_FALSE(display_containing_point(displays, 3840, 0));
  EXPECT_FALSE(display_containing_point(displays, 10, 1080));
  EXPECT_FALSE(display_containing_point({}, 0, 0));
}

TEST(BridgeParams, FileErrorTextAndWallClock) {
  // display_to_string gives the system's message text for an errno value.
  EXPECT_EQ(display_to_string(ENOENT), "No such file or directory");
  const double now = wall_clock_ms_f64();
  EXPECT_GT(now, 1.7e12);  // after 2023
}

}  // namespace
}  // namespace ostrel
