#include "runtime/failsafe.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "backend/desktop_backend.h"
#include "backend/input_backend.h"
#include "backend/x11_backend.h"
#include "common/named_thread.h"
#include "input/mouse_methods.h"
#include "input/typing_methods.h"
#include "overlay/overlay.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {

constexpr std::chrono::milliseconds kPollInterval{50};
// A run's end waits this long for its release of input, then asks whether the
// X server still answers, waiting this long for its answer, and so on.
constexpr std::chrono::milliseconds kReleaseGrace{40};
constexpr std::chrono::milliseconds kServerAnswerWait{150};
constexpr double kBoxHalfSize = 12.0;

constexpr std::string_view kHeldKeys[] = {"KEY_DOWN",  "KEY_UP",   "KEY_LEFT", "KEY_RIGHT", "KEY_SPACE",
                                          "KEY_SHIFT", "KEY_CTRL", "KEY_ALT",  "KEY_META"};

// At most this many distinct held texts are kept; the oldest go first. A
// macro that keeps holding new texts without letting go cannot grow it.
constexpr size_t kHeldTextLimit = 64;

struct HeldTexts {
  std::mutex mutex;
  std::vector<std::string> texts;  // oldest first, no repeats
  std::vector<uint32_t> buttons;   // no repeats
};

HeldTexts& held_texts() {
  static HeldTexts* held = new HeldTexts;  // never destroyed: detached threads may release at exit
  return *held;
}

void corner_abort_watchdog(const std::shared_ptr<SharedState>& state,
                           const std::shared_ptr<const std::atomic<bool>>& run_active) {
  const std::string corner_setting = settings_snapshot(*state).failsafeCorner;
  const std::optional<ScreenPoint> corner = failsafe_corner_point(cached_display_list());
  const bool armed = corner_setting == "top-left" && corner.has_value();
  if (armed && settings_snapshot(*state).playDesktopAnimations) overlay_show_corner_marker(corner_setting);

  // A pointer already in the corner must leave it and come back to trigger.
  bool was_inside = false;
  if (armed) {
    if (auto pointer = query_mouse_position()) was_inside = in_failsafe_box(*pointer, *corner);
  }
  if (!run_active->load()) return;
  WaitClock& clock = *state->clock;
  if (!armed) {
    while (run_active->load()) clock.sleep_for(kPollInterval);
    return;
  }
  for (;;) {
    clock.sleep_for(kPollInterval);
    // A watch that outlives its run must not stop the next one.
    if (!run_active->load()) return;
    if (auto pointer = query_mouse_position()) {
      const bool inside = in_failsafe_box(*pointer, *corner);
      if (inside && !was_inside) {
        const std::string reason = "mouse moved into the " + corner_setting + " corner";
        request_stop(*state, reason);
        append_log(*state, "error", "FAILSAFE: " + reason + " — run aborted, held keys released", "red");
        release_held_keys();
        return;
      }
      was_inside = inside;
    }
    if (!run_active->load()) return;
  }
}

}  // namespace

bool start_failsafe_watch(std::shared_ptr<SharedState> state, std::shared_ptr<const std::atomic<bool>> run_active) {
  return start_named_thread(
             "failsafe",
             [state = std::move(state), run_active = std::move(run_active), tag = RunLogScope::current()] {
               // It watches for the run: its line belongs to the run.
               std::optional<RunLogScope> scope;
               if (tag) scope.emplace(*tag);
               corner_abort_watchdog(state, run_active);
             })
      .ok();
}

void release_held_keys() {
  for (std::string_view key : kHeldKeys) {
    (void)send_text("${" + std::string(key) + "}", false);
  }
  release_macro_input();
}

void release_input_at_run_end(bool stopped) {
  struct Released {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
  };
  auto released = std::make_shared<Released>();
  auto release = [stopped, released] {
    if (stopped) {
      release_held_keys();
    } else {
      release_macro_input();
    }
    {
      std::lock_guard guard(released->mutex);
      released->done = true;
    }
    released->done_changed.notify_all();
  };
  if (!start_named_thread("input-release", release)) {
    release();
    return;
  }
  std::unique_lock lock(released->mutex);
  for (;;) {
    if (released->done_changed.wait_for(lock, kReleaseGrace, [&] { return released->done; })) return;
    lock.unlock();
    const bool silent = x_server_silent(kServerAnswerWait);
    lock.lock();
    if (silent && !released->done) return;
  }
}

void release_macro_input() {
  std::vector<std::string> texts;
  std::vector<uint32_t> buttons;
  {
    std::lock_guard guard(held_texts().mutex);
    texts.swap(held_texts().texts);
    buttons.swap(held_texts().buttons);
  }
  for (const std::string& text : texts) (void)send_text(text, false);
  for (uint32_t number : buttons) {
    // Only the release, where the pointer is now: a move would be input the macro never asked for.
    auto button = mouse_button(number);
    if (!button) continue;
    InputActions release;
    push_input_action(release, InputAction::ButtonUp{*button});
    (void)run_input_actions(release);
  }
}

void note_keys_held(const std::string& text) {
  if (text.empty()) return;
  std::lock_guard guard(held_texts().mutex);
  auto& texts = held_texts().texts;
  if (std::find(texts.begin(), texts.end(), text) != texts.end()) return;
  if (texts.size() == kHeldTextLimit) texts.erase(texts.begin());
  texts.push_back(text);
}

void note_keys_released(const std::string& text) {
  std::lock_guard guard(held_texts().mutex);
  auto& texts = held_texts().texts;
  texts.erase(std::remove(texts.begin(), texts.end(), text), texts.end());
}

void note_button_held(uint32_t button) {
  std::lock_guard guard(held_texts().mutex);
  auto& buttons = held_texts().buttons;
  if (std::find(buttons.begin(), buttons.end(), button) == buttons.end()) buttons.push_back(button);
}

void note_button_released(uint32_t button) {
  std::lock_guard guard(held_texts().mutex);
  std::erase(held_texts().buttons, button);
}

std::optional<ScreenPoint> failsafe_corner_point(const std::vector<DisplayRect>& displays) {
  auto display = primary_display(displays);
  if (!display) return std::nullopt;
  return ScreenPoint{display->x, display->y};
}

bool in_failsafe_box(ScreenPoint pointer, ScreenPoint corner) {
  return std::abs(pointer.x - corner.x) <= kBoxHalfSize && std::abs(pointer.y - corner.y) <= kBoxHalfSize;
}

std::optional<ScreenPoint> query_mouse_position() {
  auto position = desktop_backend()->pointer_position();
  if (!position) return std::nullopt;
  return ScreenPoint{static_cast<double>(position->x), static_cast<double>(position->y)};
}

}  // namespace ostrel
