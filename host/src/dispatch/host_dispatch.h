#pragma once
// The one entry point to the desktop: a method name and JSON parameters in,
// a JSON answer or an error text out. Safe to call from many threads at once.
// Its method table is the one place that names the methods; an unknown name
// answers "Unknown method: {name}".

#include <cstddef>
#include <functional>
#include <span>
#include <stop_token>
#include <string_view>

#include "common/host_reply.h"
#include "common/json.h"
#include "common/result.h"

namespace ostrel {

HostReply host_dispatch(std::string_view method, const Json& params);
// The same; a method that waits (on the screen, on the desktop portal, on a
// child process) ends early, with the stop error, once `stop` is requested.
HostReply host_dispatch_stoppable(std::string_view method, const Json& params, std::stop_token stop);

// Whether a stop ends the method early (host_dispatch_stoppable).
bool method_takes_stop(std::string_view method);

// Cuts the result of `method` so that its compact JSON text takes at most
// `max_bytes`, for the methods whose answer has a part that may be cut
// (run_process: its output, with the cut marked). False when the method's
// answer has none, or cannot be made that short.
bool cut_result_to_fit(std::string_view method, Json& result, size_t max_bytes);

// Every method name the dispatcher knows, in table order.
std::span<const std::string_view> host_method_names();

// Calls `handler` (host_dispatch calls its method table this way). An
// allocation failure inside it answers "out_of_memory: not enough memory for
// {method}" and the process goes on; methods that answer failures in a shape
// of their own (the file methods) answer it that way first.
HostReply run_guarded(std::string_view method, const Json& params,
                      const std::function<HostReply(std::string_view, const Json&)>& handler);

}  // namespace ostrel
