#include "dispatch/overlay_methods.h"

#include <array>
#include <string>

namespace ostrel {
namespace {

Json not_shown() { return Json{{"reason", "unsupported-os"}, {"shown", false}}; }

HostReply show_display_border(const Json& params) {
  if (json_member(params, "x") || json_member(params, "width")) {
    auto rect = parse_rect_param(params, "border");
    if (!rect) return Error{rect.error()};
  }
  return not_shown();
}

HostReply show_input_cue(const Json& params) {
  for (const char* key : {"x", "y"}) {
    const Json* v = json_member(params, key);
    if (!v || !v->is_number()) return Error{std::string("bad_params: missing numeric '") + key + "'"};
  }
  const Json* kind = json_member(params, "kind");
  if (kind && kind->is_string()) {
    static constexpr std::array<std::string_view, 5> kKinds = {"click", "move", "down", "up", "type"};
    const auto& k = kind->get_ref<const std::string&>();
    bool known = false;
    for (auto name : kKinds) known = known || name == k;
    if (!known) return Error{"bad_params: unknown cue kind '" + k + "' (click | move | down | up)"};
  }
  return not_shown();
}

HostReply show_match_marks(const Json& params) {
  const Json* marks = json_member(params, "marks");
  if (!marks || !marks->is_array()) return Error{"bad_params: missing 'marks' array"};
  if (marks->empty()) return Error{"bad_params: 'marks' is empty"};
  size_t checked = 0;
  for (const auto& mark : *marks) {
    if (checked++ == 16) break;
    auto rect = parse_rect_param(mark, "marks[]");
    if (!rect) return Error{rect.error()};
  }
  return not_shown();
}

HostReply show_corner_marker(const Json& params) {
  std::string corner = "top-left";
  if (const Json* c = json_member(params, "corner"); c && c->is_string()) corner = c->get<std::string>();
  if (corner != "top-left" && corner != "top-right" && corner != "bottom-left" && corner != "bottom-right") {
    return Error{"bad_params: corner '" + corner + "' (top-left|top-right|bottom-left|bottom-right)"};
  }
  return not_shown();
}

HostReply show_search_area(const Json& params) {
  auto rect = parse_rect_param(params, "area");
  if (!rect) return Error{rect.error()};
  return not_shown();
}

}  // namespace

HostReply overlay_method(std::string_view method, const Json& params) {
  if (method == "hide_banner" || method == "hide_display_border" || method == "hide_corner_marker") return Json(true);
  if (method == "show_banner") return Json{{"shown", false}};
  if (method == "show_display_border") return show_display_border(params);
  if (method == "show_input_cue") return show_input_cue(params);
  if (method == "show_match_marks") return show_match_marks(params);
  if (method == "show_corner_marker") return show_corner_marker(params);
  if (method == "show_search_area") return show_search_area(params);
  return unknown_method(method);
}

}  // namespace ostrel
