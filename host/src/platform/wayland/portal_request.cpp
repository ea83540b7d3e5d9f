#include "platform/wayland/portal_request.h"

#include <algorithm>
#include <chrono>

#include "common/deadline_call.h"
#include "common/named_thread.h"
#include "common/stop_error.h"

namespace ostrel {
namespace {

// The waiter looks at the connection this often, so that a closed connection
// ends it even when no signal can come any more.
constexpr guint kClosedCheckMs = 250;
// Longer waits than this (about ten years) are treated as this.
constexpr uint64_t kLongestWaitSeconds = 315360000;

Error bus_step_error(std::string_view step, const Error& error) {
  return Error::wrap(ErrorKind::portal_input, step, error);
}

// What portal_request and its response waiter share: the waiter says when it
// listens (or why it cannot), then hands over the response.
struct ResponseChannel {
  GMainContext* context = g_main_context_new();  // the waiter's; woken when the caller gives up
  Handover<Status> listening;                     // ok once the subscription is in force at the bus
  Handover<Result<PortalResponse>> response;

  ResponseChannel() = default;
  ResponseChannel(const ResponseChannel&) = delete;
  ResponseChannel& operator=(const ResponseChannel&) = delete;
  ~ResponseChannel() { g_main_context_unref(context); }

  // A waiter failure before it listens; the caller still makes its call and
  // then finds this error as the response.
  void fail_early(Error error) {
    response.offer(error);
    listening.offer(std::move(error));
  }
  // The waiter is done, with or without a response.
  void finish(std::optional<Result<PortalResponse>> result) {
    if (result) response.offer(std::move(*result));
    listening.close();
    response.close();
  }
  // The caller stopped waiting.
  void abandon() {
    response.leave();
    g_main_context_wakeup(context);
  }
};

// What the signal callback hands to the waiter loop; both run on the waiter thread.
struct Subscription {
  std::optional<Result<PortalResponse>> response;
  bool released = false;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* body,
                 gpointer data) {
  auto* sub = static_cast<Subscription*>(data);
  if (!sub->response) sub->response = decode_portal_response(body);
}

void on_subscription_released(gpointer data) { static_cast<Subscription*>(data)->released = true; }

// The limit of a call made now: its own, or what is left of the deadline
// when that is less (rounded up: a call with any time left is made).
struct CallLimit {
  int ms;
  std::string words;
};
CallLimit call_limit(const std::optional<PortalDeadline>& deadline) {
  const BoundedWait wait = bounded_wait(std::chrono::milliseconds(kPortalCallLimitMs), deadline);
  return {static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait.length).count()), wait.words};
}

BusProxy bounded_proxy(const BusConnection& connection, std::string destination, std::string path,
                       std::string interface, std::stop_token stop, const std::optional<PortalDeadline>& deadline) {
  CallLimit limit = call_limit(deadline);
  return BusProxy(connection, std::move(destination), std::move(path), std::move(interface), limit.ms, std::move(stop),
                  std::move(limit.words));
}

Result<Variant> call_bus(const BusConnection& connection, const char* method, GVariant* body, std::stop_token stop = {},
                         const std::optional<PortalDeadline>& deadline = std::nullopt) {
  const BusProxy bus = bounded_proxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", std::move(stop), deadline);
  return bus.call(method, body);
}

Result<std::string> name_owner(const BusConnection& connection, const std::string& name, std::stop_token stop,
                               const std::optional<PortalDeadline>& deadline) {
  auto owner = call_bus(connection, "GetNameOwner", g_variant_new("(s)", name.c_str()), std::move(stop), deadline);
  if (!owner) return owner.error();
  if (!g_variant_is_of_type(owner->get(), G_VARIANT_TYPE("(s)"))) return Error::general("unexpected GetNameOwner reply");
  const gchar* text = nullptr;
  g_variant_get(owner->get(), "(&s)", &text);
  return std::string(text);
}

// Listens for the first "Response" on `path` and returns it; none when the
// caller gave up first. Runs on the waiter thread with the channel's context
// as its thread-default context.
std::optional<Result<PortalResponse>> wait_portal_response(const BusConnection& connection, const std::string& path,
                                                           ResponseChannel& channel,
                                                           const std::optional<PortalDeadline>& deadline) {
  auto proxy = build_portal_proxy(connection, path, kRequestInterface);
  if (!proxy) {
    channel.fail_early(bus_step_error("request proxy", proxy.error()));
    return std::nullopt;
  }
  // Only the portal itself may answer: naming its unique name keeps other
  // clients of the bus from forging a session handle, streams or a token.
  auto owner = portal_owner(connection, {}, deadline);
  if (!owner) {
    channel.fail_early(bus_step_error("subscribe", owner.error()));
    return std::nullopt;
  }
  Subscription sub;
  const guint id = g_dbus_connection_signal_subscribe(
      connection.get(), owner->c_str(), proxy->interface().c_str(), "Response", proxy->path().c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_response, &sub, on_subscription_released);
  auto unsubscribe = [&] {
    g_dbus_connection_signal_unsubscribe(connection.get(), id);
    while (!sub.released) g_main_context_iteration(channel.context, TRUE);
  };
  // The match rule went out before this call on the same connection, so the
  // bus has applied it once the call is answered.
  if (auto confirmed = confirm_sent(connection, {}, deadline); !confirmed) {
    unsubscribe();
    channel.fail_early(bus_step_error("subscribe", confirmed.error()));
    return std::nullopt;
  }
  channel.listening.offer(Status{});

  std::optional<Result<PortalResponse>> result;
  {
    const ContextTicker tick(channel.context, kClosedCheckMs);
    while (!sub.response) {
      if (channel.response.waiter_gone()) break;
      if (g_dbus_connection_is_closed(connection.get())) {
        result.emplace(Error{ErrorKind::portal_input, "response stream closed"});
        break;
      }
      g_main_context_iteration(channel.context, TRUE);
    }
  }
  if (sub.response) result = std::move(sub.response);
  unsubscribe();
  return result;
}

void response_waiter_main(BusConnection connection, std::string path, std::shared_ptr<ResponseChannel> channel,
                          std::optional<PortalDeadline> deadline) {
  g_main_context_push_thread_default(channel->context);
  auto result = wait_portal_response(connection, path, *channel, deadline);
  g_main_context_pop_thread_default(channel->context);
  connection.reset();
  channel->finish(std::move(result));
}

// Tells the waiter to end when the caller leaves, however it leaves.
struct AbandonOnExit {
  std::shared_ptr<ResponseChannel> channel;
  ~AbandonOnExit() { channel->abandon(); }
};

}  // namespace

Result<std::string> portal_owner(const BusConnection& connection, std::stop_token stop,
                                 const std::optional<PortalDeadline>& deadline) {
  const std::string name(kPortalDestination);
  if (auto owner = name_owner(connection, name, stop, deadline)) return owner;
  if (stop.stop_requested()) return stop_error();
  auto started = call_bus(connection, "StartServiceByName", g_variant_new("(su)", name.c_str(), 0u), stop, deadline);
  if (!started) return started.error();
  return name_owner(connection, name, stop, deadline);
}

Status confirm_sent(const BusConnection& connection, std::stop_token stop,
                    const std::optional<PortalDeadline>& deadline) {
  if (auto id = call_bus(connection, "GetId", nullptr, std::move(stop), deadline); !id) return id.error();
  return {};
}

Result<std::vector<std::string>> portal_interfaces(const BusConnection& connection, std::stop_token stop,
                                                   const std::optional<PortalDeadline>& deadline) {
  const BusProxy desktop = bounded_proxy(connection, std::string(kPortalDestination), std::string(kPortalDesktopPath),
                                         "org.freedesktop.DBus.Introspectable", std::move(stop), deadline);
  auto xml = desktop.call("Introspect", nullptr);
  if (!xml) return xml.error();
  if (!g_variant_is_of_type(xml->get(), G_VARIANT_TYPE("(s)"))) return Error::general("unexpected Introspect reply");
  const gchar* text = nullptr;
  g_variant_get(xml->get(), "(&s)", &text);
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(text, &error);
  if (node == nullptr) {
    Error bad = Error::malformed(std::string("Introspect reply: ") + (error->message ? error->message : "not XML"));
    g_error_free(error);
    return bad;
  }
  std::vector<std::string> names;
  for (GDBusInterfaceInfo** it = node->interfaces; it != nullptr && *it != nullptr; ++it) names.emplace_back((*it)->name);
  g_dbus_node_info_unref(node);
  return names;
}

Result<BusProxy> build_portal_proxy(const BusConnection& connection, std::string_view object_path,
                                    std::string_view interface, std::stop_token stop,
                                    const std::optional<PortalDeadline>& deadline) {
  const std::string path(object_path);
  const std::string name(interface);
  if (!g_variant_is_object_path(path.c_str())) return Error::invalid("'" + path + "' is not a valid D-Bus object path");
  if (!g_dbus_is_interface_name(name.c_str())) return Error::invalid("'" + name + "' is not a valid D-Bus interface name");
  return bounded_proxy(connection, std::string(kPortalDestination), path, name, std::move(stop), deadline);
}

void close_portal_request(const BusConnection& connection, const std::string& request_path) {
  if (g_dbus_connection_is_closed(connection.get())) return;
  auto request = build_portal_proxy(connection, request_path, kRequestInterface);
  if (request) (void)request->send("Close", nullptr);
}

void insert_option(OptionMap& options, std::string_view name, GVariant* value) {
  Variant held = Variant::take(value);
  if (auto it = options.find(name); it != options.end()) {
    it->second = std::move(held);
  } else {
    options.emplace(std::string(name), std::move(held));
  }
}

GVariant* option_map_value(const OptionMap& options) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  for (const auto& [name, value] : options) g_variant_builder_add(&builder, "{sv}", name.c_str(), value.get());
  return g_variant_builder_end(&builder);
}

std::optional<Variant> results_get(const ResultsMap& results, std::string_view key) {
  auto it = results.find(key);
  if (it == results.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> value_to_string(const Variant& value) {
  if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) return std::nullopt;
  return std::string(g_variant_get_string(value.get(), nullptr));
}

std::string request_path_for(std::string_view unique_name, std::string_view token) {
  std::string name(unique_name);
  const size_t first = name.find_first_not_of(':');
  name.erase(0, first == std::string::npos ? name.size() : first);
  std::replace(name.begin(), name.end(), '.', '_');
  return std::string(kPortalDesktopPath) + "/request/" + name + "/" + std::string(token);
}

Result<std::string> request_object_path(GDBusConnection* connection, std::string_view token) {
  const std::string name = unique_name(connection);
  if (name.empty()) return Error{ErrorKind::portal_input, "no unique name"};
  return request_path_for(name, token);
}

Result<PortalResponse> decode_portal_response(GVariant* body) {
  if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(ua{sv})"))) {
    const std::string type = body ? g_variant_get_type_string(body) : "nothing";
    return Error{ErrorKind::portal_input, "response decode: expected body (ua{sv}), got " + type};
  }
  PortalResponse response;
  GVariant* results = nullptr;
  g_variant_get(body, "(u@a{sv})", &response.code, &results);
  GVariantIter iter;
  g_variant_iter_init(&iter, results);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    response.results.insert_or_assign(std::string(key), Variant::take(value));
  }
  g_variant_unref(results);
  return response;
}

Result<PortalResponse> portal_request(const BusConnection& connection, std::string_view interface,
                                      std::string_view method, const CallStep& call_step, std::string_view token,
                                      uint64_t timeout_seconds, std::stop_token stop,
                                      const std::optional<PortalDeadline>& deadline) {
  if (stop.stop_requested()) return stop_error();
  auto path = request_object_path(connection.get(), token);
  if (!path) return path.error();

  auto channel = std::make_shared<ResponseChannel>();
  // Left running at exit: it waits for the portal, which need not answer.
  Status started = start_named_thread(
      "portal-response",
      [connection, path = *path, channel, deadline] { response_waiter_main(connection, path, channel, deadline); },
      ThreadOptions{.exit = ThreadExit::left_running});
  if (!started) return Error::wrap(ErrorKind::portal_input, "response waiter", started.error());
  AbandonOnExit abandon_on_exit{channel};
  // The portal may answer as soon as it has the call: listen first.
  (void)channel->listening.wait(stop);
  if (stop.stop_requested()) return stop_error();

  auto proxy = build_portal_proxy(connection, kPortalDesktopPath, interface, stop, deadline);
  if (!proxy) return bus_step_error("proxy", proxy.error());
  if (auto called = call_step(*proxy, method); !called) {
    // The call may have reached the portal before a stop or its bound cut the wait for its reply.
    if (stop.stop_requested() || called.error().is_or_caused_by(ErrorKind::timed_out)) {
      close_portal_request(connection, *path);
    }
    if (stop.stop_requested()) return stop_error();
    return called.error();
  }

  const BoundedWait wait = bounded_wait(std::chrono::seconds(std::min(timeout_seconds, kLongestWaitSeconds)), deadline);
  std::optional<Result<PortalResponse>> answer =
      channel->response.wait_until(std::chrono::steady_clock::now() + wait.length, stop);
  // Given up, stopped, or the listener failed: the request must not stay open
  // with a dialog nobody waits for.
  if (!answer || !answer->ok()) close_portal_request(connection, *path);
  if (answer) return std::move(*answer);
  if (stop.stop_requested()) return stop_error();
  return Error{ErrorKind::portal_input,
               "no response to " + std::string(method) + " within " + wait.words + " (consent dialog not answered?)"};
}

}  // namespace ostrel
