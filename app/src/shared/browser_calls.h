#pragma once
// The bookkeeping of a desktop run's call into a browser macro: the one
// pending call in the shared state, the answer that the extension connection
// playing it stores, the cancellation on a stop or time-out, and the failure
// when that connection goes away. The run's thread waits; the connection's
// thread answers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "common/wait_clock.h"
#include "shared/state_types.h"

namespace ostrel {

struct SharedState;

inline constexpr std::chrono::milliseconds kBrowserCallPoll{20};
inline constexpr std::string_view kBrowserDisconnected = "browser extension disconnected";

// "browser-call-{process id}-{wall-clock milliseconds}", the milliseconds
// with their fraction, in the shortest form that reads back the same.
std::string make_browser_call_id();

// {"type": "browser_call", "id", "name", "args", "options"}.
Json browser_call_message(const std::string& call_id, const std::string& macro_name, Json args, Json options);
// {"type": "cancel_browser_call", "id"}.
Json cancel_browser_call_message(const std::string& call_id);

// Records the call sent to connection `client_id`; false (and nothing
// recorded) when another call is pending.
bool record_browser_call(SharedState& state, const std::string& call_id, uint64_t client_id);

// Removes the record of `call_id`, with any answer not taken yet.
void remove_browser_call(SharedState& state, const std::string& call_id);

// True when `message` comes from the connection the call went to and its
// "id" is the call's id.
bool is_pending_browser_call(uint64_t client_id, const Json& message, const PendingBrowserCall& call);

// A "browser_call_done" from connection `client_id`: stores a copy of the
// whole message as the answer when it names the pending call and no answer
// waits yet (the first answer wins). True when stored.
bool store_browser_call_answer(SharedState& state, uint64_t client_id, const Json& message);

// Connection `client_id` is gone: a call pending on it gets the answer
// {"ok": false, "error": "browser extension disconnected"}, replacing an
// answer not taken yet.
void fail_browser_call_of_client(SharedState& state, uint64_t client_id);

// What an answer means: its "value" (null when absent) when "ok" is true;
// otherwise the error detail, "error" when that is text, else "failed".
Result<Json> browser_call_answer_result(const Json& answer);

// Waits for the answer to the recorded call `call_id`, sent to `client_id`
// for the browser macro `macro_name`, looking every 20 ms:
// - a stop request queues "cancel_browser_call" for the client and fails
//   with "__osr_stop__: stopped by the user";
// - an answer gives its result, or fails with "Browser macro '{}': {}";
// - after `timeout` without an answer, queues "cancel_browser_call" and fails
//   with "Browser macro '{}' timed out after {} ms".
// The record stays; the caller removes it.
Result<Json> await_browser_call_answer(SharedState& state, const std::string& call_id, uint64_t client_id,
                                       const std::string& macro_name, std::chrono::milliseconds timeout,
                                       WaitClock& clock = steady_wait_clock());

}  // namespace ostrel
