#pragma once
// The capture and input self-test: measures against a beacon strip that the
// window paints, stores "selftest.json" and publishes its variables.

#include <memory>

#include "common/json.h"
#include "common/result.h"
#include "shared/state_types.h"

namespace ostrel {

struct SharedState;
class FrameContext;

// Runs the self-test once; the result object or an error text.
Result<Json> run_selftest(SharedState& state);

// Copies the measurements of a result object into the variable store
// (!CAPTURE_FPS and the seven others), each only when present.
void publish_selftest_vars(SharedState& state, const Json& result);

// Body of the start-up self-test thread: waits 1.2 s, then runs the self-test
// and drops its result.
void startup_selftest_thread(std::shared_ptr<SharedState> state);

// Paints the beacon strip at the top of the window and records the frame;
// called under the SelfTestState lock while the self-test runs.
void paint_beacon_strip(FrameContext& frame, SelfTestState& self_test);

}  // namespace ostrel
