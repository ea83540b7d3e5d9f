#include "platform/wayland/dbus_client.h"

#include <gio/gunixfdlist.h>

namespace ostrel {

Variant Variant::take(GVariant* value) { return Variant(value ? g_variant_take_ref(value) : nullptr); }

Variant Variant::borrow(GVariant* value) { return Variant(value ? g_variant_ref(value) : nullptr); }

Variant::Variant(const Variant& other) : value_(other.value_ ? g_variant_ref(other.value_) : nullptr) {}

Variant& Variant::operator=(const Variant& other) {
  if (this != &other) *this = Variant(other);
  return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept {
  if (this != &other) {
    if (value_) g_variant_unref(value_);
    value_ = other.value_;
    other.value_ = nullptr;
  }
  return *this;
}

Variant::~Variant() {
  if (value_) g_variant_unref(value_);
}

std::string Variant::type() const { return value_ ? g_variant_get_type_string(value_) : ""; }

namespace {

struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error) g_error_free(error);
  }
  std::string text() const { return error ? dbus_error_text(error) : "unknown error"; }
};

void close_connection(GDBusConnection* connection) {
  // Nobody waits for the close; the connection's own thread finishes it.
  g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
  g_object_unref(connection);
}

}  // namespace

Result<BusConnection> open_session_bus() {
  ErrorHolder err;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err.error);
  if (address == nullptr) return Error::system_call(err.text());
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* connection =
      g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &err.error);
  g_free(address);
  if (connection == nullptr) return Error::system_call(err.text());
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return BusConnection(connection, close_connection);
}

std::string unique_name(GDBusConnection* connection) {
  const gchar* name = g_dbus_connection_get_unique_name(connection);
  return name ? name : "";
}

std::string dbus_error_text(const GError* error) {
  if (!g_dbus_error_is_remote_error(error)) return error->message ? error->message : "unknown error";
  gchar* name = g_dbus_error_get_remote_error(error);
  GError* copy = g_error_copy(error);
  g_dbus_error_strip_remote_error(copy);
  std::string text = std::string(name ? name : "") + ": " +
                     (copy->message && copy->message[0] != '\0' ? copy->message : "no details");
  g_error_free(copy);
  g_free(name);
  return text;
}

Result<Variant> BusProxy::call(std::string_view method, GVariant* body) const {
  auto reply = call_with_fds(method, body);
  if (!reply) return reply.error();
  return std::move(reply->body);
}

Result<MethodReply> BusProxy::call_with_fds(std::string_view method, GVariant* body) const {
  ErrorHolder err;
  GUnixFDList* fd_list = nullptr;
  const std::string name(method);
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      connection_.get(), destination_.c_str(), path_.c_str(), interface_.c_str(), name.c_str(), body, nullptr,
      G_DBUS_CALL_FLAGS_NONE, call_limit_ms_, nullptr, &fd_list, nullptr, &err.error);
  if (reply == nullptr) return Error::system_call(err.text());
  MethodReply out;
  out.body = Variant::take(reply);
  if (fd_list != nullptr) {
    gint count = 0;
    gint* fds = g_unix_fd_list_steal_fds(fd_list, &count);
    for (gint i = 0; i < count; ++i) out.fds.emplace_back(fds[i]);
    g_free(fds);
    g_object_unref(fd_list);
  }
  return out;
}

ContextTicker::ContextTicker(GMainContext* context, guint interval_ms)
    : source_(g_timeout_source_new(interval_ms)) {
  g_source_set_callback(source_, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(source_, context);
}

ContextTicker::~ContextTicker() {
  g_source_destroy(source_);
  g_source_unref(source_);
}

}  // namespace ostrel
