/*
 * Fixed replies for methods this platform lacks: select_region only checks an optional display
 * rectangle before answering not_available, the clipboard text methods wrap helpers that always
 * fail with not_implemented, and the image method answers unsupported.
 */
#include "dispatch/unavailable_methods.h"

#include <string>

#include "common/rect_params.h"

namespace ostrel {

HostReply select_region_method(const Json& params) {
  if (const Json* display = json_member(params, "display"); display != nullptr && display->is_object()) {
    auto rect = parse_rect_param(*display, "display");
    // A malformed display is reported instead of the unavailability.
    if (!rect) return rect.error();
  }
  return Error{
      ErrorKind::not_available,
      "select_region is Windows-only in this host version \xe2\x80\x94 use the OS selector "
      "(macOS: screencapture -i via run_process) or capture_desktop plus an in-extension area selection"};
}

Result<std::string> read_clipboard_text() { return Error::not_implemented("read_clipboard_text on this platform"); }

Status write_clipboard_text(std::string_view) { return Error::not_implemented("write_clipboard_text on this platform"); }

HostReply read_clipboard_text_method(const Json&) {
  auto text = read_clipboard_text();
  if (!text) return text.error();
  return Json(std::move(*text));
}

HostReply write_clipboard_text_method(const Json& params) {
  // write_clipboard_text ignores the text it is given, so this always answers its not_implemented
  // error.
  if (auto written = write_clipboard_text(json_string_or(params, "text")); !written) return written.error();
  return Json(true);
}

HostReply clipboard_image_method(const Json&) {
  return Error{ErrorKind::unsupported, "clipboard image access is Windows-only for now"};
}

}  // namespace ostrel
