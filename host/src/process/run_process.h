#pragma once
// The host method run_process: a command line run by the shell, waited for
// with its output collected, or left to run on its own.

#include <stop_token>

#include "common/host_reply.h"

namespace ostrel {

// A stop while the command line runs ends it (SIGTERM to its process group,
// SIGKILL after a short grace to whatever of the group is left) and answers
// the stop error.
HostReply run_process_method(const Json& params, std::stop_token stop);

}  // namespace ostrel
