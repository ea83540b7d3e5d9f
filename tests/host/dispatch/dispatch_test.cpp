#include "dispatch/host_dispatch.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "common/rect_params.h"
#include "dispatch/overlay_methods.h"

namespace ostrel {
namespace {

std::string error_of(std::string_view method, const Json& params) {
  HostReply r = host_dispatch(method, params);
  return r.ok() ? "(ok) " + to_compact_json(r.value()) : r.error().text();
}

TEST(HostDispatch, KnowsEveryMethodName) {
  static const std::set<std::string_view> expected = {
      "send_text", "send_mouse_event", "send_mouse_wheel_event", "get_mouse_position",
      "get_screen_backing_scale_factor", "get_foreground_window", "read_pixels", "find_rectangle",
      "get_permission_status", "open_permission_pane", "request_permission", "focus_browser",
      "set_browser_window_rect", "get_running_browsers", "get_active_browser_outer_rect",
      "get_active_browser_window_rect", "find_color_regions", "wait_for_color_regions", "search_image",
      "search_desktop", "wait_for_image", "capture_desktop", "get_image_info", "get_desktop_dpi",
      "search_relative", "get_last_capture", "get_display_list", "reflex_run", "wait_for_still",
      "ocr_language_list", "ocr_install_models", "ocr_image", "wait_for_text", "get_visual_compatibility",
      "capture_visual_compatibility", "save_visual_compatibility", "get_version", "show_banner",
      "show_display_border", "show_input_cue", "show_match_marks", "show_corner_marker", "show_search_area",
      "hide_banner", "hide_display_border", "hide_corner_marker", "set_home_dir", "get_settings_paths",
      "probe_port", "launch_app", "select_region", "read_clipboard_text", "write_clipboard_text",
      "read_clipboard_image", "get_clipboard_sequence", "run_process", "get_files", "get_directories",
      "get_file_system_entries", "get_file_system_entry_info", "directory_exists", "file_exists",
      "create_directory", "remove_directory", "delete_file", "copy_file", "move_file", "read_all_text",
      "read_all_bytes", "write_all_text", "append_all_text", "write_all_bytes", "append_all_bytes",
      "read_file_range", "get_max_file_range", "get_file_size", "get_special_folder_path"};
  ASSERT_EQ(expected.size(), 77u);
  std::set<std::string_view> table(host_method_names().begin(), host_method_names().end());
  EXPECT_EQ(table, expected);
  EXPECT_EQ(host_method_names().size(), 77u) << "a name appears twice in the table";
  // Side-effect free calls only: a non-object parameter value makes these
  // methods fail their parameter checks or answer without acting.
  for (std::string_view name : {"get_version", "show_banner", "hide_banner", "get_display_list", "get_files",
                                "ocr_language_list", "wait_for_still", "read_pixels", "probe_port"}) {
    HostReply r = host_dispatch(name, Json("not an object"));
    if (!r.ok()) {
      EXPECT_EQ(r.error().text().rfind("Unknown method", 0), std::string::npos) << name;
    }
  }
}

TEST(HostDispatch, UnknownNamesAreAnsweredAsReceived) {
  for (const char* name : {"no_such_method", "", "GET_VERSION", "get_version ", " get_version"}) {
    EXPECT_EQ(error_of(name, Json::object()), std::string("Unknown method: ") + name);
  }
}

TEST(HostDispatch, VersionIgnoresParameters) {
  for (const Json& params : {Json(), Json::object(), Json::array({1, 2}), Json{{"x", 1}}}) {
    HostReply r = host_dispatch("get_version", params);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), "2.1.41");
  }
}

TEST(HostDispatch, OverlayMethodsCheckParametersAndShowNothing) {
  const std::string kNotShown = R"((ok) {"reason":"unsupported-os","shown":false})";
  std::vector<Json> seventeen(16, Json{{"x", 1}, {"y", 1}, {"width", 2}, {"height", 2}});
  seventeen.push_back(Json{{"y", 1}});
  struct Case {
    const char* method;
    const char* params;
    std::string expected;
  } cases[] = {
      {"hide_corner_marker", "null", "(ok) true"},
      {"hide_banner", "{}", "(ok) true"},
      {"hide_display_border", "[]", "(ok) true"},
      {"show_banner", "{}", R"((ok) {"shown":false})"},
      {"show_corner_marker", R"({"corner":"middle"})",
       "bad_params: corner 'middle' (top-left|top-right|bottom-left|bottom-right)"},
      {"show_corner_marker", R"({"corner":5})", kNotShown},
      {"show_corner_marker", "7", kNotShown},
      {"show_input_cue", R"({"x":1,"y":2,"kind":"type"})", kNotShown},
      {"show_input_cue", R"({"x":1})", "bad_params: missing numeric 'y'"},
      {"show_input_cue", R"({"x":"1","y":2})", "bad_params: missing numeric 'x'"},
      {"show_input_cue", "null", "bad_params: missing numeric 'x'"},
      {"show_input_cue", R"({"x":1,"y":2,"kind":"drag"})",
       "bad_params: unknown cue kind 'drag' (click | move | down | up)"},
      {"show_input_cue", R"({"x":1,"y":2,"kind":3})", kNotShown},
      {"show_search_area", R"({"area":{"x":0,"y":0,"width":10,"height":10}})", "bad_params: missing numeric 'area.x'"},
      {"show_search_area", R"({"x":0,"y":0,"width":0,"height":5})", "bad_params: area.width/height must be positive"},
      {"show_search_area", R"({"x":0.5,"y":-3,"width":1,"height":1})", kNotShown},
      {"show_display_border", "{}", kNotShown},
      {"show_display_border", R"({"width":5})", "bad_params: missing numeric 'border.x'"},
      {"show_display_border", R"({"x":"a"})", "bad_params: missing numeric 'border.x'"},
      {"show_match_marks", "{}", "bad_params: missing 'marks' array"},
      {"show_match_marks", R"({"marks":[]})", "bad_params: 'marks' is empty"},
      {"show_match_marks", R"({"marks":[{"x":1,"y":1,"width":-3,"height":4}]})",
       "bad_params: marks[].width/height must be positive"},
      {"show_match_marks", R"({"marks":[{"x":1,"y":1,"width":3,"height":4},{"x":1}]})",
       "bad_params: missing numeric 'marks[].y'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.method, Json::parse(c.params)), c.expected) << c.method << " " << c.params;
  }
  EXPECT_EQ(error_of("show_match_marks", Json{{"marks", seventeen}}), kNotShown);
}

// The typed overlay functions, as the application calls them: a side or a
// coordinate that is not finite counts as missing, as a null does on the wire.
TEST(HostDispatch, OverlayFunctionsCheckTypedRequests) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const auto text = [](const Result<OverlayShown>& shown) {
    if (!shown) return shown.error().text();
    return std::string(shown->shown ? "shown" : "not shown") + " " + shown->reason.value_or("-");
  };
  const OverlayMark mark{{1, 2, 3, 4}, 3, 230};
  EXPECT_EQ(text(show_search_area({.area = {0.5, -3, 1, 1}})), "not shown unsupported-os");
  EXPECT_EQ(text(show_search_area({.area = {0, 0, inf, 5}})), "bad_params: missing numeric 'area.width'");
  EXPECT_EQ(text(show_search_area({.area = {0, 0, 0.9, 5}})), "bad_params: area.width/height must be positive");
  EXPECT_EQ(text(show_match_marks({.marks = {mark, {{nan, 1, 2, 3}}}})), "bad_params: missing numeric 'marks[].x'");
  EXPECT_EQ(text(show_match_marks({})), "bad_params: 'marks' is empty");
  std::vector<OverlayMark> seventeen(16, mark);
  seventeen.push_back({{nan, nan, nan, nan}});
  EXPECT_EQ(text(show_match_marks({.marks = seventeen})), "not shown unsupported-os");
  EXPECT_EQ(text(show_input_cue({.x = 1, .y = std::nullopt})), "bad_params: missing numeric 'y'");
  EXPECT_EQ(text(show_input_cue({.x = -1e9, .y = 2, .kind = "type"})), "not shown unsupported-os");
  EXPECT_EQ(text(show_input_cue({.x = 1, .y = 2, .kind = ""})), "bad_params: unknown cue kind '' (click | move | down | up)");
  EXPECT_EQ(text(show_corner_marker({.corner = "middle"})),
            "bad_params: corner 'middle' (top-left|top-right|bottom-left|bottom-right)");
  EXPECT_EQ(text(show_display_border({.label = "Ostrel for Desktop"})), "not shown unsupported-os");
  EXPECT_EQ(text(show_banner({.text = "hello"})), "not shown -");
  EXPECT_TRUE(hide_overlay({.part = OverlayPart::corner_marker}));
}

// What the wire carries and a typed request could hold otherwise: numbers
// beyond a double's range read as infinities, and integers whose low 32 bits
// are what the rectangle check sees.
TEST(HostDispatch, OverlayMethodsReadWireNumbersAsBefore) {
  const std::string kNotShown = R"((ok) {"reason":"unsupported-os","shown":false})";
  struct Case {
    const char* method;
    const char* params;
    std::string expected;
  } cases[] = {
      {"show_input_cue", R"({"x":1e400,"y":-1e400})", kNotShown},
      {"show_search_area", R"({"x":1e400,"y":0,"width":1,"height":1})", kNotShown},
      {"show_search_area", R"({"x":0,"y":0,"width":1e400,"height":1})", "bad_params: area.width/height must be positive"},
      {"show_match_marks", R"({"marks":[{"x":-1e400,"y":0,"width":1,"height":1}]})", kNotShown},
      {"show_match_marks", R"({"marks":[{"x":0,"y":0,"width":1152921504606846977,"height":1}]})", kNotShown},
      {"show_match_marks", R"({"marks":[{"x":0,"y":0,"width":4294967296,"height":1}]})",
       "bad_params: marks[].width/height must be positive"},
      {"show_display_border", R"({"x":0,"y":0,"width":1e400,"height":1})",
       "bad_params: border.width/height must be positive"},
  };
  for (const auto& c : cases) {
    auto params = parse_json_message(c.params, kJsonNestingLimit);
    ASSERT_TRUE(params) << c.params;
    EXPECT_EQ(error_of(c.method, *params), c.expected) << c.method << " " << c.params;
  }
}

TEST(HostDispatch, RectParamConversion) {
  auto r = parse_rect_param(Json::parse(R"({"x":2.9,"y":-2.9,"width":4294967297,"height":7.5})"), "area");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->x, 2);
  EXPECT_EQ(r->y, -2);
  EXPECT_EQ(r->width, 1);  // low 32 bits
  EXPECT_EQ(r->height, 7);
  auto bad = parse_rect_param(Json::parse(R"({"x":1,"y":1,"width":4294967295,"height":3})"), "display");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "bad_params: display.width/height must be positive");
  // Saturated to the largest 64-bit value, whose low 32 bits are -1.
  EXPECT_FALSE(parse_rect_param(Json::parse(R"({"x":1,"y":1,"width":3,"height":1e30})"), "a").ok());
}

}  // namespace
}  // namespace ostrel
