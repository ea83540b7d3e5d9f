/*
 * Builds the combined RemoteDesktop and ScreenCast session as four portal requests on one new
 * session-bus connection: CreateSession, SelectDevices, SelectSources, then Start. Each request
 * carries its own handle_token from session_tokens and its own timeout. The session handle
 * returned by CreateSession feeds the three later calls, so their order is fixed. Every response
 * with a nonzero code ends the creation with a declined error. Start's results update the consent
 * marker and the restore-token file and give the first cast stream. The connection then moves into
 * the returned PortalSession so that later calls can reuse it.
 */
#include "platform/wayland/portal_session.h"

#include <unistd.h>

#include "platform/wayland/portal_files.h"

namespace ostrel {
namespace {

// Values sent as uint32 for the "types", "persist_mode" and "cursor_mode" options; each is used
// only under the name it carries.
constexpr uint32_t kKeyboardAndPointer = 3;
constexpr uint32_t kPersistUntilRevoked = 2;
constexpr uint32_t kMonitorSources = 1;
constexpr uint32_t kCursorEmbedded = 2;

// Builds text such as "SelectDevices declined (code 1)".
Error declined(std::string_view method, uint32_t code) {
  return Error{ErrorKind::portal_input, std::string(method) + " declined (code " + std::to_string(code) + ")"};
}

// Only whether the method call went through matters here; its reply is dropped, and a failure is
// reported with the method name as prefix.
Status call_with(const BusProxy& proxy, std::string_view method, GVariant* body) {
  if (auto reply = proxy.call(method, body); !reply) {
    return Error::wrap(ErrorKind::portal_input, method, reply.error());
  }
  return {};
}

// The string_view is copied into a NUL-terminated string for GLib. The check runs before building
// a body with an "o" argument, which g_variant_new would not accept for an invalid path.
Status check_session_path(std::string_view session_handle) {
  const std::string path(session_handle);
  if (g_variant_is_object_path(path.c_str())) return {};
  return Error{ErrorKind::portal_input, "session path: '" + path + "' is not a valid D-Bus object path"};
}

// Each request starts from a map holding only its handle_token; the request-specific options are
// inserted afterwards.
OptionMap token_options(const std::string& token) {
  OptionMap options;
  insert_option(options, "handle_token", g_variant_new_string(token.c_str()));
  return options;
}

}  // namespace

// For pid 4242 this gives "osrrd4242a", "osrrds4242", "osrrd4242b", "osrrd4242c" and "osrrd4242d".
// Repeated creations in one process therefore reuse the same tokens.
SessionTokens session_tokens(pid_t pid) {
  const std::string id = std::to_string(pid);
  return {"osrrd" + id + "a", "osrrds" + id, "osrrd" + id + "b", "osrrd" + id + "c", "osrrd" + id + "d"};
}

// Wraps the connection the session was created on, so later calls use that bus instead of opening
// another.
BusConnection session_connection(const PortalSession& session) {
  return BusConnection(session.connection, static_cast<GDBusConnection*>(session.connection.get()));
}

Status create_session_call(const BusProxy& proxy, std::string_view method, const OptionMap& options) {
  // The body is a one-element tuple holding the options dictionary.
  return call_with(proxy, method, g_variant_new("(@a{sv})", option_map_value(options)));
}

Status select_call(const BusProxy& proxy, std::string_view method, std::string_view session_handle,
                   const OptionMap& options) {
  if (auto valid = check_session_path(session_handle); !valid) return valid;
  const std::string handle(session_handle);
  return call_with(proxy, method, g_variant_new("(o@a{sv})", handle.c_str(), option_map_value(options)));
}

Status start_call(const BusProxy& proxy, std::string_view method, std::string_view session_handle,
                  const OptionMap& options) {
  if (auto valid = check_session_path(session_handle); !valid) return valid;
  const std::string handle(session_handle);
  // The empty string fills Start's parent-window argument, between the session path and the
  // options.
  return call_with(proxy, method, g_variant_new("(os@a{sv})", handle.c_str(), "", option_map_value(options)));
}

// Returns nothing unless the value has exactly the type a(ua{sv}) and at least one element. Only
// element 0 is read. The node id is kept even when "size" is missing or is not a pair of int32, in
// which case the size stays 0 x 0. For example, a size of (1920, 1080) gives a width of 1920 and a
// height of 1080.
std::optional<CastStreamInfo> read_cast_stream_info(const Variant& streams) {
  if (!streams || !g_variant_is_of_type(streams.get(), G_VARIANT_TYPE("a(ua{sv})"))) return std::nullopt;
  if (g_variant_n_children(streams.get()) == 0) return std::nullopt;
  // g_variant_get_child_value, the "@a{sv}" out-parameter and g_variant_lookup_value each return a
  // reference, and each one is dropped with g_variant_unref before returning.
  GVariant* first = g_variant_get_child_value(streams.get(), 0);
  CastStreamInfo info;
  GVariant* properties = nullptr;
  g_variant_get(first, "(u@a{sv})", &info.node_id, &properties);
  if (GVariant* size = g_variant_lookup_value(properties, "size", nullptr)) {
    if (g_variant_is_of_type(size, G_VARIANT_TYPE_TUPLE) && g_variant_n_children(size) >= 2) {
      GVariant* w = g_variant_get_child_value(size, 0);
      GVariant* h = g_variant_get_child_value(size, 1);
      if (g_variant_is_of_type(w, G_VARIANT_TYPE_INT32) && g_variant_is_of_type(h, G_VARIANT_TYPE_INT32)) {
        info.width = g_variant_get_int32(w);
        info.height = g_variant_get_int32(h);
      }
      g_variant_unref(w);
      g_variant_unref(h);
    }
    g_variant_unref(size);
  }
  g_variant_unref(properties);
  g_variant_unref(first);
  return info;
}

Result<PortalSession> create_portal_session(bool interactive, const SessionTimeouts& timeouts,
                                            std::stop_token stop, const std::optional<PortalDeadline>& deadline) {
  auto connection = open_session_bus();
  if (!connection) return Error::wrap(ErrorKind::portal_input, "session bus", connection.error());
  // The tokens depend only on the pid, so they are the same on every creation in this process.
  const SessionTokens tokens = session_tokens(::getpid());

  OptionMap create_options = token_options(tokens.create_session);
  insert_option(create_options, "session_handle_token", g_variant_new_string(tokens.session.c_str()));
  auto created = portal_request(
      *connection, kRemoteDesktopInterface, "CreateSession",
      [&](const BusProxy& proxy, std::string_view method) { return create_session_call(proxy, method, create_options); },
      tokens.create_session, timeouts.create_session, stop, deadline);
  if (!created) return created.error();
  if (created->code != 0) return declined("CreateSession", created->code);
  // A handle that is missing or is not a string ends the creation before any device is selected.
  auto handle_value = results_get(created->results, "session_handle");
  auto handle = handle_value ? value_to_string(*handle_value) : std::nullopt;
  if (!handle) return Error{ErrorKind::portal_input, "no session_handle"};

  OptionMap device_options = token_options(tokens.select_devices);
  insert_option(device_options, "types", g_variant_new_uint32(kKeyboardAndPointer));
  insert_option(device_options, "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
  // A token saved after an earlier accepted Start is offered back; if none can be read, the option
  // is simply left out.
  if (auto token = read_restore_token(restore_token_path())) {
    insert_option(device_options, "restore_token", g_variant_new_string(token->c_str()));
  }
  auto devices = portal_request(
      *connection, kRemoteDesktopInterface, "SelectDevices",
      [&](const BusProxy& proxy, std::string_view method) { return select_call(proxy, method, *handle, device_options); },
      tokens.select_devices, timeouts.select_devices, stop, deadline);
  if (!devices) return devices.error();
  if (devices->code != 0) return declined("SelectDevices", devices->code);

  OptionMap source_options = token_options(tokens.select_sources);
  insert_option(source_options, "types", g_variant_new_uint32(kMonitorSources));
  // Only one monitor is asked for, which matches read_cast_stream_info reading only the first
  // stream.
  insert_option(source_options, "multiple", g_variant_new_boolean(FALSE));
  insert_option(source_options, "cursor_mode", g_variant_new_uint32(kCursorEmbedded));
  auto sources = portal_request(
      *connection, kScreenCastInterface, "SelectSources",
      [&](const BusProxy& proxy, std::string_view method) { return select_call(proxy, method, *handle, source_options); },
      tokens.select_sources, timeouts.select_sources, stop, deadline);
  if (!sources) return sources.error();
  if (sources->code != 0) return declined("SelectSources", sources->code);

  const OptionMap start_options = token_options(tokens.start);
  auto started = portal_request(
      *connection, kRemoteDesktopInterface, "Start",
      [&](const BusProxy& proxy, std::string_view method) { return start_call(proxy, method, *handle, start_options); },
      tokens.start, interactive ? timeouts.start_interactive : timeouts.start_silent, stop, deadline);
  if (!started) return started.error();
  if (started->code != 0) {
    ::unlink(consent_marker_path().c_str());
    Error refusal = declined("Start", started->code);
    if (interactive) {
      refusal.message += " — the user dismissed the consent dialog";
      return refusal;
    }
    // Kept as a refusal, whose words already say where consent is given.
    const Error want_of_consent = Error::refused(refusal.message + " — consent needed");
    refusal.message += " — consent needed — use Settings > Desktop Automation > Request access";
    return std::move(refusal).because(want_of_consent);
  }

  (void)write_consent_marker(consent_marker_path());
  if (auto token_value = results_get(started->results, "restore_token")) {
    if (auto token = value_to_string(*token_value)) (void)write_restore_token(restore_token_path(), *token);
  }
  auto streams = results_get(started->results, "streams");
  auto stream = streams ? read_cast_stream_info(*streams) : std::nullopt;
  if (!stream) return Error{ErrorKind::portal_input, "Start response carries no streams"};

  PortalSession session;
  session.handle = std::move(*handle);
  // Moving the connection into the session keeps it open for open_pipewire_remote and the notify
  // calls that follow.
  session.connection = std::move(*connection);
  session.stream_width = stream->width;
  session.stream_height = stream->height;
  session.stream_node_id = stream->node_id;
  return session;
}

}  // namespace ostrel
