#pragma once
// One picture of the desktop through the Screenshot portal: the portal writes
// an image file and names it in its answer; the file's bytes are handed back
// and the file is deleted.

#include <cstdint>
#include <string>

#include "common/result.h"

namespace ostrel {

// How long a screenshot waits for the portal's answer by default, in seconds.
inline constexpr uint64_t kScreenshotTimeoutSeconds = 120;

// Asks for one screenshot on a session-bus connection of its own and waits
// on the calling thread. With `interactive` the portal may let the user pick
// or adjust the shot first. Errors begin "portal_screenshot: ". Only the
// portal's own answer counts, and its file is read only when it is a regular
// file of this user reached without a link at its last step.
Result<std::string> portal_screenshot(bool interactive, uint64_t timeout_seconds = kScreenshotTimeoutSeconds);

}  // namespace ostrel
