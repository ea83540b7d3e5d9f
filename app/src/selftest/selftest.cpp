#include "selftest/selftest.h"

#include <chrono>
#include <string_view>
#include <thread>

#include "shared/shared_state.h"

namespace ostrel {
namespace {

// Result key -> variable.
constexpr std::pair<std::string_view, std::string_view> kPublished[] = {
    {"capture_fps", "!CAPTURE_FPS"},       {"capture_lag_ms", "!CAPTURE_LAG_MS"},
    {"capture_age_ms", "!CAPTURE_AGE_MS"}, {"gap_p90_ms", "!CAPTURE_GAP_MS"},
    {"stalls_gt50", "!CAPTURE_STALLS"},    {"input_lag_ms", "!INPUT_LAG_MS"},
    {"round_trip_ms", "!LOOP_LAG_MS"},     {"scan_ms", "!SCAN_MS"},
};

}  // namespace

Result<Json> run_selftest(SharedState&) {
  // Not built yet.
  return Error{"the self-test is not built yet"};
}

void publish_selftest_vars(SharedState& state, const Json& result) {
  if (!result.is_object()) return;
  auto vars = state.variables.lock();
  for (const auto& [key, name] : kPublished) {
    auto it = result.find(std::string(key));
    if (it != result.end()) vars->insert_or_assign(std::string(name), *it);
  }
}

void startup_selftest_thread(std::shared_ptr<SharedState> state) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  (void)run_selftest(*state);
}

void paint_beacon_strip(FrameContext&, SelfTestState&) {
  // Not built yet: nothing sets the self-test running.
}

}  // namespace ostrel
