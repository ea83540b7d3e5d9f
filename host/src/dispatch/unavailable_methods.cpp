#include "dispatch/unavailable_methods.h"

#include <string>

#include "common/rect_params.h"

namespace ostrel {

HostReply select_region_method(const Json& params) {
  if (const Json* display = json_member(params, "display"); display != nullptr && display->is_object()) {
    auto rect = parse_rect_param(*display, "display");
    if (!rect) return rect.error();
  }
  return Error{
      ErrorKind::not_available,
      "select_region is Windows-only in this host version \xe2\x80\x94 use the OS selector "
      "(macOS: screencapture -i via run_process) or capture_desktop plus an in-extension area selection"};
}

HostReply clipboard_text_method(std::string_view method, const Json&) {
  return Error{ErrorKind::not_implemented, std::string(method) + " on this platform"};
}

HostReply clipboard_image_method(const Json&) {
  return Error{ErrorKind::unsupported, "clipboard image access is Windows-only for now"};
}

}  // namespace ostrel
