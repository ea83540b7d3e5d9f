// The script engine starts beside the window without anyone waiting for it:
// a run started meanwhile waits for the engine, and an end that comes before
// the engine is ready still shuts it down. Each test is a fresh process
// (ctest), so the engine is not running when it begins.
#include <gtest/gtest.h>

#include <memory>

#include "runtime/macro_run.h"
#include "runtime/script_engine.h"
#include "shared/shared_state.h"
#include "support/scoped_env.h"
#include "support/wait.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

class EngineStart : public ::testing::Test {
 protected:
  EngineStart() {
    // No X server: the run's host calls (key release at its end) fail at once.
    env_.unset("DISPLAY");
    env_.unset("WAYLAND_DISPLAY");
    env_.set("XDG_SESSION_TYPE", "x11");
  }

  RunOutcome run_to_end(const std::string& source) {
    EXPECT_TRUE(start_macro_run_default(state_, "early.d.js", source));
    EXPECT_TRUE(test::wait_until([&] { return !state_->engine_running.load(); }, 30s)) << "the run did not end";
    return state_->run.copy().outcome;
  }

  bool logged(const std::string& text) const {
    for (const LogEntry& e : state_->log_entries.copy()) {
      if (e.text == text) return true;
    }
    return false;
  }

  test::ScopedEnv env_;
  std::shared_ptr<SharedState> state_ = std::make_shared<SharedState>(default_settings());
};

TEST_F(EngineStart, ARunStartedRightAwayWaitsForTheEngine) {
  ScriptEngineScope engine;
  const RunOutcome outcome = run_to_end("osr.log('ran: ' + (1 + 1));");
  EXPECT_EQ(outcome.kind, RunOutcome::Kind::Succeeded) << outcome.message;
  EXPECT_TRUE(logged("ran: 2"));
}

TEST_F(EngineStart, AnEndBeforeTheEngineIsReadyStillShutsItDown) {
  { ScriptEngineScope engine; }
  // Shut down for good: a later run is refused by the engine, not left hanging.
  const RunOutcome outcome = run_to_end("osr.log('ran');");
  EXPECT_EQ(outcome.kind, RunOutcome::Kind::Failed);
  EXPECT_FALSE(logged("ran"));
}

}  // namespace
}  // namespace ostrel
