#pragma once
// Stored visual-compatibility reports of this machine: the machine identity,
// the newest 20 reports, and the capture of the reference chart.

#include <filesystem>
#include <stop_token>

#include "common/host_reply.h"
#include "common/wait_clock.h"

namespace ostrel {

// The XDG data directory (or, with no home directory, the temporary folder)
// plus "Ostrel RPA".
std::filesystem::path visual_compat_dir();

// {"machineId", "reports", "path", "hostVersion", "displays"}; creates the
// folder and the identity file when missing (waiting on `clock` for another
// process that is writing it).
HostReply load_visual_compat_state(WaitClock& clock = steady_wait_clock());

// Captures the display chosen by params "displayHint" into a PNG file in the
// private temporary folder: {"path", "x", "y", "width", "height", "dpi", "hostVersion"}.
// A stop ends a capture that waits on the desktop portal.
HostReply capture_visual_compat_area(const Json& params, std::stop_token stop = {});

// Structural equality; numbers of different kinds (non-negative integer,
// negative integer, floating point) differ, so 1 and 1.0 are not equal.
bool json_values_equal(const Json& a, const Json& b);

// The three host methods.
HostReply get_visual_compatibility_method(const Json& params);
HostReply capture_visual_compatibility_method(const Json& params, std::stop_token stop);
HostReply save_visual_compatibility_method(const Json& params);

}  // namespace ostrel
