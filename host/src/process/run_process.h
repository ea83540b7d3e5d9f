#pragma once
// The host method run_process: a command line run by the shell, waited for
// with its output collected, or left to run on its own.

#include "common/host_reply.h"

namespace ostrel {

HostReply run_process_method(const Json& params);

}  // namespace ostrel
