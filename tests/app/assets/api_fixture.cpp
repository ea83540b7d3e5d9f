/*
 * Test fixture that plays macros through start_macro_run with every bridge operation passing
 * through route. route records each call, then applies, in this order: a pending stop, a canned
 * answer or refusal, a null answer for desktop operations, and otherwise the real dispatcher.
 * start clears the recorded calls and log before each run, while answers persist across runs.
 * wait_for_end polls engine_running and then gathers the outcome, the recorded calls and the echo
 * lines into a Played, which check compares against a table of Expect cases. The helper texts at
 * the end reproduce the dispatcher's refusals word for word.
 */
#include "app/assets/api_fixture.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "runtime/bridge_dispatch.h"
#include "runtime/run_thread_context.h"
#include "support/macro_place.h"
#include "support/wait.h"

namespace ostrel {

// gtest picks this overload up by name in the ostrel namespace. The message is quoted so that an
// empty message still shows as "".
void PrintTo(const RunOutcome& outcome, std::ostream* out) {
  switch (outcome.kind) {
    case RunOutcome::Kind::None: *out << "none"; return;
    case RunOutcome::Kind::Succeeded: *out << "succeeded(\"" << outcome.message << "\")"; return;
    case RunOutcome::Kind::Failed: *out << "failed(\"" << outcome.message << "\")"; return;
  }
}

namespace test {
namespace {

using namespace std::chrono_literals;

// Does a linear scan of bridge_operations() on each call, matching the name and requiring the
// Desktop kind, so a browser-tier or unknown name gives false.
bool is_desktop_operation(std::string_view op) {
  const auto ops = bridge_operations();
  return std::any_of(ops.begin(), ops.end(),
                     [&](const BridgeOp& o) { return o.name == op && o.kind == BridgeOpKind::Desktop; });
}

}  // namespace

ApiTest::ApiTest() {
  // No X server: the run's failsafe watch stays idle.
  env_.unset("DISPLAY");
  env_.unset("WAYLAND_DISPLAY");
  env_.set("XDG_SESSION_TYPE", "x11");
}

// insert_or_assign lets a later answer replace an earlier one for the same op. start never clears
// answers_, so an answer holds for every following run.
void ApiTest::answer(const std::string& op, Json value) {
  std::lock_guard guard(mutex_);
  answers_.insert_or_assign(op, Result<Json>(std::move(value)));
}

// Stored as a failed Result, so every matching call fails with this text until it is replaced by
// answer or another refuse.
void ApiTest::refuse(const std::string& op, std::string error) {
  std::lock_guard guard(mutex_);
  answers_.insert_or_assign(op, Result<Json>(error_from_text(std::move(error))));
}

// The call is recorded before the stop and answer checks, so calls that end up refused still
// appear in calls(). The lock is dropped before the real dispatch, so calls() from the test thread
// is not held up by a slow operation.
Result<Json> ApiTest::route(BridgeContext& context, std::string_view op, const Json& params) {
  {
    std::lock_guard guard(mutex_);
    calls_.push_back(BridgeCall{std::string(op), params, steady_now_ns()});
    if (context.state->stop_requested.load()) return stop_error();
    if (auto it = answers_.find(op); it != answers_.end()) return it->second;
  }
  // appVersion has its fixed answer already; the other desktop families are
  // stood in for by the recorder.
  if (is_desktop_operation(op) && op != "appVersion") return Json(nullptr);
  return dispatch_bridge_op(context, op, params);
}

// Returns a copy taken under the lock, so the caller can read it while the run keeps appending.
std::vector<BridgeCall> ApiTest::calls() const {
  std::lock_guard guard(mutex_);
  return calls_;
}

// Only this run's calls and log lines are cleared. The route lambda captures this, so the fixture
// must outlive the run, which wait_for_end ensures by waiting for engine_running to drop. The
// return value is start_macro_run's, false when the start is refused.
bool ApiTest::start(const std::string& source, Json args, Json context) {
  {
    std::lock_guard guard(mutex_);
    calls_.clear();
  }
  state_->log_entries.lock()->clear();
  RunRequest request;
  request.name = "api.d.js";
  request.source = source;
  request.args = std::move(args);
  request.context = std::move(context);
  request.state = state_;
  EngineConfig config = default_engine_config();
  config.addon += extra_addon_;
  config.bridge_route = [this](BridgeContext& context, std::string_view op, const Json& params) {
    return route(context, op, params);
  };
  return start_macro_run(std::move(request), std::move(config));
}

// On timeout the expectation fails, but the outcome, calls and lines are still gathered from
// whatever state the run left. Only entries of kind "echo" are kept.
Played ApiTest::wait_for_end() {
  EXPECT_TRUE(wait_until([&] { return !state_->engine_running.load(); }, run_limit_)) << "the run did not end";
  Played played;
  played.outcome = state_->run.copy().outcome;
  played.calls = calls();
  for (const LogEntry& e : state_->log_entries.copy()) {
    if (e.kind == "echo") played.logged.push_back(e.text);
  }
  return played;
}

// Polls the recorded calls for up to 30 seconds and returns false on timeout, leaving the verdict
// to the caller.
bool ApiTest::wait_for_call(const std::string& op) {
  return wait_until(
      [&] {
        const auto sent = calls();
        return std::any_of(sent.begin(), sent.end(), [&](const BridgeCall& c) { return c.op == op; });
      },
      30s);
}

// A refused start is reported as a failure, but the state is still gathered through wait_for_end.
Played ApiTest::play(const std::string& source, Json args, Json context) {
  EXPECT_TRUE(start(source, std::move(args), std::move(context))) << "the run was refused";
  return wait_for_end();
}

// Each case is a fresh run. The sent operations are compared in order as pairs, and the expected
// parameters are parsed from JSON text so they are compared as values rather than as text. An
// empty error means a successful run with an empty message. Logged lines are compared only when
// the case lists some.
void ApiTest::check(const std::vector<Expect>& table) {
  for (const Expect& expect : table) {
    SCOPED_TRACE(expect.macro);
    const Played played = play(expect.macro);
    std::vector<std::pair<std::string, Json>> sent;
    for (const BridgeCall& c : played.calls) sent.emplace_back(c.op, c.params);
    std::vector<std::pair<std::string, Json>> wanted;
    for (const auto& [op, params] : expect.calls) wanted.emplace_back(op, Json::parse(params));
    EXPECT_EQ(sent, wanted);
    EXPECT_EQ(without_macro_place(played.outcome),
              expect.error.empty() ? RunOutcome::succeeded("") : RunOutcome::failed(expect.error));
    if (!expect.logged.empty()) {
      EXPECT_EQ(played.logged, expect.logged);
    }
  }
}

// Tests compare this text verbatim, so any change to the dispatcher's wording has to be made here
// too. call is the API name the prelude reports, which can differ from the function the macro
// called.
std::string browser_refusal(const std::string& call) {
  return call +
         " needs the browser — it is a browser call (page, DOM, tabs) and this desktop app runs the desktop tier "
         "only (osr.desktop.*, findColors/waitStill/ocr.read with scope 'desktop', osr.text/files, osr.window.*). "
         "Play this macro from the Ostrel side panel in the browser; if it carries a 'use desktop-app' directive "
         "or a .d.js name, remove that so Play picks the browser";
}

// Same as above for an operation name the dispatcher does not know.
std::string unknown_operation(const std::string& op) {
  return "unknown osr bridge op '" + op +
         "' — no such osr call in this app version (update the desktop app and the browser extension together)";
}

}  // namespace test
}  // namespace ostrel
