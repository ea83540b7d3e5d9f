#pragma once
// The one entry point to the desktop: a method name and JSON parameters in,
// a JSON answer or an error text out. Safe to call from many threads at once.
// Its method table is the one place that names the methods; an unknown name
// answers "Unknown method: {name}".

#include <span>
#include <string_view>

#include "common/host_reply.h"
#include "common/json.h"
#include "common/result.h"

namespace ostrel {

HostReply host_dispatch(std::string_view method, const Json& params);

// Every method name the dispatcher knows, in table order.
std::span<const std::string_view> host_method_names();

// Calls `handler` (host_dispatch calls its method table this way). An
// allocation failure inside it answers "out_of_memory: not enough memory for
// {method}" and the process goes on; methods that answer failures in a shape
// of their own (the file methods) answer it that way first.
HostReply run_guarded(std::string_view method, const Json& params,
                      HostReply (*handler)(std::string_view, const Json&));

}  // namespace ostrel
