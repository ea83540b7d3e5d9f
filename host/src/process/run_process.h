#pragma once
// The host method run_process: a command line run by the shell, waited for
// with its output collected, or left to run on its own.

#include <cstddef>
#include <stop_token>

#include "common/host_reply.h"

namespace ostrel {

// A stop while the command line runs ends it (SIGTERM to its process group,
// SIGKILL after a short grace to whatever of the group is left) and answers
// the stop error.
HostReply run_process_method(const Json& params, std::stop_token stop);

// Cuts the output in a waited-for process answer so that the answer's
// compact JSON text takes at most `max_bytes`, and sets "outputTruncated":
// each stream gets half the room, and what the other leaves of its half;
// each is cut between characters. False for an answer without output, or
// one whose other members alone take more room.
bool cut_process_answer_to_fit(Json& answer, size_t max_bytes);

}  // namespace ostrel
