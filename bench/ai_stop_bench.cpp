// How soon a stop ends a run whose AI request waits on a provider that never
// answers (the goal is 200 ms, against the provider's 120 s time-out).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/macro_run.h"
#include "runtime/script_engine.h"
#include "shared/shared_state.h"
#include "support/fake_http_server.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace ostrel {
namespace {

using Clock = std::chrono::steady_clock;

void BM_StopDuringASlowAiReply(benchmark::State& st) {
  start_script_engine();
  test::ScopedEnv env;
  env.unset("DISPLAY");  // the run's failsafe watch stays idle
  test::TempHome home;
  test::FakeHttpServer provider(test::replies_in_order({test::FakeHttpReply{200, {}, "", true}}));
  auto state = std::make_shared<SharedState>(default_settings());
  {
    auto settings = state->settings.lock();
    settings->aiProvider = "local";
    settings->localAIBaseURL = provider.url("/v1");
    settings->localAIModel = "bench";
  }
  std::vector<double> samples;
  for (auto _ : st) {
    const size_t asked = provider.requests().size() + 1;
    if (!start_macro_run_default(state, "bench.d.js", "osr.ai.ask('Take your time');")) {
      st.SkipWithError("the run was refused");
      break;
    }
    if (!provider.wait_for_requests(asked)) {
      st.SkipWithError("the request never arrived");
      break;
    }
    const auto stopped_at = Clock::now();
    request_stop(*state, "bench");
    while (state->engine_running.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const std::chrono::duration<double> elapsed = Clock::now() - stopped_at;
    st.SetIterationTime(elapsed.count());
    samples.push_back(elapsed.count() * 1000.0);
  }
  if (!samples.empty()) {
    std::sort(samples.begin(), samples.end());
    st.counters["median_ms"] = samples[samples.size() / 2];
    st.counters["max_ms"] = samples.back();
  }
}
BENCHMARK(BM_StopDuringASlowAiReply)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel
