#pragma once
// Overlay methods: this host draws no overlays. The show functions check
// their requests and answer that nothing was shown; the hides succeed. Each
// request knows its method's name, which the method table and the callers'
// log lines use; the *_method wrappers read a request from its parameters
// and write the answer as the wire has it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/host_reply.h"
#include "common/result.h"
#include "image/rect.h"

namespace ostrel {

// What a show function answers: whether the overlay was drawn, and why not
// where the method says.
struct OverlayShown {
  bool shown = false;
  std::optional<std::string> reason{};
};

// Coordinates are screen points. A side of a rectangle that is not a finite
// number counts as missing, as a null does on the wire. Every request may
// ask to be kept visible in screen captures.

// show_search_area: the area a search looks at.
struct OverlaySearchArea {
  static constexpr std::string_view kMethod = "show_search_area";
  RectF64 area{};
  uint64_t duration_ms = 0;
  bool capture_visible = false;
};

// One rectangle of show_match_marks, with how heavily it is drawn.
struct OverlayMark {
  RectF64 rect{};
  uint32_t thickness = 0;
  uint32_t alpha = 0;
};

// show_match_marks: the first 16 marks are checked.
struct OverlayMatchMarks {
  static constexpr std::string_view kMethod = "show_match_marks";
  std::vector<OverlayMark> marks{};
  std::string color{};  // "#RRGGBB"
  uint64_t duration_ms = 0;
  bool capture_visible = false;
};

// show_input_cue: where an input went. A coordinate that is none is missing.
struct OverlayInputCue {
  static constexpr std::string_view kMethod = "show_input_cue";
  std::optional<double> x{};
  std::optional<double> y{};
  std::optional<std::string> kind{};  // "click", "move", "down", "up" or "type"
  std::string color{};
  bool capture_visible = false;
};

// show_display_border: a labelled border around the display, or around
// `border` when given.
struct OverlayDisplayBorder {
  static constexpr std::string_view kMethod = "show_display_border";
  std::string label{};
  std::optional<RectI32> border{};
  bool capture_visible = false;
};

// show_corner_marker: "top-left", "top-right", "bottom-left" or
// "bottom-right".
struct OverlayCornerMarker {
  static constexpr std::string_view kMethod = "show_corner_marker";
  std::string corner = "top-left";
  bool capture_visible = false;
};

// show_banner: a line of text.
struct OverlayBanner {
  static constexpr std::string_view kMethod = "show_banner";
  std::string text{};
  bool capture_visible = false;
};

// hide_banner, hide_display_border and hide_corner_marker.
enum class OverlayPart : uint8_t { banner, display_border, corner_marker };
struct OverlayHide {
  OverlayPart part = OverlayPart::banner;
  bool capture_visible = false;

  static constexpr std::string_view method_name(OverlayPart part) {
    switch (part) {
      case OverlayPart::banner: return "hide_banner";
      case OverlayPart::display_border: return "hide_display_border";
      case OverlayPart::corner_marker: return "hide_corner_marker";
    }
    return {};
  }
};

// Errors are bad_params with the texts of the methods: "missing numeric
// 'area.x'", "area.width/height must be positive", "'marks' is empty",
// "missing numeric 'marks[].x'", "missing numeric 'x'", "unknown cue kind
// '{kind}' (click | move | down | up)", "corner '{corner}'
// (top-left|top-right|bottom-left|bottom-right)".
Result<OverlayShown> show_search_area(const OverlaySearchArea& request);
Result<OverlayShown> show_match_marks(const OverlayMatchMarks& request);
Result<OverlayShown> show_input_cue(const OverlayInputCue& request);
Result<OverlayShown> show_display_border(const OverlayDisplayBorder& request);
Result<OverlayShown> show_corner_marker(const OverlayCornerMarker& request);
Result<OverlayShown> show_banner(const OverlayBanner& request);
Status hide_overlay(const OverlayHide& request);

HostReply show_search_area_method(const Json& params);
HostReply show_match_marks_method(const Json& params);
HostReply show_input_cue_method(const Json& params);
HostReply show_display_border_method(const Json& params);
HostReply show_corner_marker_method(const Json& params);
HostReply show_banner_method(const Json& params);
HostReply hide_banner_method(const Json& params);
HostReply hide_display_border_method(const Json& params);
HostReply hide_corner_marker_method(const Json& params);

}  // namespace ostrel
