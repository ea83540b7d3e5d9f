#pragma once
// Calls to the desktop portal. Methods that may ask the user answer in two
// steps: the call returns a request object at once, and the answer comes
// later as the "Response" signal of that object. portal_request makes one
// such call and waits for its answer.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/wayland/dbus_client.h"
#include "platform/wayland/portal.h"

namespace ostrel {

inline constexpr std::string_view kPortalDestination = "org.freedesktop.portal.Desktop";
inline constexpr std::string_view kPortalDesktopPath = "/org/freedesktop/portal/desktop";
inline constexpr std::string_view kRequestInterface = "org.freedesktop.portal.Request";

// How long any single method call to the portal (or to the bus about it) may
// take: a portal that does not even answer its calls holds nobody longer.
inline constexpr int kPortalCallLimitMs = 10'000;

// A proxy for one portal object (destination org.freedesktop.portal.Desktop),
// whose calls are bounded by kPortalCallLimitMs, and by the deadline from the
// moment the proxy is built, and end at once on `stop`. A call given up says
// "no reply within {the bound}". It fetches nothing when built. Errors: the
// path or the interface name is not valid D-Bus syntax.
Result<BusProxy> build_portal_proxy(const BusConnection& connection, std::string_view object_path,
                                    std::string_view interface, std::stop_token stop = {},
                                    const std::optional<PortalDeadline>& deadline = std::nullopt);

// The unique name that owns the portal now, the only sender whose "Response"
// counts. A portal that is not running yet is started first, as a method call
// to it would. A stop ends the asking at once; the bus's answers are awaited
// no longer than the deadline.
Result<std::string> portal_owner(const BusConnection& connection, std::stop_token stop = {},
                                 const std::optional<PortalDeadline>& deadline = std::nullopt);

// Asks the bus a question on `connection` (GetId, so its answer is small) and
// waits for the answer: every message sent on the connection before it, match
// rules included, has then reached the bus. A stop ends the wait at once, and
// the deadline ends it as the call's own bound would.
Status confirm_sent(const BusConnection& connection, std::stop_token stop = {},
                    const std::optional<PortalDeadline>& deadline = std::nullopt);

// The interfaces that the portal's desktop object serves, as it describes
// itself (Introspect). A stop ends the asking at once, and the deadline ends
// it as the call's own bound would.
Result<std::vector<std::string>> portal_interfaces(const BusConnection& connection, std::stop_token stop = {},
                                                   const std::optional<PortalDeadline>& deadline = std::nullopt);

// The option argument of a portal method (a{sv}): one value per name; the
// entries carry no order.
using OptionMap = std::map<std::string, Variant, std::less<>>;
// Puts `value` (a floating value is taken) under `name`, replacing an earlier one.
void insert_option(OptionMap& options, std::string_view name, GVariant* value);
// The map as a floating a{sv} value, for a method body.
GVariant* option_map_value(const OptionMap& options);

// The decoded "Response" of a request: code 0 is success (1 the user
// cancelled, 2 another end), and the results by key.
using ResultsMap = std::map<std::string, Variant, std::less<>>;
struct PortalResponse {
  uint32_t code = 0;
  ResultsMap results;
};

// The value under `key`, or none.
std::optional<Variant> results_get(const ResultsMap& results, std::string_view key);
// The text of a D-Bus string (type s); none for every other type.
std::optional<std::string> value_to_string(const Variant& value);

// "/org/freedesktop/portal/desktop/request/{name}/{token}", the name without
// its leading ':' and with '.' made '_' (":1.42" gives "1_42").
std::string request_path_for(std::string_view unique_name, std::string_view token);
// The request path of `token` on the connection; "portal_input: no unique
// name" for a connection without one.
Result<std::string> request_object_path(GDBusConnection* connection, std::string_view token);

// Makes the method call of a request on the desktop proxy; nothing or an
// error text (by convention "portal_input: {method}: {bus error}").
using CallStep = std::function<Status(const BusProxy& proxy, std::string_view method)>;

// One two-step portal request. Its "Response" is listened for, from the
// portal's own unique name only, before the call step runs; the answer is
// awaited for at most `timeout_seconds` after the call step returns, and no
// wait of the request (the bus's answers, the call's reply, the Response)
// lasts past the deadline. Any
// response code is returned as it came; the caller judges it. When the caller
// stops waiting, the listener ends too, and a request that was made but not
// answered is closed (close_portal_request). A stop ends every wait of the
// request at once (the listener's start, the call step's calls, the answer),
// closes the request the same way and answers the stop error.
Result<PortalResponse> portal_request(const BusConnection& connection, std::string_view interface,
                                      std::string_view method, const CallStep& call_step, std::string_view token,
                                      uint64_t timeout_seconds, std::stop_token stop = {},
                                      const std::optional<PortalDeadline>& deadline = std::nullopt);

// Request.Close on a request that is no longer waited for: the portal takes
// down whatever dialog it shows for it and sends no Response. The call is
// sent without waiting for its reply: a portal whose back end is stuck
// answers Close only when its own call to that back end gives up, and nobody
// needs that answer. Errors are dropped; the caller reports its own.
void close_portal_request(const BusConnection& connection, const std::string& request_path);

// Decodes a "Response" body (u code, a{sv} results).
Result<PortalResponse> decode_portal_response(GVariant* body);

}  // namespace ostrel
