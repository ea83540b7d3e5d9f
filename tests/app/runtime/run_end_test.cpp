// How a run ends when its macro leaves an error behind: where in the macro
// the error came from, an async function's error that nothing handles, an
// error without a message, and a stop that lands while the API loads.
#include <gtest/gtest.h>

#include "app/runtime/runtime_fixture.h"

namespace ostrel {
namespace {

using RunEnd = test::RuntimeTest;

TEST_F(RunEnd, ErrorsSayWhereInTheMacroTheyCameFrom) {
  struct Case {
    std::string source;
    std::string message;
  };
  const Case cases[] = {
      {"osr.log('a');\nosr.log('b');\nvar c = ;", "line 3, column 9: SyntaxError: expected expression, got ';'"},
      {"\nnull.x", "line 2, column 1: TypeError: null has no properties"},
      {"function f() {\n  throw new Error('deep');\n}\nf();", "line 2, column 9: deep"},
      // An API call that fails names the macro's line, not the prelude's.
      {"\n\n  osr.getVar('nope');",
       "line 3, column 7: osr.getVar: variable 'nope' is not set — pass a fallback: osr.getVar('nope', '')"},
      {"throw 'plain'", "line 1, column 1: uncaught exception: plain"},
      // Without a message the error's name stands alone.
      {"throw new Error('')", "line 1, column 7: Error"},
      {"throw new RangeError()", "line 1, column 7: RangeError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    state_->log_entries.lock()->clear();
    EXPECT_EQ(run(c.source, "m"), RunOutcome::failed(c.message));
    auto last = last_line();
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->text.starts_with("m failed: " + c.message + " (Runtime ")) << last->text;
  }
}

TEST_F(RunEnd, AnUnhandledRejectionFailsTheRun) {
  struct Case {
    std::string source;
    RunOutcome outcome;
  };
  const Case cases[] = {
      {"async function f() {\n  throw new Error('lost');\n}\nf();", RunOutcome::failed("line 2, column 9: lost")},
      {"Promise.reject(new TypeError('refused'));", RunOutcome::failed("line 1, column 16: TypeError: refused")},
      {"new Promise(function (resolve, reject) { reject('plain'); });",
       RunOutcome::failed("uncaught exception: plain")},
      // The oldest of several.
      {"Promise.reject(new Error('first'));\nPromise.reject(new Error('second'));",
       RunOutcome::failed("line 1, column 16: first")},
      // A rejection the macro handles, at once or later in its top-level code.
      {"async function f() { throw new Error('lost') }\nf().catch(function () {});", RunOutcome::succeeded("")},
      {"var p = Promise.reject(new Error('later'));\nosr.log('between');\np.then(null, function () {});",
       RunOutcome::succeeded("")},
      // osr.exit inside an async function still ends the run as an exit.
      {"async function f() { osr.exit('bye') }\nf();", RunOutcome::succeeded("bye")},
      // The macro's own throw wins over a rejection.
      {"Promise.reject(new Error('rejected'));\nthrow new Error('thrown');",
       RunOutcome::failed("line 2, column 7: thrown")},
      // Promise jobs still never run: what follows an await never happens.
      {"async function f() { await null; throw new Error('never') }\nf();", RunOutcome::succeeded("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(run(c.source), c.outcome);
  }
}

TEST_F(RunEnd, AStopInsideAnAsyncFunctionIsAStop) {
  ASSERT_TRUE(start("async function f() { osr.log('sleeping'); osr.sleep(20000); }\nf();"));
  ASSERT_TRUE(wait_for_line("sleeping"));
  request_stop(*state_, "test");
  wait_for_end();
  EXPECT_EQ(outcome(), RunOutcome::failed("stopped by the user (test)"));
}

// A stop that lands while the prelude or the add-on is still loading ends the
// run as stopped, whether the loading script is ended by the watchdog or sees
// the stop in a native and throws it; the macro does not run.
TEST_F(RunEnd, AStopWhileTheApiLoadsIsAStop) {
  struct Case {
    std::string prelude;
    std::string addon;
  };
  const Case cases[] = {
      {"__osr_log('loading', ''); while (true) {}", ""},
      {"__osr_log('loading', ''); var r = __osr_pause(20000); if (!r.ok) throw new Error(r.error);", ""},
      {"var osr = {};", "__osr_log('loading', ''); while (true) {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prelude + " / " + c.addon);
    state_->log_entries.lock()->clear();
    EngineConfig config = default_engine_config();
    config.prelude = c.prelude;
    config.addon = c.addon;
    ASSERT_TRUE(start(request("__osr_log('macro ran', '')"), config));
    ASSERT_TRUE(wait_for_line("loading"));
    request_stop(*state_, "test");
    wait_for_end();
    EXPECT_EQ(outcome(), RunOutcome::failed("stopped by the user (test)"));
    EXPECT_FALSE(line_with("macro ran"));
  }
}

}  // namespace
}  // namespace ostrel
