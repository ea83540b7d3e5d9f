#include "platform/x11/randr.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <xcb/randr.h>

#include "common/text.h"

namespace ostrel {
namespace {

std::string_view trim_blank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The part of a monitor's rectangle that lies on a screen of that size: the
// server reads no pixels beyond the root window (an image request reaching
// past it fails with BadMatch), and a monitor may reach past it.
MonitorRecord clip_to_screen(int16_t x, int16_t y, uint16_t width, uint16_t height, uint16_t screen_width,
                             uint16_t screen_height) {
  const int32_t left = std::clamp<int32_t>(x, 0, screen_width);
  const int32_t top = std::clamp<int32_t>(y, 0, screen_height);
  const int32_t right = std::clamp<int32_t>(int32_t{x} + width, left, screen_width);
  const int32_t bottom = std::clamp<int32_t>(int32_t{y} + height, top, screen_height);
  MonitorRecord m;
  m.x = static_cast<int16_t>(left);
  m.y = static_cast<int16_t>(top);
  m.width = static_cast<uint16_t>(right - left);
  m.height = static_cast<uint16_t>(bottom - top);
  return m;
}

}  // namespace

Status x11_require_randr(xcb_connection_t* conn) {
  const xcb_query_extension_reply_t* ext = x11_extension_data(conn, X11Extension::RandR);
  if (ext == nullptr || !ext->present) return Error::general("the X server has no RandR extension");
  xcb_generic_error_t* raw = nullptr;
  XcbPtr<xcb_randr_query_version_reply_t> version(
      xcb_randr_query_version_reply(conn, xcb_randr_query_version(conn, 1, 5), &raw));
  XcbPtr<xcb_generic_error_t> error(raw);
  if (!version) {
    if (error) return Error::general(xcb_error_text(*error));
    return Error::general(xcb_connection_error_text(xcb_connection_has_error(conn)));
  }
  if (version->major_version < 1 || (version->major_version == 1 && version->minor_version < 5)) {
    return Error::general("the X server's RandR is older than 1.5 (no monitor list)");
  }
  return {};
}

Result<std::vector<MonitorRecord>> x11_query_monitors(xcb_connection_t* conn, xcb_window_t root,
                                                      MonitorExtent extent) {
  // Both asked at once: the root's size as it is now (a resize changes it
  // after the connection's setup told it) costs no extra round trip.
  const auto monitors_asked = xcb_randr_get_monitors(conn, root, 1);
  const auto root_asked = xcb_get_geometry(conn, root);
  xcb_generic_error_t* raw = nullptr;
  XcbPtr<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(conn, monitors_asked, &raw));
  XcbPtr<xcb_generic_error_t> error(raw);
  if (!reply) {
    xcb_discard_reply(conn, root_asked.sequence);
    if (error) return Error::general(xcb_error_text(*error));
    return Error::general(xcb_connection_error_text(xcb_connection_has_error(conn)));
  }
  XcbPtr<xcb_get_geometry_reply_t> root_geometry(xcb_get_geometry_reply(conn, root_asked, &raw));
  error.reset(raw);
  if (!root_geometry) {
    if (error) return Error::general(xcb_error_text(*error));
    return Error::general(xcb_connection_error_text(xcb_connection_has_error(conn)));
  }
  std::vector<MonitorRecord> monitors;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t* info = it.data;
    MonitorRecord m = extent == MonitorExtent::whole
                          ? MonitorRecord{info->x, info->y, info->width, info->height, false, {}}
                          : clip_to_screen(info->x, info->y, info->width, info->height, root_geometry->width,
                                           root_geometry->height);
    m.primary = info->primary != 0;
    const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(info);
    int count = xcb_randr_monitor_info_outputs_length(info);
    m.outputs.assign(outputs, outputs + count);
    monitors.push_back(std::move(m));
  }
  return monitors;
}

Result<std::vector<MonitorRecord>> x11_list_monitors(const X11Connection& conn, MonitorExtent extent) {
  if (auto ok = x11_require_randr(conn.get()); !ok) return ok.error();
  return x11_query_monitors(conn.get(), conn.root(), extent);
}

Result<std::vector<MonitorRecord>> x11_list_monitors() {
  auto conn = X11Connection::open();
  if (!conn) return conn.error();
  return x11_list_monitors(*conn);
}

const MonitorRecord* find_monitor_of_output(const std::vector<MonitorRecord>& monitors, uint32_t output_id) {
  for (const auto& m : monitors) {
    for (uint32_t o : m.outputs) {
      if (o == output_id) return &m;
    }
  }
  return nullptr;
}

std::optional<double> xft_dpi_from_resources(std::string_view resources) {
  while (!resources.empty()) {
    size_t end = resources.find('\n');
    std::string_view line = resources.substr(0, end);
    resources = end == std::string_view::npos ? std::string_view{} : resources.substr(end + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (trim_blank(line.substr(0, colon)) != "Xft.dpi") continue;
    std::string value(trim_blank(line.substr(colon + 1)));
    if (value.empty()) return std::nullopt;
    char* stop = nullptr;
    errno = 0;
    double dpi = std::strtod(value.c_str(), &stop);
    if (errno != 0 || stop == value.c_str() || *stop != '\0') return std::nullopt;
    return dpi;
  }
  return std::nullopt;
}

Result<float> x11_scale_factor(const X11Connection& conn) {
  xcb_connection_t* c = conn.get();
  xcb_generic_error_t* raw = nullptr;
  XcbPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      c, xcb_get_property(c, 0, conn.root(), XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 0, 1u << 22), &raw));
  XcbPtr<xcb_generic_error_t> error(raw);
  if (!reply) {
    if (error) return Error::general(xcb_error_text(*error));
    return Error::general(xcb_connection_error_text(xcb_connection_has_error(c)));
  }
  if (reply->format != 8) return Error::general("the X resource database is empty");
  std::string_view text(static_cast<const char*>(xcb_get_property_value(reply.get())),
                        static_cast<size_t>(xcb_get_property_value_length(reply.get())));
  auto dpi = xft_dpi_from_resources(text);
  if (!dpi) return Error::general("the X resource database has no Xft.dpi entry");
  if (!std::isfinite(*dpi) || *dpi <= 0) return Error::general("the Xft.dpi entry is not a positive number");
  return static_cast<float>(*dpi / 96.0);
}

Result<float> x11_scale_factor() {
  auto conn = X11Connection::open();
  if (!conn) return conn.error();
  return x11_scale_factor(*conn);
}

std::string x11_output_name(xcb_connection_t* conn, uint32_t id) {
  XcbPtr<xcb_randr_get_output_info_reply_t> reply(
      xcb_randr_get_output_info_reply(conn, xcb_randr_get_output_info(conn, id, 0), nullptr));
  if (!reply) return "";
  std::string name(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(reply.get())),
                   static_cast<size_t>(xcb_randr_get_output_info_name_length(reply.get())));
  return is_valid_utf8(name) ? name : "";
}

}  // namespace ostrel
