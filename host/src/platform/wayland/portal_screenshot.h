#pragma once
// One picture of the desktop through the Screenshot portal: the portal writes
// an image file and names it in its answer; the file's bytes are handed back
// and the file is deleted.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "common/result.h"
#include "platform/wayland/portal.h"

namespace ostrel {

// Asks for one screenshot on a session-bus connection of its own and waits
// on the calling thread, at most `timeout_seconds` for the answer; a shot
// given up is closed (Request.Close, not waited for), so that no dialog
// outlives the wait. With `interactive` the portal may let the user pick or
// adjust the shot first. Errors begin "portal_screenshot: ". Only the
// portal's own answer counts, and its file is read only when it is a regular
// file of this user reached without a link at its last step. A stop ends
// every wait of it at once (on the bus, on the call, on the answer) and
// closes the shot the same way, answering the stop error; a stop before the
// call asks for nothing. The answer is not awaited past the deadline either.
Result<std::string> portal_screenshot(bool interactive, uint64_t timeout_seconds, std::stop_token stop = {},
                                      const std::optional<PortalDeadline>& deadline = std::nullopt);

}  // namespace ostrel
