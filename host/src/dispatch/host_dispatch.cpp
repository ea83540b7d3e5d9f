#include "dispatch/host_dispatch.h"

#include <array>
#include <new>
#include <string>

#include "backend/displays.h"
#include "backend/permission_methods.h"
#include "capture/color_methods.h"
#include "capture/capture_files.h"
#include "capture/image_methods.h"
#include "datafiles/settings_path_methods.h"
#include "dispatch/overlay_methods.h"
#include "dispatch/unavailable_methods.h"
#include "files/file_methods.h"
#include "input/browser_methods.h"
#include "input/mouse_methods.h"
#include "input/typing_methods.h"
#include "ocr/ocr_image.h"
#include "ocr/ocr_models.h"
#include "ocr/text_wait.h"
#include "process/launch_app.h"
#include "process/port_probe.h"
#include "process/run_process.h"
#include "visual_compat/visual_compat.h"
#include "watch/still_wait.h"
#include "watch/watch_rules.h"

namespace ostrel {
namespace {

using MethodHandler = HostReply (*)(std::string_view method, const Json& params, std::stop_token stop);

// Most handlers need only the parameters.
template <HostReply (*Handler)(const Json&)>
HostReply with_params(std::string_view, const Json& params, std::stop_token) {
  return Handler(params);
}

// The methods that wait end early once the stop is requested.
template <HostReply (*Handler)(const Json&, std::stop_token)>
HostReply with_stop(std::string_view, const Json& params, std::stop_token stop) {
  return Handler(params, std::move(stop));
}

template <HostReply (*Handler)(std::string_view, const Json&)>
HostReply with_name(std::string_view method, const Json& params, std::stop_token) {
  return Handler(method, params);
}

struct HostMethod {
  std::string_view name;
  MethodHandler handler;
  // The answer to an allocation failure inside the handler, for methods that
  // answer every failure in a shape of their own; nullptr: the dispatcher's
  // "out_of_memory: ..." text.
  HostReply (*out_of_memory)() = nullptr;
  // A wait that a stop ends early: on the screen, on the desktop portal (a
  // capture, input or a permission probe may wait for it), or on a child
  // process; or a copy, which the stop cuts short.
  bool takes_stop = false;
  // Cuts the method's result to a number of bytes of JSON text (see
  // cut_result_to_fit); nullptr: its answer has nothing that may be cut.
  bool (*cut_to_fit)(Json& result, size_t max_bytes) = nullptr;
};

HostReply get_version_method(const Json&) { return Json(std::string(kHostVersion)); }

HostReply get_display_list_method(const Json&) { return get_display_list(); }

template <HostReply (*Handler)(const Json&)>
constexpr HostMethod method(std::string_view name, HostReply (*out_of_memory)() = nullptr) {
  return HostMethod{name, with_params<Handler>, out_of_memory};
}

template <HostReply (*Handler)(const Json&, std::stop_token)>
constexpr HostMethod stoppable(std::string_view name, bool (*cut_to_fit)(Json&, size_t) = nullptr,
                               HostReply (*out_of_memory)() = nullptr) {
  return HostMethod{name, with_stop<Handler>, out_of_memory, true, cut_to_fit};
}

// Every method of the host, by its name on the wire.
constexpr std::array kMethods = {
    stoppable<send_text_method>("send_text"),
    stoppable<send_mouse_event_method>("send_mouse_event"),
    stoppable<send_mouse_wheel_event_method>("send_mouse_wheel_event"),
    method<get_mouse_position_method>("get_mouse_position"),
    method<get_screen_backing_scale_factor_method>("get_screen_backing_scale_factor"),
    method<get_foreground_window_method>("get_foreground_window"),
    stoppable<read_pixels_method>("read_pixels"),
    stoppable<find_rectangle_method>("find_rectangle"),
    stoppable<get_permission_status_method>("get_permission_status"),
    method<open_permission_pane_method>("open_permission_pane"),
    stoppable<request_permission_method>("request_permission"),
    method<focus_browser_method>("focus_browser"),
    method<set_browser_window_rect_method>("set_browser_window_rect"),
    method<get_running_browsers_method>("get_running_browsers"),
    method<get_active_browser_outer_rect_method>("get_active_browser_outer_rect"),
    method<get_active_browser_window_rect_method>("get_active_browser_window_rect"),
    stoppable<find_color_regions_method>("find_color_regions"),
    stoppable<wait_for_color_regions_method>("wait_for_color_regions"),
    method<search_image_method>("search_image"),
    stoppable<search_desktop_method>("search_desktop"),
    stoppable<wait_for_image_method>("wait_for_image"),
    stoppable<capture_desktop_method>("capture_desktop"),
    method<get_image_info_method>("get_image_info"),
    method<get_desktop_dpi_method>("get_desktop_dpi"),
    stoppable<search_relative_method>("search_relative"),
    method<get_last_capture_method>("get_last_capture"),
    method<get_display_list_method>("get_display_list"),
    stoppable<watch_rules_method>("reflex_run"),
    stoppable<wait_for_still_method>("wait_for_still"),
    method<ocr_language_list_method>("ocr_language_list"),
    method<ocr_install_models>("ocr_install_models"),
    method<run_ocr_image>("ocr_image"),
    stoppable<run_wait_for_text>("wait_for_text"),
    method<get_visual_compatibility_method>("get_visual_compatibility"),
    stoppable<capture_visual_compatibility_method>("capture_visual_compatibility"),
    method<save_visual_compatibility_method>("save_visual_compatibility"),
    method<get_version_method>("get_version"),
    // The overlay requests name their own methods, for their callers' logs.
    method<show_banner_method>(OverlayBanner::kMethod),
    method<show_display_border_method>(OverlayDisplayBorder::kMethod),
    method<show_input_cue_method>(OverlayInputCue::kMethod),
    method<show_match_marks_method>(OverlayMatchMarks::kMethod),
    method<show_corner_marker_method>(OverlayCornerMarker::kMethod),
    method<show_search_area_method>(OverlaySearchArea::kMethod),
    method<hide_banner_method>(OverlayHide::method_name(OverlayPart::banner)),
    method<hide_display_border_method>(OverlayHide::method_name(OverlayPart::display_border)),
    method<hide_corner_marker_method>(OverlayHide::method_name(OverlayPart::corner_marker)),
    method<set_home_dir_method>("set_home_dir"),
    method<get_settings_paths_method>("get_settings_paths"),
    method<probe_port_method>("probe_port"),
    method<launch_app_method>("launch_app"),
    method<select_region_method>("select_region"),
    method<read_clipboard_text_method>("read_clipboard_text"),
    method<write_clipboard_text_method>("write_clipboard_text"),
    method<clipboard_image_method>("read_clipboard_image"),
    method<clipboard_image_method>("get_clipboard_sequence"),
    stoppable<run_process_method>("run_process", cut_process_answer_to_fit),
    method<get_files_method>("get_files", failed_listing_reply),
    method<get_directories_method>("get_directories", failed_listing_reply),
    method<get_file_system_entries_method>("get_file_system_entries", failed_listing_reply),
    method<get_file_system_entry_info_method>("get_file_system_entry_info", out_of_memory_text_reply),
    method<directory_exists_method>("directory_exists", false_reply),
    method<file_exists_method>("file_exists", false_reply),
    method<create_directory_method>("create_directory", false_reply),
    method<remove_directory_method>("remove_directory", false_reply),
    method<delete_file_method>("delete_file", false_reply),
    stoppable<copy_file_method>("copy_file", nullptr, false_reply),
    stoppable<move_file_method>("move_file", nullptr, false_reply),
    method<read_all_text_method>("read_all_text", failed_whole_read_reply),
    method<read_all_bytes_method>("read_all_bytes", failed_whole_read_reply),
    method<write_all_text_method>("write_all_text", false_reply),
    method<append_all_text_method>("append_all_text", false_reply),
    method<write_all_bytes_method>("write_all_bytes", false_reply),
    method<append_all_bytes_method>("append_all_bytes", false_reply),
    method<read_file_range_method>("read_file_range", out_of_memory_text_reply),
    method<get_max_file_range_method>("get_max_file_range", out_of_memory_text_reply),
    method<get_file_size_method>("get_file_size", out_of_memory_text_reply),
    method<get_special_folder_path_method>("get_special_folder_path", out_of_memory_text_reply),
};

constexpr auto kMethodNames = [] {
  std::array<std::string_view, kMethods.size()> names{};
  for (size_t i = 0; i < kMethods.size(); ++i) names[i] = kMethods[i].name;
  return names;
}();

const HostMethod* find_method(std::string_view name) {
  for (const auto& m : kMethods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

HostReply unknown_method(std::string_view method) { return Error::not_found("Unknown method: " + std::string(method)); }

HostReply call_method(std::string_view method, const Json& params, std::stop_token stop) {
  const HostMethod* entry = find_method(method);
  if (entry == nullptr) return unknown_method(method);
  try {
    return entry->handler(method, params, std::move(stop));
  } catch (const std::bad_alloc&) {
    if (entry->out_of_memory == nullptr) throw;
    return entry->out_of_memory();
  }
}

}  // namespace

std::span<const std::string_view> host_method_names() { return kMethodNames; }

bool method_takes_stop(std::string_view method) {
  const HostMethod* entry = find_method(method);
  return entry != nullptr && entry->takes_stop;
}

bool cut_result_to_fit(std::string_view method, Json& result, size_t max_bytes) {
  const HostMethod* entry = find_method(method);
  return entry != nullptr && entry->cut_to_fit != nullptr && entry->cut_to_fit(result, max_bytes);
}

HostReply run_guarded(std::string_view method, const Json& params,
                      const std::function<HostReply(std::string_view, const Json&)>& handler) {
  try {
    return handler(method, params);
  } catch (const std::bad_alloc&) {
    // What the method held is freed by now, so this small reply can be made.
    return Error{ErrorKind::out_of_memory, "not enough memory for " + std::string(method)};
  }
}

HostReply host_dispatch(std::string_view method, const Json& params) { return host_dispatch_stoppable(method, params, {}); }

HostReply host_dispatch_stoppable(std::string_view method, const Json& params, std::stop_token stop) {
  return run_guarded(method, params, [&stop](std::string_view name, const Json& p) {
    return call_method(name, p, std::move(stop));
  });
}

}  // namespace ostrel
