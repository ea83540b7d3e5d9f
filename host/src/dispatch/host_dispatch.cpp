#include "dispatch/host_dispatch.h"

#include <array>
#include <new>
#include <string>

#include "capture/cv.h"
#include "dispatch/overlay_methods.h"
#include "datafiles/settings_path_methods.h"
#include "dispatch/unavailable_methods.h"
#include "process/launch_app.h"
#include "process/port_probe.h"
#include "files/tfile.h"
#include "input/tclick.h"
#include "ocr/ocr.h"
#include "visual_compat/visual_compat.h"
#include "watch/reflex.h"

namespace ostrel {
namespace {

enum class Route {
  Tclick,
  Cv,
  Reflex,
  Ocr,
  Tfile,
  ClipboardText,
  ClipboardImage,
  ProbePort,
  SettingsPaths,
  SetHomeDir,
  LaunchApp,
  SelectRegion,
  VisualGet,
  VisualCapture,
  VisualSave,
  Version,
  Overlay,
};

struct MethodRoute {
  std::string_view name;
  Route route;
};

constexpr std::array kMethods = {
    MethodRoute{"send_text", Route::Tclick},
    MethodRoute{"send_mouse_event", Route::Tclick},
    MethodRoute{"send_mouse_wheel_event", Route::Tclick},
    MethodRoute{"get_mouse_position", Route::Tclick},
    MethodRoute{"get_screen_backing_scale_factor", Route::Tclick},
    MethodRoute{"get_foreground_window", Route::Tclick},
    MethodRoute{"read_pixels", Route::Tclick},
    MethodRoute{"find_rectangle", Route::Tclick},
    MethodRoute{"get_permission_status", Route::Tclick},
    MethodRoute{"open_permission_pane", Route::Tclick},
    MethodRoute{"request_permission", Route::Tclick},
    MethodRoute{"focus_browser", Route::Tclick},
    MethodRoute{"set_browser_window_rect", Route::Tclick},
    MethodRoute{"get_running_browsers", Route::Tclick},
    MethodRoute{"get_active_browser_outer_rect", Route::Tclick},
    MethodRoute{"get_active_browser_window_rect", Route::Tclick},
    MethodRoute{"find_color_regions", Route::Tclick},
    MethodRoute{"wait_for_color_regions", Route::Tclick},
    MethodRoute{"search_image", Route::Cv},
    MethodRoute{"search_desktop", Route::Cv},
    MethodRoute{"wait_for_image", Route::Cv},
    MethodRoute{"capture_desktop", Route::Cv},
    MethodRoute{"get_image_info", Route::Cv},
    MethodRoute{"get_desktop_dpi", Route::Cv},
    MethodRoute{"search_relative", Route::Cv},
    MethodRoute{"get_last_capture", Route::Cv},
    MethodRoute{"get_display_list", Route::Cv},
    MethodRoute{"reflex_run", Route::Reflex},
    MethodRoute{"wait_for_still", Route::Reflex},
    MethodRoute{"ocr_language_list", Route::Ocr},
    MethodRoute{"ocr_install_models", Route::Ocr},
    MethodRoute{"ocr_image", Route::Ocr},
    MethodRoute{"wait_for_text", Route::Ocr},
    MethodRoute{"get_visual_compatibility", Route::VisualGet},
    MethodRoute{"capture_visual_compatibility", Route::VisualCapture},
    MethodRoute{"save_visual_compatibility", Route::VisualSave},
    MethodRoute{"get_version", Route::Version},
    MethodRoute{"show_banner", Route::Overlay},
    MethodRoute{"show_display_border", Route::Overlay},
    MethodRoute{"show_input_cue", Route::Overlay},
    MethodRoute{"show_match_marks", Route::Overlay},
    MethodRoute{"show_corner_marker", Route::Overlay},
    MethodRoute{"show_search_area", Route::Overlay},
    MethodRoute{"hide_banner", Route::Overlay},
    MethodRoute{"hide_display_border", Route::Overlay},
    MethodRoute{"hide_corner_marker", Route::Overlay},
    MethodRoute{"set_home_dir", Route::SetHomeDir},
    MethodRoute{"get_settings_paths", Route::SettingsPaths},
    MethodRoute{"probe_port", Route::ProbePort},
    MethodRoute{"launch_app", Route::LaunchApp},
    MethodRoute{"select_region", Route::SelectRegion},
    MethodRoute{"read_clipboard_text", Route::ClipboardText},
    MethodRoute{"write_clipboard_text", Route::ClipboardText},
    MethodRoute{"read_clipboard_image", Route::ClipboardImage},
    MethodRoute{"get_clipboard_sequence", Route::ClipboardImage},
    MethodRoute{"run_process", Route::Tfile},
    MethodRoute{"get_files", Route::Tfile},
    MethodRoute{"get_directories", Route::Tfile},
    MethodRoute{"get_file_system_entries", Route::Tfile},
    MethodRoute{"get_file_system_entry_info", Route::Tfile},
    MethodRoute{"directory_exists", Route::Tfile},
    MethodRoute{"file_exists", Route::Tfile},
    MethodRoute{"create_directory", Route::Tfile},
    MethodRoute{"remove_directory", Route::Tfile},
    MethodRoute{"delete_file", Route::Tfile},
    MethodRoute{"copy_file", Route::Tfile},
    MethodRoute{"move_file", Route::Tfile},
    MethodRoute{"read_all_text", Route::Tfile},
    MethodRoute{"read_all_bytes", Route::Tfile},
    MethodRoute{"write_all_text", Route::Tfile},
    MethodRoute{"append_all_text", Route::Tfile},
    MethodRoute{"write_all_bytes", Route::Tfile},
    MethodRoute{"append_all_bytes", Route::Tfile},
    MethodRoute{"read_file_range", Route::Tfile},
    MethodRoute{"get_max_file_range", Route::Tfile},
    MethodRoute{"get_file_size", Route::Tfile},
    MethodRoute{"get_special_folder_path", Route::Tfile},
};

constexpr auto kMethodNames = [] {
  std::array<std::string_view, kMethods.size()> names{};
  for (size_t i = 0; i < kMethods.size(); ++i) names[i] = kMethods[i].name;
  return names;
}();

const MethodRoute* find_route(std::string_view method) {
  for (const auto& m : kMethods) {
    if (m.name == method) return &m;
  }
  return nullptr;
}

HostReply route_method(std::string_view method, const Json& params) {
  const MethodRoute* route = find_route(method);
  if (route == nullptr) return unknown_method(method);
  switch (route->route) {
    case Route::Tclick: return tclick_dispatch(method, params);
    case Route::Cv: return cv_dispatch(method, params);
    case Route::Reflex: return reflex_dispatch(method, params);
    case Route::Ocr: return ocr_dispatch(method, params);
    case Route::Tfile: return tfile_dispatch(method, params);
    case Route::ClipboardText: return clipboard_text_method(method, params);
    case Route::ClipboardImage: return clipboard_image_method(params);
    case Route::ProbePort: return probe_port_method(params);
    case Route::SettingsPaths: return get_settings_paths_method(params);
    case Route::SetHomeDir: return set_home_dir_method(params);
    case Route::LaunchApp: return launch_app_method(params);
    case Route::SelectRegion: return select_region_method(params);
    case Route::VisualGet: return get_visual_compatibility_reply();
    case Route::VisualCapture: return capture_visual_compatibility_reply(params);
    case Route::VisualSave: return save_visual_compatibility_reply(params);
    case Route::Version: return Json(std::string(kHostVersion));
    case Route::Overlay: return overlay_method(method, params);
  }
  return unknown_method(method);
}

}  // namespace

std::span<const std::string_view> host_method_names() { return kMethodNames; }

HostReply unknown_method(std::string_view method) { return Error{"Unknown method: " + std::string(method)}; }

HostReply run_guarded(std::string_view method, const Json& params,
                      HostReply (*handler)(std::string_view, const Json&)) {
  try {
    return handler(method, params);
  } catch (const std::bad_alloc&) {
    // What the method held is freed by now, so this small reply can be made.
    return Error{"out_of_memory: not enough memory for " + std::string(method)};
  }
}

HostReply host_dispatch(std::string_view method, const Json& params) {
  return run_guarded(method, params, route_method);
}

}  // namespace ostrel
