#include "platform/wayland/portal_input.h"

#include <string>

#include "platform/wayland/portal_request.h"
#include "platform/wayland/portal_session.h"

namespace ostrel {
namespace {

Error input_error(std::string_view step, const std::string& error) {
  return Error{ErrorKind::portal_input, std::string(step) + ": " + error};
}
Error input_error(std::string_view step, const Error& error) { return Error::wrap(ErrorKind::portal_input, step, error); }

// Sends `method` with the body (handle, {}, arguments...). `arguments` is a
// floating tuple of what follows the options; it is consumed.
Status notify(const PortalSession& session, std::string_view method, GVariant* arguments) {
  Variant args = Variant::take(arguments);
  auto proxy = build_portal_proxy(session_connection(session), kPortalDesktopPath, kRemoteDesktopInterface);
  if (!proxy) return input_error("proxy", proxy.error());
  // A cached session's handle was checked at creation; g_variant_new would
  // abort on anything else.
  if (!g_variant_is_object_path(session.handle.c_str())) {
    return input_error(method, "'" + session.handle + "' is not a valid D-Bus object path");
  }
  GVariantBuilder body;
  g_variant_builder_init(&body, G_VARIANT_TYPE_TUPLE);
  g_variant_builder_add(&body, "o", session.handle.c_str());
  g_variant_builder_add_value(&body, option_map_value({}));
  const gsize n = g_variant_n_children(args.get());
  for (gsize i = 0; i < n; ++i) {
    GVariant* child = g_variant_get_child_value(args.get(), i);
    g_variant_builder_add_value(&body, child);
    g_variant_unref(child);
  }
  if (auto reply = proxy->call(method, g_variant_builder_end(&body)); !reply) {
    return input_error(method, reply.error());
  }
  return {};
}

}  // namespace

Status notify_pointer_motion_absolute(const PortalSession& session, double x, double y) {
  return notify(session, "NotifyPointerMotionAbsolute", g_variant_new("(udd)", session.stream_node_id, x, y));
}

Status notify_int_pair_call(const PortalSession& session, std::string_view method, int32_t first, uint32_t second) {
  return notify(session, method, g_variant_new("(iu)", first, second));
}

Status notify_keyboard_keysym(const PortalSession& session, int32_t keysym, uint32_t state) {
  return notify_int_pair_call(session, "NotifyKeyboardKeysym", keysym, state);
}

Status notify_pointer_axis_discrete(const PortalSession& session, uint32_t axis, int32_t steps) {
  return notify(session, "NotifyPointerAxisDiscrete", g_variant_new("(ui)", axis, steps));
}

}  // namespace ostrel
