#pragma once
// The one RemoteDesktop and ScreenCast portal session: CreateSession,
// SelectDevices, SelectSources and Start, with the consent marker and the
// restore token kept up to date.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/wayland/portal.h"
#include "platform/wayland/portal_request.h"

namespace ostrel {

// How long each request waits for its "Response", in seconds. A request that
// shows nobody a dialog on purpose answers at once from a working portal, so
// its bound is far below that of one the user is asked to answer.
struct SessionTimeouts {
  uint64_t create_session = 10;
  uint64_t select_devices = 10;
  uint64_t select_sources = 10;
  uint64_t start_silent = 8;               // nobody is asked; a restored grant answers at once
  uint64_t start_interactive = 120;        // the user may be looking at the dialog
  uint64_t screenshot_quiet = 10;          // captures and the permission status probe
  uint64_t screenshot_interactive = 120;   // the user may be looking at the dialog
};

// The handle tokens of a creation; they depend on the process id only.
struct SessionTokens {
  std::string create_session;  // "osrrd{pid}a"
  std::string session;         // "osrrds{pid}", names the session object
  std::string select_devices;  // "osrrd{pid}b"
  std::string select_sources;  // "osrrd{pid}c"
  std::string start;           // "osrrd{pid}d"
};
SessionTokens session_tokens(pid_t pid);

// Opens a new session-bus connection and runs the four requests on it. The
// caller holds the session lock and does the bookkeeping afterwards. After an
// accepted Start the consent marker (and a returned restore token) is written;
// a declined Start removes the marker. File errors are ignored. A stop ends
// the request in progress (it is closed) with the stop error. Each request
// waits for its answer until its own time-out or the deadline, whichever
// comes first.
Result<PortalSession> create_portal_session(bool interactive, const SessionTimeouts& timeouts = {},
                                            std::stop_token stop = {},
                                            const std::optional<PortalDeadline>& deadline = std::nullopt);

// The first stream of the Start results' "streams" (a(ua{sv})): node id and
// size (0 x 0 without a usable "size"). None for another shape or no stream.
struct CastStreamInfo {
  uint32_t node_id = 0;
  double width = 0;
  double height = 0;
};
std::optional<CastStreamInfo> read_cast_stream_info(const Variant& streams);

// The method calls of the requests. select_call and start_call refuse a
// session handle that is not a valid object path, without calling.
Status create_session_call(const BusProxy& proxy, std::string_view method, const OptionMap& options);
Status select_call(const BusProxy& proxy, std::string_view method, std::string_view session_handle,
                   const OptionMap& options);
Status start_call(const BusProxy& proxy, std::string_view method, std::string_view session_handle,
                  const OptionMap& options);

// The session's bus connection.
BusConnection session_connection(const PortalSession& session);

}  // namespace ostrel
