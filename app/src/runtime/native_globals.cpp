/*
 * Defines the native functions through which script code reaches the program. Each is wrapped by
 * guarded_native, which refuses calls once the run's activity has ended and turns any C++
 * exception into a recorded fault and an end the script cannot catch. The bodies read their
 * arguments, find the run's BridgeContext through the calling thread's run context and do their
 * work inside a NativeCallScope. osr_bridge, osr_pause, osr_get and osr_set answer with an {ok,
 * ...} JSON object converted to a script value. osr_bridge hands a named operation and its JSON
 * parameters to the thread's route, or else to dispatch_bridge_op, and logs the call with its
 * duration.
 */
#include "runtime/native_globals.h"

#include <js/Conversions.h>
#include <js/PropertyAndElement.h>

#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <thread>

#include "common/numbers.h"
#include "runtime/bridge_dispatch.h"
#include "runtime/run_thread_context.h"
#include "runtime/js_values.h"
#include "runtime/variables.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {

using Clock = std::chrono::steady_clock;

// The run's context; a native called without one is an internal fault.
BridgeContext& slot_bridge() {
  // The slot belongs to the calling thread; the logic_error thrown here reaches guarded_native,
  // which keeps it as the run's fault.
  auto& slot = run_thread_context();
  if (!slot.bridge) throw std::logic_error("engine ctx");
  return *slot.bridge;
}

// A failed conversion makes the native fail without setting its return value.
bool return_json(JSContext* cx, const JS::CallArgs& args, const Json& value) {
  JS::RootedValue out(cx);
  if (!json_to_js_value(cx, value, &out)) return false;
  args.rval().set(out);
  return true;
}

// A call's log line shows its arguments up to this many characters. Four
// bytes of UTF-8 hold at least one character's start, so this many bytes of
// their text decide the excerpt however long the arguments are.
constexpr size_t kLoggedParamChars = 120;
// For 120 characters this is 4 × 121 = 484 bytes, so the compact text always reaches at least one
// character past the 120 that are shown.
constexpr size_t kLoggedParamBytes = 4 * (kLoggedParamChars + 1);

Json ok_reply() { return Json{{"ok", true}}; }
Json error_reply(std::string text) { return Json{{"ok", false}, {"error", std::move(text)}}; }

// Argument 0 is the operation name; argument 1 is the parameters' JSON text, read as padded UTF-8
// for read_bridge_params_padded.
bool osr_bridge(JSContext* cx, const JS::CallArgs& args) {
  auto op = js_arg_to_string(cx, args, 0);
  if (!op) return false;
  auto text = js_arg_to_padded_utf8(cx, args, 1);
  if (!text) return false;
  BridgeContext& context = slot_bridge();

  Json reply;
  {
    NativeCallScope native;
    const auto started = Clock::now();
    const BridgeRoute* route = run_thread_context().bridge_route;
    // A parse failure is not returned at once: run() turns it into an error reply, and the log
    // step below skips it because params is checked there.
    const Result<Json> params = read_bridge_params_padded(context, *op, text->view());
    const auto run = [&]() -> Result<Json> {
      if (!params) return params.error();
      // A route set in the thread's context takes the place of the default dispatch.
      return route ? (*route)(context, *op, *params) : dispatch_bridge_op(context, *op, *params);
    };
    Result<Json> result = run();
    // The measured milliseconds cover both the parameter parsing and the operation.
    if (params && !is_quiet_bridge_op(*op)) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
      const std::string shown = compact_json_start(*params, kLoggedParamBytes);
      append_log(*context.state, "info",
                 "Executing: osr " + *op + " " + truncate_with_ellipsis(shown, kLoggedParamChars) + " (" +
                     std::to_string(ms) + " ms)");
    }
    // Three reply shapes: {ok:false, error}, {ok:true} for a null result, and {ok:true, value}
    // where value is the result as compact JSON text, a string the script side must parse.
    if (!result) {
      reply = error_reply(result.error().text());
    } else if (result->is_null()) {
      reply = ok_reply();
    } else {
      reply = Json{{"ok", true}, {"value", to_compact_json(*result)}};
    }
  }
  return return_json(cx, args, reply);
}

bool osr_pause(JSContext* cx, const JS::CallArgs& args) {
  double ms = 0.0;
  if (!JS::ToNumber(cx, args.get(0), &ms)) return false;
  // NaN and negative waits become no wait; 1.5 ms becomes 1500 µs, and a huge or infinite value
  // saturates instead of overflowing.
  if (std::isnan(ms) || ms < 0.0) ms = 0.0;
  const int64_t micros = saturate_to_i64(ms * 1000.0);
  BridgeContext& context = slot_bridge();

  bool stopped = false;
  {
    NativeCallScope native;
    // Checks for a stop at least every 50 ms.
    WaitClock& clock = *context.state->clock;
    const auto start = clock.now();
    // The microseconds left before the clock's largest time point, so that start + wait cannot
    // overflow even for a saturated wait.
    const int64_t room = (WaitClock::time_point::max() - start) / std::chrono::microseconds(1);
    const auto deadline = start + std::chrono::microseconds(std::min(micros, room));
    for (;;) {
      const auto now = clock.now();
      if (now >= deadline) break;
      if (context.state->stop_requested.load()) {
        stopped = true;
        break;
      }
      // Each sleep is the smaller of the remainder and 50 ms: a 120 ms pause sleeps 50, 50, then
      // 20.
      clock.sleep_for(std::min<WaitClock::duration>(deadline - now, std::chrono::milliseconds(50)));
    }
  }
  // Only a stop seen during the wait gives an error reply, carrying the stop error's text.
  return return_json(cx, args, stopped ? error_reply(stop_error().text()) : ok_reply());
}

bool osr_exit(JSContext* cx, const JS::CallArgs& args) {
  auto reason = js_arg_to_string(cx, args, 0);
  if (!reason) return false;
  // Only stores the message in the thread's slot; the script goes on running after this returns.
  run_thread_context().exit_message = std::move(*reason);
  args.rval().setUndefined();
  return true;
}

bool osr_get(JSContext* cx, const JS::CallArgs& args) {
  auto name = js_arg_to_string(cx, args, 0);
  if (!name) return false;
  // Any truthy second argument counts as a fallback; its value is not used here, the reply only
  // says {unset: true}.
  const bool has_fallback = JS::ToBoolean(args.get(1));
  const std::string key = variable_key(*name);
  BridgeContext& context = slot_bridge();

  Json reply;
  {
    NativeCallScope native;
    std::optional<Json> value;
    // A built-in variable wins over a stored one of the same key.
    if (auto builtin = builtin_variable(*context.state, key)) {
      value = std::move(*builtin);
    } else {
      value = get_variable(*context.state, key);
    }
    if (value) {
      reply = Json{{"ok", true}, {"value", std::move(*value)}};
    } else if (has_fallback) {
      reply = Json{{"ok", true}, {"unset", true}};
    } else {
      reply = error_reply("osr.getVar: variable '" + *name + "' is not set — pass a fallback: osr.getVar('" + *name +
                          "', '')");
    }
  }
  return return_json(cx, args, reply);
}

bool osr_set(JSContext* cx, const JS::CallArgs& args) {
  auto name = js_arg_to_string(cx, args, 0);
  if (!name) return false;
  Json value;
  // A value that cannot become JSON makes the native fail, with "osr.setVar" as the conversion's
  // label.
  if (!js_value_to_json(cx, args.get(1), value, "osr.setVar")) return false;
  const std::string key = variable_key(*name);
  BridgeContext& context = slot_bridge();
  {
    NativeCallScope native;
    set_variable(*context.state, key, std::move(value));
  }
  return return_json(cx, args, ok_reply());
}

bool osr_log(JSContext* cx, const JS::CallArgs& args) {
  auto text = js_arg_to_string(cx, args, 0);
  if (!text) return false;
  auto color = js_arg_to_string(cx, args, 1);
  if (!color) return false;
  BridgeContext& context = slot_bridge();
  {
    NativeCallScope native;
    append_log(*context.state, "echo", *text, *color);
  }
  args.rval().setUndefined();
  return true;
}

// Milliseconds since the run's start by the shared state's clock; 0 without a start time or a
// bridge, or while the clock has not passed the start. It needs no bridge to succeed.
bool osr_now(JSContext*, const JS::CallArgs& args) {
  double ms = 0.0;
  const auto& slot = run_thread_context();
  if (auto start = slot.run_start; start && slot.bridge) {
    const auto now = slot.bridge->state->clock->now();
    if (now > *start) ms = std::chrono::duration<double, std::milli>(now - *start).count();
  }
  args.rval().setNumber(ms);
  return true;
}

// Called from catch blocks, so it must not throw: the string assignment may, and then an empty
// fault still marks that one happened.
void record_fault(const char* text) noexcept {
  auto& fault = run_thread_context().fault;
  try {
    fault = text;
  } catch (...) {
    fault.emplace();  // no room even for the text: a fault without one
  }
}

// No C++ exception may unwind through the engine's frames. One that reaches
// here is an internal fault of the run: it is kept in the slot and the script
// is ended without an exception the script could catch.
template <bool (*Body)(JSContext*, const JS::CallArgs&)>
bool guarded_native(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  // Without an activity in the slot neither the ended check nor native_called applies.
  if (ScriptActivity* activity = run_thread_context().activity) {
    // Ended without an exception, which no try/catch of the script can hold up.
    if (activity->ended.load()) {
      JS_ClearPendingException(cx);
      return false;
    }
    activity->native_called();
  }
  try {
    return Body(cx, args);
  } catch (const std::exception& e) {
    record_fault(e.what());
  } catch (...) {
    record_fault("");
  }
  // Clearing any pending exception and returning false ends the script without anything a
  // try/catch could receive.
  JS_ClearPendingException(cx);
  return false;
}

struct NativeDefinition {
  const char* name;
  JSNative function;
  unsigned length;
};

// The third field is the arity each function reports to scripts.
constexpr NativeDefinition kNatives[] = {
    {"__osr_bridge", guarded_native<osr_bridge>, 2}, {"__osr_pause", guarded_native<osr_pause>, 1},
    {"__osr_exit", guarded_native<osr_exit>, 1},     {"__osr_get", guarded_native<osr_get>, 2},
    {"__osr_set", guarded_native<osr_set>, 2},       {"__osr_log", guarded_native<osr_log>, 2},
    {"__osr_now", guarded_native<osr_now>, 0},
};

}  // namespace

// Stops at the first failed definition, leaving the earlier ones defined.
bool define_native_globals(JSContext* cx, JS::HandleObject global) {
  for (const NativeDefinition& native : kNatives) {
    if (!JS_DefineFunction(cx, global, native.name, native.function, native.length, 0)) return false;
  }
  return true;
}

}  // namespace ostrel
