#include "dispatch/overlay_methods.h"

#include <array>
#include <string>

#include "common/rect_params.h"

namespace ostrel {
namespace {

Json not_shown() { return Json{{"reason", "unsupported-os"}, {"shown", false}}; }

}  // namespace

HostReply show_display_border_method(const Json& params) {
  if (json_member(params, "x") || json_member(params, "width")) {
    auto rect = parse_rect_param(params, "border");
    if (!rect) return rect.error();
  }
  return not_shown();
}

HostReply show_input_cue_method(const Json& params) {
  for (const char* key : {"x", "y"}) {
    const Json* v = json_member(params, key);
    if (!v || !v->is_number()) return Error::bad_params(std::string("missing numeric '") + key + "'");
  }
  const Json* kind = json_member(params, "kind");
  if (kind && kind->is_string()) {
    static constexpr std::array<std::string_view, 5> kKinds = {"click", "move", "down", "up", "type"};
    const auto& k = kind->get_ref<const std::string&>();
    bool known = false;
    for (auto name : kKinds) known = known || name == k;
    if (!known) return Error::bad_params("unknown cue kind '" + k + "' (click | move | down | up)");
  }
  return not_shown();
}

HostReply show_match_marks_method(const Json& params) {
  const Json* marks = json_member(params, "marks");
  if (!marks || !marks->is_array()) return Error::bad_params("missing 'marks' array");
  if (marks->empty()) return Error::bad_params("'marks' is empty");
  size_t checked = 0;
  for (const auto& mark : *marks) {
    if (checked++ == 16) break;
    auto rect = parse_rect_param(mark, "marks[]");
    if (!rect) return rect.error();
  }
  return not_shown();
}

HostReply show_corner_marker_method(const Json& params) {
  std::string corner = "top-left";
  if (const Json* c = json_member(params, "corner"); c && c->is_string()) corner = c->get<std::string>();
  if (corner != "top-left" && corner != "top-right" && corner != "bottom-left" && corner != "bottom-right") {
    return Error::bad_params("corner '" + corner + "' (top-left|top-right|bottom-left|bottom-right)");
  }
  return not_shown();
}

HostReply show_search_area_method(const Json& params) {
  auto rect = parse_rect_param(params, "area");
  if (!rect) return rect.error();
  return not_shown();
}

HostReply hide_overlay_method(const Json&) { return Json(true); }

HostReply show_banner_method(const Json&) { return Json{{"shown", false}}; }

}  // namespace ostrel
