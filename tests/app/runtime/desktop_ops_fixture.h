#pragma once
// What the desktop operation tests share: the overlay requests the process
// queued, and a macro helper that calls the bridge directly.

#include <string>
#include <vector>

#include "common/json.h"

namespace ostrel::test {

struct QueuedOverlay {
  std::string method;
  Json params;
};

// The process's overlay queue, recorded as requests are queued (installed on
// first use; the overlay thread then answers them without drawing). Answers
// the requests queued since the last call.
std::vector<QueuedOverlay> take_overlay_requests();

// Only the requests of one method.
std::vector<QueuedOverlay> only(const std::vector<QueuedOverlay>& requests, const std::string& method);

// Macro text defining bridge(op, args): calls the native with the arguments
// as JSON, throws the error text, returns the parsed value.
inline constexpr const char* kBridgeHelper =
    "function bridge(op, args) {\n"
    "  var r = __osr_bridge(op, JSON.stringify(args === undefined ? {} : args));\n"
    "  if (!r.ok) throw new Error(r.error);\n"
    "  return r.value === undefined ? undefined : JSON.parse(r.value);\n"
    "}\n";

}  // namespace ostrel::test
