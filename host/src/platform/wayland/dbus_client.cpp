/*
 * Wraps GDBus for the portal code: a private session-bus connection that closes when its last
 * shared reference goes, reference-counted GVariant values, and blocking calls through BusProxy
 * that a stop_token can cancel and a per-call limit bounds. Each failed call becomes an Error: the
 * stop error, timed_out, not_found when the remote object lacks the interface, and system_call
 * otherwise. Descriptors from a reply are moved into UniqueFds owned by the MethodReply.
 * ContextTicker keeps a main context's loop waking on a timer.
 */
#include "platform/wayland/dbus_client.h"

#include <gio/gunixfdlist.h>

#include <optional>

#include "common/stop_error.h"

namespace ostrel {

Variant Variant::take(GVariant* value) { return Variant(value ? g_variant_take_ref(value) : nullptr); }

Variant Variant::borrow(GVariant* value) { return Variant(value ? g_variant_ref(value) : nullptr); }

// A copy adds a reference, so both Variants own the same value.
Variant::Variant(const Variant& other) : value_(other.value_ ? g_variant_ref(other.value_) : nullptr) {}

Variant& Variant::operator=(const Variant& other) {
  // Copies into a temporary and moves it in, so the reference is added before the old one is
  // dropped.
  if (this != &other) *this = Variant(other);
  return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept {
  if (this != &other) {
    // The reference held so far is dropped before the other's is adopted.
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

// Frees the GError on every return path of the calls that may set it.
struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error) g_error_free(error);
  }
  std::string text() const { return error ? dbus_error_text(error) : "unknown error"; }
};

// The error replies of an object that does not serve the interface called.
constexpr std::string_view kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr std::string_view kUnknownInterface = "org.freedesktop.DBus.Error.UnknownInterface";

bool names_missing_interface(const GError* error) {
  if (!g_dbus_error_is_remote_error(error)) return false;
  // The remote error name is a fresh string and is freed once compared.
  gchar* name = g_dbus_error_get_remote_error(error);
  const std::string_view text(name ? name : "");
  const bool missing = text == kUnknownMethod || text == kUnknownInterface;
  g_free(name);
  return missing;
}

// A cancellable that a stop cancels, for as long as the object lives; none
// when no stop can come.
class StopCancellable {
 public:
  explicit StopCancellable(const std::stop_token& stop) {
    // Without a possible stop, the cancellable stays null and calls run without one.
    if (!stop.stop_possible()) return;
    cancellable_ = g_cancellable_new();
    // A stop already requested runs the callback right here, so the call is cancelled from the
    // start.
    on_stop_.emplace(stop, Cancel{cancellable_});
  }
  ~StopCancellable() {
    // The stop callback is removed first; removing it waits for a running callback, so nothing
    // cancels a freed cancellable.
    on_stop_.reset();
    if (cancellable_) g_object_unref(cancellable_);
  }
  StopCancellable(const StopCancellable&) = delete;
  StopCancellable& operator=(const StopCancellable&) = delete;
  GCancellable* get() const { return cancellable_; }

 private:
  struct Cancel {
    GCancellable* cancellable;
    void operator()() const { g_cancellable_cancel(cancellable); }
  };
  GCancellable* cancellable_ = nullptr;
  std::optional<std::stop_callback<Cancel>> on_stop_;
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
  // The connection authenticates as a client and registers with the bus, which gives it a unique
  // name.
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* connection =
      g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &err.error);
  g_free(address);
  if (connection == nullptr) return Error::system_call(err.text());
  // A bus that goes away then closes this connection without ending the process.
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
  // The copy is stripped of the remote-error prefix, so the name is not repeated in the text and
  // the caller's error stays unchanged.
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
  if (stop_.stop_requested() || call_limit_ms_ == 0) {
    // A body that is not sent is sunk and released, so a floating value does not leak.
    if (body) g_variant_unref(g_variant_ref_sink(body));
    // A stop takes precedence over a spent time limit.
    if (stop_.stop_requested()) return stop_error();
    return Error::timed_out("not asked: " + (limit_words_.empty() ? "its time" : limit_words_) + " had passed");
  }
  const StopCancellable cancellable(stop_);
  ErrorHolder err;
  GUnixFDList* fd_list = nullptr;
  const std::string name(method);
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      connection_.get(), destination_.c_str(), path_.c_str(), interface_.c_str(), name.c_str(), body, nullptr,
      G_DBUS_CALL_FLAGS_NONE, call_limit_ms_, nullptr, &fd_list, cancellable.get(), &err.error);
  if (reply == nullptr) {
    // A cancellation counts as a stop only when the stop was requested; any other cancellation
    // falls through.
    if (g_error_matches(err.error, G_IO_ERROR, G_IO_ERROR_CANCELLED) && stop_.stop_requested()) return stop_error();
    if (g_error_matches(err.error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) && !limit_words_.empty()) {
      return Error::timed_out("no reply within " + limit_words_);
    }
    // The cause names the interface called, e.g. not_found of the interface's name.
    if (names_missing_interface(err.error)) return Error::not_found(err.text()).because(Error::not_found(interface_));
    return Error::system_call(err.text());
  }
  MethodReply out;
  out.body = Variant::take(reply);
  if (fd_list != nullptr) {
    gint count = 0;
    // Stealing moves ownership out of the list, so each descriptor is owned once, by its UniqueFd.
    gint* fds = g_unix_fd_list_steal_fds(fd_list, &count);
    for (gint i = 0; i < count; ++i) out.fds.emplace_back(fds[i]);
    g_free(fds);
    g_object_unref(fd_list);
  }
  return out;
}

Status BusProxy::send(std::string_view method, GVariant* body) const {
  const std::string name(method);
  GDBusMessage* message =
      g_dbus_message_new_method_call(destination_.c_str(), path_.c_str(), interface_.c_str(), name.c_str());
  if (body) g_dbus_message_set_body(message, body);
  // No reply is asked for, so the remote object's answer, if any, is never awaited.
  g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  ErrorHolder err;
  const gboolean queued =
      g_dbus_connection_send_message(connection_.get(), message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &err.error);
  g_object_unref(message);
  if (!queued) return Error::system_call(err.text());
  // Queued is not yet written, and a connection closed right after drops what
  // it has not written. The flush waits for the write alone, not for an answer.
  if (!g_dbus_connection_flush_sync(connection_.get(), nullptr, &err.error)) return Error::system_call(err.text());
  return {};
}

ContextTicker::ContextTicker(GMainContext* context, guint interval_ms)
    : source_(g_timeout_source_new(interval_ms)) {
  // The callback does nothing but keep the source alive; waking the loop is its only effect.
  g_source_set_callback(source_, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(source_, context);
}

ContextTicker::~ContextTicker() {
  // Detaches the source from its context, then drops the reference made at construction.
  g_source_destroy(source_);
  g_source_unref(source_);
}

}  // namespace ostrel
