/*
 * Routes the two watch method names to their handlers and answers any other name with
 * unknown_method.
 */
#include "watch/reflex.h"

#include "watch/still_wait.h"
#include "watch/watch_rules.h"

namespace ostrel {

HostReply reflex_dispatch(std::string_view method, const Json& params) {
  if (method == "wait_for_still") return wait_for_still(params);
  if (method == "reflex_run") return reflex_run_rules(params);
  return unknown_method(method);
}

}  // namespace ostrel
