// The macro runtime on real SpiderMonkey: how soon a started run makes its
// first native call (thread, context, natives, prelude, add-on), how many
// bridge calls per second a macro loop makes, and how soon a Stop ends a
// script that never calls the program: an endless loop, and a recursion that
// catches its own errors.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/macro_run.h"
#include "runtime/script_engine.h"
#include "shared/shared_state.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace ostrel {
namespace {

using Clock = std::chrono::steady_clock;

// A state that logs to a log.txt of its own, as the application does. No X
// display: the runs' failsafe watch stays idle whatever the real pointer does.
struct BenchState {
  BenchState() { env.unset("DISPLAY"); }
  test::ScopedEnv env;
  test::TempDir dir;
  std::shared_ptr<SharedState> state =
      std::make_shared<SharedState>(default_settings(), LogFile::open_append(dir.path() / "log.txt"));

  void wait_for_end() const {
    while (state->engine_running.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
};

// Start to first native, over 50 runs; the counter holds the median (goal:
// well under the 10 ms of a whole trivial run on a quiet machine).
void BM_RunStartToFirstNativeCall(benchmark::State& st) {
  start_script_engine();
  BenchState bench;
  std::vector<double> samples;
  for (auto _ : st) {
    // Lines before the macro's own: "{} started" and "osr API loaded".
    const uint64_t first_native_line = bench.state->log_seq.load() + 3;
    const auto started = Clock::now();
    if (!start_macro_run_default(bench.state, "bench.d.js", "__osr_log('first', '')")) {
      st.SkipWithError("the run was refused");
      break;
    }
    while (bench.state->log_seq.load() < first_native_line) std::this_thread::yield();
    const std::chrono::duration<double> elapsed = Clock::now() - started;
    st.SetIterationTime(elapsed.count());
    samples.push_back(elapsed.count() * 1000.0);
    bench.wait_for_end();
  }
  if (!samples.empty()) {
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    st.counters["median_ms"] = samples[samples.size() / 2];
  }
}
BENCHMARK(BM_RunStartToFirstNativeCall)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

// 100,000 calls of "appVersion" through __osr_bridge, timed by the macro.
void BM_BridgeCallsFromAMacroLoop(benchmark::State& st) {
  start_script_engine();
  BenchState bench;
  constexpr int kCalls = 100000;
  const std::string macro = "var t = __osr_now();\n"
                            "for (var i = 0; i < " + std::to_string(kCalls) + "; i++) __osr_bridge('appVersion', '{}');\n"
                            "__osr_set('bridge_ms', __osr_now() - t);";
  double calls_per_second = 0.0;
  for (auto _ : st) {
    if (!start_macro_run_default(bench.state, "bench.d.js", macro)) {
      st.SkipWithError("the run was refused");
      break;
    }
    bench.wait_for_end();
    const auto ms = get_variable(*bench.state, "BRIDGE_MS");
    if (!ms || !ms->is_number()) {
      st.SkipWithError("the macro did not finish");
      break;
    }
    st.SetIterationTime(ms->get<double>() / 1000.0);
    calls_per_second = kCalls / (ms->get<double>() / 1000.0);
  }
  st.counters["calls_per_s"] = calls_per_second;
}
BENCHMARK(BM_BridgeCallsFromAMacroLoop)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Stop to the end of a run that never calls the program (but for its first
// lines), so that only the engine's interrupt can end it; the stop comes
// `settle` after the run has logged `lines` lines. The counter holds the median.
void measure_stop(benchmark::State& st, const std::string& macro, uint64_t lines, std::chrono::milliseconds settle) {
  start_script_engine();
  BenchState bench;
  std::vector<double> samples;
  for (auto _ : st) {
    const uint64_t last_line = bench.state->log_seq.load() + lines;
    if (!start_macro_run_default(bench.state, "bench.d.js", macro)) {
      st.SkipWithError("the run was refused");
      break;
    }
    while (bench.state->log_seq.load() < last_line) std::this_thread::yield();
    std::this_thread::sleep_for(settle);
    const auto stopped = Clock::now();
    request_stop(*bench.state, "bench");
    bench.wait_for_end();
    const std::chrono::duration<double> elapsed = Clock::now() - stopped;
    st.SetIterationTime(elapsed.count());
    samples.push_back(elapsed.count() * 1000.0);
  }
  if (!samples.empty()) {
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    st.counters["median_ms"] = samples[samples.size() / 2];
  }
}

// `while (true) {}`, stopped once it logged that it loops, over 20 runs.
void BM_StopEndsAnEndlessLoop(benchmark::State& st) {
  measure_stop(st, "__osr_log('looping', ''); while (true) {}", 3, std::chrono::milliseconds(0));
}
BENCHMARK(BM_StopEndsAnEndlessLoop)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// A recursion that catches its own "too much recursion", stopped 3 s after
// "osr API loaded", when it has long been at the bottom of the stack the
// script may use; over 5 runs (goal: under 1 s).
void BM_StopEndsARecursionThatCatchesItsOwnErrors(benchmark::State& st) {
  measure_stop(st, "function f(){try{f()}catch(e){f()}} f()", 2, std::chrono::milliseconds(3000));
}
BENCHMARK(BM_StopEndsARecursionThatCatchesItsOwnErrors)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// An 8 MB and a 16 MB string crossing into the program, next to
// the engine's own JSON.stringify of the same string in the same run: each
// macro times itself, and the rows hold milliseconds.
void run_big_value(benchmark::State& st, const std::string& timed) {
  start_script_engine();
  BenchState bench;
  const std::string macro = "var big = 'abcdefghijklmnop'.repeat(" + std::to_string(st.range(0)) +
                            " * 65536); big.charCodeAt(0);\n"
                            "var t = __osr_now();\n" + timed + "\n__osr_set('big_ms', __osr_now() - t);";
  for (auto _ : st) {
    if (!start_macro_run_default(bench.state, "bench.d.js", macro)) {
      st.SkipWithError("the run was refused");
      break;
    }
    bench.wait_for_end();
    const auto ms = get_variable(*bench.state, "BIG_MS");
    if (!ms || !ms->is_number()) {
      st.SkipWithError("the macro did not finish");
      break;
    }
    st.SetIterationTime(ms->get<double>() / 1000.0);
  }
  st.counters["MB"] = static_cast<double>(st.range(0));
}

void BM_BigStringEngineStringify(benchmark::State& st) { run_big_value(st, "JSON.stringify(big);"); }
BENCHMARK(BM_BigStringEngineStringify)->Arg(8)->Arg(16)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BigStringSetVar(benchmark::State& st) { run_big_value(st, "osr.setVar('big', big);"); }
BENCHMARK(BM_BigStringSetVar)->Arg(8)->Arg(16)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BigStringBridgeArgument(benchmark::State& st) { run_big_value(st, "osr.__bridge('appVersion', {text: big});"); }
BENCHMARK(BM_BigStringBridgeArgument)->Arg(8)->Arg(16)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel
