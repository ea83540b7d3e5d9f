// Runs on real SpiderMonkey, started through start_macro_run, judged by the
// log lines and the stored outcome.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "app/runtime/runtime_fixture.h"
#include "runtime/macro_run.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/thread_names.h"
#include "support/timing.h"

namespace ostrel {
namespace {

using test::RuntimeTest;
using namespace std::chrono_literals;

bool matches(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

TEST_F(RuntimeTest, MacroFileRunsWithItsLogLines) {
  test::TempDir dir;
  test::write_file(dir.path() / "hello.d.js",
                   "// use desktop-app\n"
                   "osr.log('hello from ' + __osr_get('!MACRONAME', false).value, 'blue');\n"
                   "osr.log(JSON.stringify([osr.main, osr.args, osr.context]));\n");
  const std::string source = test::read_file(dir.path() / "hello.d.js");
  state_->status_line.replace("left over");

  EXPECT_EQ(run(source, "Demo/hello.d.js"), RunOutcome::succeeded(""));

  const auto entries = log();
  ASSERT_EQ(entries.size(), 5u) << testing::PrintToString(texts());
  EXPECT_EQ(entries[0].kind, "status");
  EXPECT_EQ(entries[0].text, "Demo/hello.d.js started");
  EXPECT_EQ(entries[1].kind, "info");
  EXPECT_TRUE(matches(entries[1].text, R"(osr API loaded \(\d+ ms, SpiderMonkey 102\.\d+\.\d+\))")) << entries[1].text;
  EXPECT_EQ(entries[2].kind, "echo");
  EXPECT_EQ(entries[2].color, "blue");
  EXPECT_EQ(entries[2].text, "hello from Demo/hello.d.js");
  EXPECT_EQ(entries[3].text, "[true,{},{}]");
  EXPECT_EQ(entries[4].kind, "status");
  EXPECT_EQ(entries[4].color, "green");
  EXPECT_TRUE(matches(entries[4].text, R"(Demo/hello\.d\.js completed \(Runtime \d+\.\d\ds\))")) << entries[4].text;
  for (const auto& e : entries) EXPECT_EQ(e.run, "Demo/hello.d.js");
  EXPECT_EQ(state_->status_line.copy(), "");
  EXPECT_FALSE(state_->engine_running.load());
}

TEST_F(RuntimeTest, ArgsAndContextArePublished) {
  RunRequest r = request("osr.log(JSON.stringify({args: osr.args, context: osr.context, main: osr.main}));");
  r.args = Json{{"a", 1}, {"list", {1, "two"}}};
  r.context = Json{{"from", "extension"}};
  EXPECT_EQ(run(std::move(r), default_engine_config()), RunOutcome::succeeded(""));
  EXPECT_TRUE(line_with(R"({"args":{"a":1,"list":[1,"two"]},"context":{"from":"extension"},"main":true})"))
      << testing::PrintToString(texts());
}

// Each macro ends one way; the end line and the outcome say which.
TEST_F(RuntimeTest, ClassifiesHowTheMacroEnded) {
  struct Case {
    std::string source;
    RunOutcome outcome;
    std::string end_line;  // a pattern, the "(Runtime ...)" part left out
  };
  const Case cases[] = {
      {"osr.log('fine')", RunOutcome::succeeded(""), "m completed"},
      {"osr.exit('done')", RunOutcome::succeeded("done"), "m completed: done"},
      {"osr.exit()", RunOutcome::succeeded(""), "m completed"},
      {"try { osr.exit('caught') } catch (e) {}", RunOutcome::succeeded(""), "m completed"},
      {"try { osr.exit('bye') } catch (e) {} throw new Error('later')", RunOutcome::succeeded("bye"),
       "m completed: bye"},
      {"throw new Error('boom')", RunOutcome::failed("line 1, column 7: boom"), "m failed: line 1, column 7: boom"},
      {"throw new TypeError('bad')", RunOutcome::failed("line 1, column 7: TypeError: bad"),
       "m failed: line 1, column 7: TypeError: bad"},
      {"throw 'plain'", RunOutcome::failed("line 1, column 1: uncaught exception: plain"),
       "m failed: line 1, column 1: uncaught exception: plain"},
      {"var x = ;", RunOutcome::failed("line 1, column 9: SyntaxError: expected expression, got ';'"),
       "m failed: line 1, column 9: SyntaxError: expected expression, got ';'"},
      {"throw new Error('__osr_stop__: stopped by the user')", RunOutcome::failed("stopped by the user"),
       "m failed: stopped by the user"},
      {"function f() { return f() + 1 } f()",
       RunOutcome::failed("line 1, column 16: InternalError: too much recursion"),
       "m failed: line 1, column 16: InternalError: too much recursion"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    state_->log_entries.lock()->clear();
    EXPECT_EQ(run(c.source, "m"), c.outcome);
    auto last = last_line();
    ASSERT_TRUE(last);
    const std::string runtime = R"( \(Runtime \d+\.\d\ds\))";
    EXPECT_TRUE(matches(last->text, std::regex_replace(c.end_line, std::regex(R"([.()])"), R"(\$&)") + runtime))
        << last->text;
    EXPECT_EQ(last->color, c.outcome.kind == RunOutcome::Kind::Succeeded ? "green" : "red");
    EXPECT_EQ(last->kind, c.outcome.kind == RunOutcome::Kind::Succeeded ? "status" : "error");
    const bool exit_line = c.outcome.kind == RunOutcome::Kind::Succeeded && !c.outcome.message.empty();
    EXPECT_EQ(line_with("exit: " + c.outcome.message).has_value(), exit_line);
  }
}

TEST(RunClassification, Table) {
  using End = EngineResult::End;
  struct Case {
    EngineResult result;
    bool stop_pending;
    RunOutcome want;
  };
  const Case cases[] = {
      {{End::Completed, "", std::string("left by exit")}, false, RunOutcome::succeeded("")},
      {{End::Threw, "Error: __osr_exit__", std::string("R")}, true, RunOutcome::succeeded("R")},
      {{End::Threw, "Error: x", std::nullopt}, true, RunOutcome::failed("stopped by the user (Stop button)")},
      {{End::Threw, "Error: Error: x", std::nullopt}, false, RunOutcome::failed("Error: x")},
      {{End::Threw, "error: x", std::nullopt}, false, RunOutcome::failed("error: x")},
      {{End::SetupFailed, "osr prelude failed to load: x", std::nullopt}, false,
       RunOutcome::failed("osr prelude failed to load: x")},
      {{End::Fault, "engine ctx", std::nullopt}, false, RunOutcome::failed("internal error (panic): engine ctx")},
      {{End::Fault, "", std::nullopt}, false, RunOutcome::failed("unknown panic")},
  };
  for (const Case& c : cases) {
    SharedState state(default_settings());
    if (c.stop_pending) request_stop(state, "Stop button");
    EXPECT_EQ(classify_run_end(state, c.result), c.want) << c.result.text;
  }
}

TEST_F(RuntimeTest, SyntaxErrorsInThePreludeOrAddOnAreSetupFailures) {
  struct Case {
    std::string prelude;
    std::string addon;
    std::string message;
  };
  const Case cases[] = {
      {"var = ;", "", "osr prelude failed to load: SyntaxError: missing variable name"},
      {"var osr = {};", "throw new Error('no app')", "osr extras failed to load: Error: no app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    state_->log_entries.lock()->clear();
    EngineConfig config = default_engine_config();
    config.prelude = c.prelude;
    config.addon = c.addon;
    EXPECT_EQ(run(request("__osr_log('macro ran', '')"), config), RunOutcome::failed(c.message));
    EXPECT_FALSE(line_with("macro ran")) << "the macro must not run";
    for (const std::string& text : texts()) EXPECT_FALSE(text.starts_with("osr API loaded")) << text;
  }
}

TEST_F(RuntimeTest, AnyPreludeWillDo) {
  EngineConfig config = default_engine_config();
  config.prelude = "var greeting = 'from my prelude';";
  config.addon = "";
  EXPECT_EQ(run(request("__osr_log(greeting, '')"), config), RunOutcome::succeeded(""));
  EXPECT_TRUE(line_with("from my prelude"));
}

// Nothing a run does to its globals, the API or the built-in prototypes is
// seen by the next run, though the API is compiled once for all of them.
TEST_F(RuntimeTest, EveryRunStartsWithFreshGlobals) {
  const std::string probe =
      "osr.log([typeof mine, typeof globalThis.alsoMine, typeof [].extra, typeof ({}).everywhere,"
      " typeof osr.added, typeof osr.log].join(' '));";
  EXPECT_EQ(run(probe +
                "var mine = 1; globalThis.alsoMine = 2; Array.prototype.extra = function () {};"
                "Object.prototype.everywhere = 3; osr.added = 4; osr.log = function () {};"),
            RunOutcome::succeeded(""));
  EXPECT_EQ(run(probe), RunOutcome::succeeded(""));
  EXPECT_EQ(texts().size(), 8u) << testing::PrintToString(texts());
  const std::string fresh = "undefined undefined undefined undefined undefined function";
  EXPECT_EQ(texts()[2], fresh);
  EXPECT_EQ(texts()[6], fresh);
}

// The API compiled once still shows its source and names its file in
// stacks, in the run that compiles it and in later ones.
TEST_F(RuntimeTest, ApiCompiledOnceKeepsItsSourceAndFile) {
  const std::string probe =
      "osr.log(String(osr.log).indexOf('function') === 0 ? 'source kept' : String(osr.log));"
      "osr.log({toString: function () {"
      "  var stack = new Error().stack; return /osr-api\\.js:\\d+/.test(stack) ? 'file kept' : stack; }});";
  EngineConfig fresh_text = default_engine_config();
  fresh_text.prelude += "\n// not compiled before";
  for (int i = 0; i < 2; ++i) {
    state_->log_entries.lock()->clear();
    EXPECT_EQ(run(request(probe), fresh_text), RunOutcome::succeeded(""));
    EXPECT_TRUE(line_with("source kept")) << testing::PrintToString(texts());
    EXPECT_TRUE(line_with("file kept")) << testing::PrintToString(texts());
  }
}

// Preludes of the same name but another text are each run as written.
TEST_F(RuntimeTest, EachPreludeTextRunsAsWritten) {
  for (const std::string word : {"first", "second", "first"}) {
    state_->log_entries.lock()->clear();
    EngineConfig config = default_engine_config();
    config.prelude = "var greeting = '" + word + "';";
    config.addon = "";
    EXPECT_EQ(run(request("__osr_log(greeting, '')"), config), RunOutcome::succeeded(""));
    EXPECT_TRUE(line_with(word)) << testing::PrintToString(texts());
  }
}

TEST_F(RuntimeTest, AsyncCodeStopsAtItsFirstAwait) {
  EXPECT_EQ(run("async function f() { osr.log('before'); await null; osr.log('after'); }\n"
                "f();\n"
                "Promise.resolve().then(function () { osr.log('then'); });\n"
                "osr.log('top level done');"),
            RunOutcome::succeeded(""));
  EXPECT_TRUE(line_with("before"));
  EXPECT_TRUE(line_with("top level done"));
  EXPECT_FALSE(line_with("after"));
  EXPECT_FALSE(line_with("then"));
}

TEST_F(RuntimeTest, OnlyOneOfConcurrentStartsIsAdmitted) {
  constexpr int kCallers = 8;
  std::atomic<int> ready{0};
  std::atomic<int> admitted{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kCallers) std::this_thread::yield();
      if (start("osr.log('running " + std::to_string(i) + "'); osr.sleep(60000);", "run" + std::to_string(i))) {
        ++admitted;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(admitted.load(), 1);
  const RunRecord record = state_->run.copy();
  ASSERT_TRUE(wait_for_line("running " + record.name.substr(3)));

  // A start while the run is active changes nothing of it.
  EXPECT_FALSE(start("osr.log('late')", "late"));
  const RunRecord after = state_->run.copy();
  EXPECT_EQ(after.name, record.name);
  EXPECT_EQ(after.started_at, record.started_at);
  EXPECT_EQ(after.outcome, RunOutcome::none());

  request_stop(*state_, "Stop button");
  wait_for_end();
  EXPECT_EQ(outcome(), RunOutcome::failed("stopped by the user (Stop button)"));
  EXPECT_FALSE(line_with("late"));
}

// A stop ends a pause within one 50 ms slice; a macro that catches the stop
// error and finishes on its own completes.
TEST_F(RuntimeTest, StopEndsAPause) {
  SKIP_TIMING_TEST_UNDER_TSAN();
  struct Case {
    std::string source;
    RunOutcome outcome;
  };
  const Case cases[] = {
      {"osr.log('waiting'); osr.sleep(10000);", RunOutcome::failed("stopped by the user (Stop button)")},
      {"osr.log('waiting'); try { osr.sleep(10000) } catch (e) { osr.log('caught: ' + e.message) }",
       RunOutcome::succeeded("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    state_->log_entries.lock()->clear();
    ASSERT_TRUE(start(c.source));
    ASSERT_TRUE(wait_for_line("waiting"));
    const auto stopped_at = std::chrono::steady_clock::now();
    request_stop(*state_, "Stop button");
    wait_for_end();
    // Ends well before the 30 s limit; how soon is measured by the benchmark.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 3s * test::kSanitizerSlowdown);
    EXPECT_EQ(outcome(), c.outcome);
  }
  EXPECT_TRUE(line_with("caught: __osr_stop__: stopped by the user"));
}

// The program that ends at once, its run still in the engine (waiting on an
// X server that stopped answering), writes the run's end line for it; the run
// does not write a second one when it ends after all, and the next run writes
// its own.
TEST_F(RuntimeTest, ARunCutShortByTheProgramsEndHasOneEndLine) {
  ASSERT_TRUE(start("osr.log('waiting'); osr.sleep(600000);", "held.d.js"));
  ASSERT_TRUE(wait_for_line("waiting"));
  const auto end_lines = [&] {
    std::vector<LogEntry> found;
    for (const LogEntry& e : log()) {
      if (e.text.starts_with("held.d.js failed:")) found.push_back(e);
    }
    return found;
  };

  log_run_cut_short(*state_);
  auto lines = end_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].text.starts_with("held.d.js failed: stopped by the user (Runtime ")) << lines[0].text;
  EXPECT_EQ(lines[0].run, "held.d.js");
  EXPECT_EQ(lines[0].kind, "error");
  log_run_cut_short(*state_);

  request_stop(*state_, "the app is closing");
  wait_for_end();
  EXPECT_EQ(end_lines().size(), 1u);
  EXPECT_EQ(outcome(), RunOutcome::failed("stopped by the user (the app is closing)"));

  log_run_cut_short(*state_);  // no run in the engine: nothing to write
  EXPECT_EQ(run("osr.log('next');", "next.d.js"), RunOutcome::succeeded(""));
  EXPECT_TRUE(last_line()->text.starts_with("next.d.js completed")) << last_line()->text;
  EXPECT_EQ(end_lines().size(), 1u);
}

// Script that never calls the program is ended by a stop too, also when it
// catches whatever it is thrown.
TEST_F(RuntimeTest, StopEndsScriptThatNeverCallsANative) {
  SKIP_TIMING_TEST_UNDER_TSAN();
  const std::string loops[] = {
      "while (true) {}",
      "while (true) { try { while (true) {} } catch (e) {} }",
      "while (true) { try { osr.sleep(5) } catch (e) {} }",
      "while (true) { try { osr.__bridge('appVersion') } catch (e) {} }",
      "try { osr.exit('finished') } catch (e) {} while (true) {}",
  };
  for (const std::string& loop : loops) {
    SCOPED_TRACE(loop);
    state_->log_entries.lock()->clear();
    ASSERT_TRUE(start("osr.log('looping'); " + loop));
    ASSERT_TRUE(wait_for_line("looping"));
    const auto stopped_at = std::chrono::steady_clock::now();
    request_stop(*state_, "Stop button");
    wait_for_end();
    // Ends well before the 30 s limit; how soon is measured by the benchmark.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 3s * test::kSanitizerSlowdown);
    // After osr.exit the exit wins, as for a stop seen in a native.
    EXPECT_EQ(outcome(), loop.starts_with("try { osr.exit")
                             ? RunOutcome::succeeded("finished")
                             : RunOutcome::failed("stopped by the user (Stop button)"));
  }
}

// The run's thread and its watchdog carry their own names while the run goes on.
TEST_F(RuntimeTest, TheRunAndItsWatchdogCarryTheirNames) {
  ASSERT_TRUE(start("osr.log('waiting'); osr.sleep(600000);"));
  ASSERT_TRUE(wait_for_line("waiting"));
  EXPECT_GE(test::threads_named("macro"), 1u);
  // The watchdog names itself as it starts, which the run does not wait for.
  EXPECT_TRUE(test::wait_until([] { return test::threads_named("script-watch") >= 1; }, 30s));
  request_stop(*state_, "Stop button");
  wait_for_end();
}

// CPU time used by the threads named "macro": the run's own.
std::chrono::milliseconds macro_thread_cpu() {
  std::chrono::milliseconds total{0};
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != "macro") continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The fields after the name, which ends with the last ')': utime and stime are the 12th and 13th.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
      if (i >= 12) ticks += std::stol(field);
    }
    total += std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
  }
  return total;
}

// The processor time this process has used, all its threads together.
std::chrono::nanoseconds process_cpu() {
  timespec used{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

// A recursion that catches its own "too much recursion" runs at the bottom of
// the stack for good; a stop and the time limit end it all the same, with the
// usual end line.
TEST_F(RuntimeTest, StopAndTheTimeLimitEndARecursionThatCatchesItsOwnErrors) {
  SKIP_TIMING_TEST_UNDER_TSAN();
  const std::string recursion = "function f(){try{f()}catch(e){f()}} f()";
  ASSERT_TRUE(start(recursion));
  // Seconds of CPU: well past the first "too much recursion", however busy the machine.
  ASSERT_TRUE(test::wait_until([] { return macro_thread_cpu() >= 3s; }, 120s));
  const auto cpu_at_stop = process_cpu();
  request_stop(*state_, "Stop button");
  wait_for_end();
  // It had gone on for minutes; how soon it ends is measured by the benchmark.
  // Counted in processor time, which a busy machine does not stretch.
  EXPECT_LT(process_cpu() - cpu_at_stop, 5s * test::kSanitizerSlowdown);
  EXPECT_EQ(outcome(), RunOutcome::failed("stopped by the user (Stop button)"));
  EXPECT_TRUE(
      matches(last_line()->text, R"(test\.d\.js failed: stopped by the user \(Stop button\) \(Runtime \d+\.\d\ds\))"))
      << last_line()->text;

  EngineConfig config = default_engine_config();
  config.script_time_limit = 6s;
  EXPECT_EQ(
      run(request(recursion), config),
      RunOutcome::failed("InternalError: the script ran for 6 s without calling an osr function (an endless loop?)"));
  EXPECT_TRUE(matches(last_line()->text,
                      R"(test\.d\.js failed: InternalError: the script ran for 6 s .* \(Runtime \d+\.\d\ds\))"))
      << last_line()->text;
}

TEST_F(RuntimeTest, ScriptThatNeverCallsANativeHitsTheTimeLimit) {
  EngineConfig config = default_engine_config();
  config.script_time_limit = 300ms;
  // Calling the program, or waiting in it, does not count.
  EXPECT_EQ(run(request("var t = __osr_now(); while (__osr_now() - t < 600) {} osr.sleep(400);"), config),
            RunOutcome::succeeded(""));
  const std::string limit =
      "InternalError: the script ran for 0.3 s without calling an osr function (an endless loop?)";
  EXPECT_EQ(run(request("while (true) { try { while (true) {} } catch (e) {} }"), config), RunOutcome::failed(limit));
  EXPECT_TRUE(matches(last_line()->text, "test\\.d\\.js failed: " + std::regex_replace(limit, std::regex(R"([.()?])"), R"(\$&)") +
                                             R"( \(Runtime \d+\.\d\ds\))"))
      << last_line()->text;
}

TEST_F(RuntimeTest, VisualChartBlocksAdmissionUntilItExpires) {
  state_->chart_request.lock()->expiry = std::chrono::steady_clock::now() + 30s;
  EXPECT_FALSE(start("osr.log('ran')"));
  EXPECT_FALSE(state_->engine_running.load());
  state_->chart_request.lock()->expiry = std::chrono::steady_clock::now();
  EXPECT_EQ(run("osr.log('ran')"), RunOutcome::succeeded(""));
}

TEST_F(RuntimeTest, MacroCallReplyGoesToItsConnectedClient) {
  state_->ext_clients.lock()->push_back(ExtClient{"Chrome", 7, true});
  RunRequest r = request("osr.log('in the call')", "m.d.js");
  r.call = MacroCallInfo{"call-1", "Folder/m.d.js", 7};
  EXPECT_EQ(run(std::move(r), default_engine_config()), RunOutcome::succeeded(""));

  for (const LogEntry& e : log()) {
    EXPECT_EQ(e.run, "Folder/m.d.js") << e.text;
    EXPECT_EQ(e.call_id, "call-1") << e.text;
  }
  EXPECT_FALSE(state_->run.copy().macro_call.has_value());
  auto results = state_->macro_call_results.copy();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results["call-1"].client_id, 7u);
  EXPECT_EQ(to_compact_json(results["call-1"].message),
            R"({"error":"","id":"call-1","lastSeq":)" + std::to_string(state_->log_seq.load()) +
                R"(,"ok":true,"type":"macro_call_done","value":null})");

  // The same id again replaces the undelivered reply.
  r = request("throw new Error('second')", "m.d.js");
  r.call = MacroCallInfo{"call-1", "Folder/m.d.js", 7};
  EXPECT_EQ(run(std::move(r), default_engine_config()), RunOutcome::failed("line 1, column 7: second"));
  results = state_->macro_call_results.copy();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results["call-1"].message["ok"], false);
  EXPECT_EQ(results["call-1"].message["error"], "line 1, column 7: second");

  // A call whose connection has gone is answered nowhere.
  r = request("osr.log('x')", "m.d.js");
  r.call = MacroCallInfo{"call-2", "Folder/m.d.js", 8};
  EXPECT_EQ(run(std::move(r), default_engine_config()), RunOutcome::succeeded(""));
  EXPECT_EQ(state_->macro_call_results.copy().count("call-2"), 0u);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

size_t address_space_in_use() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// Threads with a run's stack size that wait until the object goes. Earlier
// runs of this process may have left stacks of that size for the thread
// library to reuse; held by these threads, they cannot serve a new run.
class StackHolders {
 public:
  explicit StackHolders(int count) {
    for (int i = 0; i < count; ++i) {
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setstacksize(&attr, kMacroThreadStackBytes);
      pthread_t thread;
      if (pthread_create(&thread, &attr, &StackHolders::hold, this) == 0) threads_.push_back(thread);
      pthread_attr_destroy(&attr);
    }
  }
  ~StackHolders() {
    {
      std::lock_guard guard(mutex_);
      released_ = true;
    }
    cv_.notify_all();
    for (pthread_t t : threads_) pthread_join(t, nullptr);
  }

 private:
  static void* hold(void* self) {
    auto* holders = static_cast<StackHolders*>(self);
    std::unique_lock lock(holders->mutex_);
    holders->cv_.wait(lock, [holders] { return holders->released_; });
    return nullptr;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<pthread_t> threads_;
};

// When the "macro" thread cannot be made, the start is refused and leaves
// nothing behind: the next start is admitted.
TEST_F(RuntimeTest, ThreadCreationFailureRefusesTheStart) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve address space of their own";
  const auto earlier = std::chrono::steady_clock::now() - 5s;
  {
    auto record = state_->run.lock();
    record->name = "first.d.js";
    record->started_at = earlier;
    record->outcome = RunOutcome::succeeded("");
  }
  request_stop(*state_, "earlier stop");

  std::optional<StackHolders> holders(std::in_place, 4);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = address_space_in_use() + (size_t{64} << 20);  // no room for a 256 MiB stack
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
  const bool started = start("osr.log('second')", "second.d.js");
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);
  holders.reset();

  EXPECT_FALSE(started);
  EXPECT_FALSE(state_->engine_running.load());
  const RunRecord after = state_->run.copy();
  EXPECT_EQ(after.name, "first.d.js");
  EXPECT_EQ(after.started_at, earlier);
  EXPECT_EQ(after.outcome, RunOutcome::succeeded(""));
  EXPECT_TRUE(state_->stop_requested.load());
  EXPECT_EQ(stop_reason(*state_), "earlier stop");

  EXPECT_EQ(run("osr.log('third')", "third.d.js"), RunOutcome::succeeded(""));
  EXPECT_TRUE(line_with("third"));
}

}  // namespace
}  // namespace ostrel
