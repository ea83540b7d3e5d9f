#pragma once
// Plays small macros under the shipped prelude on real SpiderMonkey, with the
// natives real and the bridge operations recorded: every operation's name and
// the exact parameters the prelude sent, and how the macro ended.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "runtime/macro_run.h"
#include "shared/shared_state.h"
#include "support/scoped_env.h"

namespace ostrel {

// So that failed comparisons show the outcome instead of its bytes.
void PrintTo(const RunOutcome& outcome, std::ostream* out);

namespace test {

struct BridgeCall {
  std::string op;
  Json params;
  int64_t at_ns = 0;  // steady clock, when the prelude sent it
};

struct Played {
  RunOutcome outcome;
  std::vector<BridgeCall> calls;
  std::vector<std::string> logged;  // texts of the run's "echo" lines (osr.log), oldest first
};

// One macro, what it must send (operation and parameters as JSON text), and
// how it must end: the thrown text as the failed run's message, or, when
// empty, a completed run.
struct Expect {
  std::string macro;
  std::vector<std::pair<std::string, std::string>> calls;
  std::string error;
  std::vector<std::string> logged = {};  // when not empty: the lines the macro logs
};

class ApiTest : public ::testing::Test {
 protected:
  ApiTest();

  // How the recorder answers an operation in the following runs. Without an
  // answer, operations of the desktop families answer null (nothing), and
  // everything else (appVersion, the browser tier, unknown names) goes to the
  // real dispatcher. While a stop is pending every operation fails with the
  // stop text, as in the dispatcher.
  void answer(const std::string& op, Json value);
  void refuse(const std::string& op, std::string error);

  // Plays the macro to its end.
  Played play(const std::string& source, Json args = Json::object(), Json context = Json::object());
  // Starts it and returns at once (false when the start is refused).
  bool start(const std::string& source, Json args = Json::object(), Json context = Json::object());
  Played wait_for_end();
  // Waits until an operation of that name was sent.
  bool wait_for_call(const std::string& op);

  // Plays each case and checks its calls and its end.
  void check(const std::vector<Expect>& table);

  std::shared_ptr<SharedState> state_ = std::make_shared<SharedState>(default_settings());
  // Evaluated after the shipped add-on, before the macro.
  std::string extra_addon_;
  // How long a run may take before wait_for_end gives up on it.
  std::chrono::seconds run_limit_{30};

 private:
  Result<Json> route(BridgeContext& context, std::string_view op, const Json& params);
  std::vector<BridgeCall> calls() const;

  ScopedEnv env_;
  mutable std::mutex mutex_;
  std::vector<BridgeCall> calls_;
  std::map<std::string, Result<Json>, std::less<>> answers_;
};

// The dispatcher's refusal of a browser-tier call, with no extension connected.
std::string browser_refusal(const std::string& call);

// The dispatcher's text for an operation it does not know.
std::string unknown_operation(const std::string& op);

}  // namespace test
}  // namespace ostrel
