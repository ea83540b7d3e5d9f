#pragma once
// The capture and input self-test: measures against a beacon strip that the
// window paints, stores "selftest.json" and publishes its variables.

#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>
#include <vector>

#include "common/host_reply.h"
#include "common/json.h"
#include "common/result.h"
#include "common/wait_clock.h"
#include "system/display_list.h"

namespace ostrel {

struct SharedState;

// What the self-test asks of the desktop: host methods, the display list and
// the time. Tests hand in their own.
struct SelfTestDesktop {
  std::function<HostReply(std::string_view method, const Json& params)> dispatch;
  std::function<std::vector<DisplayRect>()> display_list;
  WaitClock* clock = nullptr;
  // The program's end: the self-test stops at its next step and stores
  // nothing, so that the program need not wait out its 12 s.
  std::stop_token stop;

  // host_dispatch, cached_display_list and the steady clock.
  static SelfTestDesktop real();
};

// Runs the self-test once on the calling thread (about 12 s); the result
// object or an error text. A second call while one runs is refused with
// "self-test already running"; a stop requested of `stop` ends it early.
Result<Json> run_selftest(SharedState& state, std::stop_token stop);
Result<Json> run_selftest(SharedState& state, const SelfTestDesktop& desktop);

// Copies the measurements of a result object into the variable store
// (!CAPTURE_FPS and the seven others), each only when present.
void publish_selftest_vars(SharedState& state, const Json& result);

// Body of the start-up self-test thread: waits 1.2 s, then runs the self-test
// and drops its result; the program's end (`exit`) ends either. Clears the
// state's `startup_pending` when it ends, after the values are published.
void startup_selftest_thread(std::shared_ptr<SharedState> state, std::stop_token exit);

}  // namespace ostrel
