/*
 * Tracks the single browser call allowed at a time in shared state and builds its messages.
 * record_browser_call stores the call with its client, an answering client's message is accepted
 * once if its id matches, and a disconnecting client's call gets a disconnected error as its
 * answer. await_browser_call_answer polls for that answer and turns it into a result, or sends a
 * cancel message to the client on stop or timeout.
 */
#include "shared/browser_calls.h"

#include <unistd.h>

#include <charconv>

#include "shared/shared_state.h"
#include "shared/stop_error.h"

namespace ostrel {

std::string make_browser_call_id() {
  using namespace std::chrono;
  // Seconds and nanoseconds are split so the double keeps the sub-second part: 5,250,000,000 ns
  // gives 5250 ms and the id "browser-call-<pid>-5250".
  const auto since_epoch = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  const double millis =
      (static_cast<double>(since_epoch / 1'000'000'000) + static_cast<double>(since_epoch % 1'000'000'000) / 1e9) *
      1000.0;
  char digits[64];
  const auto written = std::to_chars(digits, digits + sizeof digits, millis, std::chars_format::fixed);
  return "browser-call-" + std::to_string(::getpid()) + "-" + std::string(digits, written.ptr);
}

Json browser_call_message(const std::string& call_id, const std::string& macro_name, Json args, Json options) {
  return Json{{"type", "browser_call"},
              {"id", call_id},
              {"name", macro_name},
              {"args", std::move(args)},
              {"options", std::move(options)}};
}

Json cancel_browser_call_message(const std::string& call_id) {
  return Json{{"type", "cancel_browser_call"}, {"id", call_id}};
}

bool record_browser_call(SharedState& state, const std::string& call_id, uint64_t client_id) {
  auto pending = state.pending_browser_call.lock();
  // Refused while any call is pending, whatever its id.
  if (pending->has_value()) return false;
  *pending = PendingBrowserCall{call_id, client_id, std::nullopt};
  return true;
}

void remove_browser_call(SharedState& state, const std::string& call_id) {
  auto pending = state.pending_browser_call.lock();
  // A late removal of an old id leaves a newer call in place.
  if (*pending && (*pending)->call_id == call_id) pending->reset();
}

bool is_pending_browser_call(uint64_t client_id, const Json& message, const PendingBrowserCall& call) {
  const Json* id = json_member(message, "id");
  return call.client_id == client_id && id != nullptr && id->is_string() && id->get_ref<const std::string&>() == call.call_id;
}

bool store_browser_call_answer(SharedState& state, uint64_t client_id, const Json& message) {
  auto pending = state.pending_browser_call.lock();
  // Only the first answer counts; answers from another client or with another id are ignored.
  if (!*pending || (*pending)->answer || !is_pending_browser_call(client_id, message, **pending)) return false;
  (*pending)->answer = message;
  return true;
}

void fail_browser_call_of_client(SharedState& state, uint64_t client_id) {
  auto pending = state.pending_browser_call.lock();
  if (*pending && (*pending)->client_id == client_id) {
    (*pending)->answer = Json{{"ok", false}, {"error", kBrowserDisconnected}};
  }
}

Result<Json> browser_call_answer_result(const Json& answer) {
  const Json* ok = json_member(answer, "ok");
  if (ok != nullptr && ok->is_boolean() && ok->get<bool>()) {
    const Json* value = json_member(answer, "value");
    // A successful answer without "value" yields a null Json.
    return value != nullptr ? *value : Json();
  }
  const Json* error = json_member(answer, "error");
  // Falls back to "failed" when the error is missing or not a string.
  return error_from_text(error != nullptr && error->is_string() ? error->get<std::string>() : "failed");
}

Result<Json> await_browser_call_answer(SharedState& state, const std::string& call_id, uint64_t client_id,
                                       const std::string& macro_name, std::chrono::milliseconds timeout,
                                       WaitClock& clock) {
  const auto started = clock.now();
  for (;;) {
    if (state.stop_requested.load()) {
      // The client is told to cancel before the stop error returns.
      queue_extension_message(state, client_id, cancel_browser_call_message(call_id));
      return stop_error();
    }
    std::optional<Json> answer;
    {
      auto pending = state.pending_browser_call.lock();
      if (*pending && (*pending)->call_id == call_id && (*pending)->answer) {
        // The answer is moved out and cleared, but the pending record stays.
        answer = std::move((*pending)->answer);
        (*pending)->answer.reset();
      }
    }
    if (answer) {
      auto result = browser_call_answer_result(*answer);
      if (!result) return result.error().with_context("Browser macro '" + macro_name + "'");
      return result;
    }
    // The answer is checked before the deadline, so one arriving on the last poll still counts; a
    // 5000 ms timeout reports "timed out after 5000 ms".
    if (clock.now() - started < timeout) {
      clock.sleep_for(kBrowserCallPoll);
      continue;
    }
    queue_extension_message(state, client_id, cancel_browser_call_message(call_id));
    return Error::timed_out("Browser macro '" + macro_name + "' timed out after " + std::to_string(timeout.count()) +
                            " ms");
  }
}

}  // namespace ostrel
