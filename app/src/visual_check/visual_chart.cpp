#include "visual_check/visual_chart.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shared/shared_state.h"
#include "visual_compat/visual_compat.h"

namespace ostrel {
namespace {

constexpr std::string_view kBusy = "Finish the running macro or self-test before checking visual compatibility.";
constexpr std::string_view kOtherOwner = "Another visual compatibility check is using the app. Wait for it to finish.";
constexpr std::string_view kUnknownAction = "visual_chart: supported actions are show, status, capture, hide";
constexpr std::string_view kBadNonce = "visual_chart requires a 32-bit nonce";
constexpr std::string_view kNotReady = "The desktop chart is not ready. ";

constexpr uint64_t kReadyFrames = 2;

enum class ChartAction { Show, Status, Capture, Hide };

// A 32-bit float as the number its shortest text names (0.45f is written
// 0.45, not 0.449999988079071); null when not finite.
Json float_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, value);
  double wide = value;
  std::from_chars(text, written.ptr, wide);
  return Json(wide);
}

bool chart_active(const VisualChartState& chart, MonotonicTime now) { return chart.expiry && now < *chart.expiry; }

Json chart_status(const VisualChartState& chart) {
  return Json{{"error", chart.error}, {"ready", chart.frames_drawn >= kReadyFrames}, {"scale", float_json(chart.scale)}};
}

// "show" when "action" is absent or not text; nothing for an unknown action.
std::optional<ChartAction> read_action(const Json& message) {
  const Json* action = json_member(message, "action");
  if (action == nullptr || !action->is_string()) return ChartAction::Show;
  const std::string& name = action->get_ref<const std::string&>();
  if (name == "show") return ChartAction::Show;
  if (name == "status") return ChartAction::Status;
  if (name == "capture") return ChartAction::Capture;
  if (name == "hide") return ChartAction::Hide;
  return std::nullopt;
}

// An integer JSON number from 0 to 4294967295; a fraction (7.0 included),
// a negative or larger number, or anything else gives nothing.
std::optional<uint32_t> read_nonce(const Json& message) {
  const Json* nonce = json_member(message, "nonce");
  if (nonce == nullptr || !nonce->is_number_integer()) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  if (nonce->is_number_unsigned()) {
    const uint64_t value = nonce->get<uint64_t>();
    if (value > kMax) return std::nullopt;
    return static_cast<uint32_t>(value);
  }
  const int64_t value = nonce->get<int64_t>();
  if (value < 0 || static_cast<uint64_t>(value) > kMax) return std::nullopt;
  return static_cast<uint32_t>(value);
}

bool runs_or_self_test_active(SharedState& state) {
  if (state.engine_running.load() || browser_run_active(state)) return true;
  return state.self_test.lock()->running;
}

std::optional<Json> lookup_app_window_var(const std::map<std::string, Json>& variables) {
  auto it = variables.find("!APP_WINDOW");
  if (it == variables.end()) return std::nullopt;
  return it->second;
}

// Captures the display under the window; runs with no application lock held.
Result<Json> capture_chart(SharedState& state, float scale) {
  std::optional<Json> window;
  {
    auto variables = state.variables.lock();
    window = lookup_app_window_var(*variables);
  }
  auto captured = capture_visual_compat_area(Json{{"displayHint", window.value_or(Json(nullptr))}});
  if (!captured) return captured;
  return Json{{"capture", std::move(*captured)}, {"scale", float_json(scale)}};
}

}  // namespace

Result<Json> visual_chart_action(SharedState& state, uint64_t owner, const Json& message) {
  return visual_chart_action(state, owner, message, state.clock->now());
}

Result<Json> visual_chart_action(SharedState& state, uint64_t owner, const Json& message, MonotonicTime now) {
  if (runs_or_self_test_active(state)) return Error::busy(std::string(kBusy));

  float capture_scale = 0.0f;
  {
    auto chart = state.chart_request.lock();
    if (chart_active(*chart, now) && chart->owner != owner) return Error::busy(std::string(kOtherOwner));
    const auto action = read_action(message);
    if (!action) return Error::invalid(std::string(kUnknownAction));
    switch (*action) {
      case ChartAction::Show: {
        const auto nonce = read_nonce(message);
        if (!nonce) return Error::invalid(std::string(kBadNonce));
        chart->error.clear();
        chart->expiry = now + kChartShowTime;
        chart->owner = owner;
        chart->frames_drawn = 0;
        chart->nonce = *nonce;
        chart->scale = 0.0f;
        if (auto window = state.gui_context.copy()) {
          window->bring_to_front();
          window->request_repaint();
        }
        return chart_status(*chart);
      }
      case ChartAction::Status:
        return chart_status(*chart);
      case ChartAction::Hide:
        chart->expiry.reset();
        return chart_status(*chart);
      case ChartAction::Capture:
        if (chart->frames_drawn < kReadyFrames || !chart_active(*chart, now) || !chart->error.empty()) {
          return Error::busy(std::string(kNotReady) + chart->error);
        }
        capture_scale = chart->scale;
        break;
    }
  }
  // The chart stays up; it may end while the capture runs.
  return capture_chart(state, capture_scale);
}

}  // namespace ostrel
