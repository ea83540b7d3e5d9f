#pragma once
// The session-bus client the portal code talks through: GDBus connections,
// owned GVariant values, plain method calls (descriptors included) and the
// text of bus errors.

#include <gio/gio.h>

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_io.h"
#include "common/result.h"

namespace ostrel {

// One reference to a GVariant; copies share the value.
class Variant {
 public:
  Variant() = default;
  // Takes over a new value: a floating one is sunk, a full reference adopted.
  static Variant take(GVariant* value);
  // Adds a reference to a value someone else owns.
  static Variant borrow(GVariant* value);

  Variant(const Variant& other);
  Variant& operator=(const Variant& other);
  Variant(Variant&& other) noexcept : value_(other.value_) { other.value_ = nullptr; }
  Variant& operator=(Variant&& other) noexcept;
  ~Variant();

  GVariant* get() const { return value_; }
  explicit operator bool() const { return value_ != nullptr; }
  // The D-Bus type, as "a{sv}"; empty for no value.
  std::string type() const;

 private:
  explicit Variant(GVariant* value) : value_(value) {}
  GVariant* value_ = nullptr;
};

// Wakes a main context's loop at least every `interval_ms` while it lives, so
// that a loop waiting for a signal also judges what sends it nothing (a closed
// connection, a deadline).
class ContextTicker {
 public:
  ContextTicker(GMainContext* context, guint interval_ms);
  ~ContextTicker();
  ContextTicker(const ContextTicker&) = delete;
  ContextTicker& operator=(const ContextTicker&) = delete;

 private:
  GSource* source_;
};

// A session-bus connection shared by reference between threads. When the last
// reference goes the connection is closed.
using BusConnection = std::shared_ptr<GDBusConnection>;

// A new connection of its own to the session bus (DBUS_SESSION_BUS_ADDRESS),
// or the client's error text.
Result<BusConnection> open_session_bus();

// The connection's unique name (":1.42"), or empty when it has none.
std::string unique_name(GDBusConnection* connection);

// A bus error as text: "{D-Bus error name}: {message}" for an error reply
// ("no details" when it carries no message), the client's own message
// otherwise.
std::string dbus_error_text(const GError* error);

// A method reply with the descriptors it carried.
struct MethodReply {
  Variant body;
  std::vector<UniqueFd> fds;
};

// One remote object: destination, object path and interface. Calls block, at
// most `call_limit_ms` each (-1: the client's default of 25 s; 0: no time is
// left, and nothing is sent), and a stop ends a call in progress at once with
// the stop error (the reply, should it come, is dropped). With `limit_words`
// ("10s", "the capture's 10s"), a call the limit ends fails with an error of
// kind timed_out, "no reply within {limit_words}" ("not asked: {limit_words}
// had passed" for a limit of 0). A call that the remote object answers with
// org.freedesktop.DBus.Error.UnknownMethod or UnknownInterface fails with an
// error of kind not_found (the bus error's text) whose cause, also of kind
// not_found, names the interface called: missing_interface (portal.h) reads it.
class BusProxy {
 public:
  BusProxy(BusConnection connection, std::string destination, std::string path, std::string interface,
           int call_limit_ms = -1, std::stop_token stop = {}, std::string limit_words = {})
      : connection_(std::move(connection)),
        destination_(std::move(destination)),
        path_(std::move(path)),
        interface_(std::move(interface)),
        call_limit_ms_(call_limit_ms),
        stop_(std::move(stop)),
        limit_words_(std::move(limit_words)) {}

  // Calls `method` with `body` (a tuple; a floating value is consumed). The
  // reply body, or the bus error text.
  Result<Variant> call(std::string_view method, GVariant* body) const;
  // The same, keeping the descriptors of the reply.
  Result<MethodReply> call_with_fds(std::string_view method, GVariant* body) const;
  // Sends the call without asking for a reply and returns once it has been
  // written to the bus: nothing waits for the remote object. Errors are
  // those of the sending alone.
  Status send(std::string_view method, GVariant* body) const;

  const BusConnection& connection() const { return connection_; }
  const std::string& path() const { return path_; }
  const std::string& interface() const { return interface_; }

 private:
  BusConnection connection_;
  std::string destination_;
  std::string path_;
  std::string interface_;
  int call_limit_ms_ = -1;
  std::stop_token stop_;
  std::string limit_words_;
};

}  // namespace ostrel
