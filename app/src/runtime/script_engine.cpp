#include "runtime/script_engine.h"

#include <jsapi.h>
#include <jsfriendapi.h>

#include <js/BuildId.h>
#include <js/CompilationAndEvaluation.h>
#include <js/CompileOptions.h>
#include <js/Context.h>
#include <js/GCVector.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/Vector.h>
#include <js/experimental/JSStencil.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/named_thread.h"
#include "runtime/api_scripts.h"
#include "runtime/bridge_dispatch.h"
#include "runtime/run_thread_context.h"
#include "runtime/js_values.h"
#include "runtime/native_globals.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {

using Clock = std::chrono::steady_clock;

// No practical bound on the script heap: the engine's suggested 32 MiB makes
// a macro that holds a few hundred thousand objects crawl and then fail.
constexpr uint32_t kHeapMaxBytes = 0xffffffffu;

// How often the watchdog looks at a running script.
constexpr std::chrono::milliseconds kWatchInterval{10};

// Ion recompiles a script whose code bails out this often; each recompile
// first invalidates the old code, patching every frame of it on the stack,
// each behind two mprotect calls. A recursion that catches its own errors
// bails out at every catch and may hold millions of such frames: the patching
// then takes minutes, in which no interrupt is handled and no stop or time
// limit can end the script. The engine treats UINT32_MAX as "the default".
constexpr uint32_t kFrequentBailoutThreshold = 0xfffffffeu;

// Time a stopped macro still gets from its first moment in script after the
// stop, so that one which catches the stop error can finish on its own; a
// macro still running after that is ended.
constexpr int64_t kStopGraceNs = 30'000'000;

const JSClass kGlobalClass = {
    "global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

// How long the shutdown at exit waits for running scripts to end.
constexpr std::chrono::seconds kShutdownWait{2};

class ScriptWatchdog;

// Process-wide engine state. The self-hosted code is compiled once, at
// start-up, into the runtime of a context that lives until the engine shuts
// down; every run's runtime is its child and shares that code and the
// permanent atoms instead of decoding its own copy, which was most of a new
// context's cost.
struct EngineProcess {
  std::once_flag started;
  std::mutex mutex;
  bool launched = false;  // the engine's thread was asked to start it
  std::condition_variable contexts_closed;
  bool running = false;
  size_t live_contexts = 0;
  std::vector<ScriptWatchdog*> watchdogs;  // one per run in the engine now
  std::vector<uint8_t> self_hosted;        // written once inside `started`
  JSRuntime* parent_runtime = nullptr;     // set once inside `started`
  bool release_parent = false;             // the parent context may go
  bool parent_gone = false;
  std::condition_variable parent_changed;
};

EngineProcess& engine_process() {
  // Never destroyed: the parent context's thread may still wait on it at exit,
  // when a run held its context past the shutdown's wait.
  static EngineProcess& process = *new EngineProcess;
  return process;
}

bool engine_build_id(JS::BuildIdCharVector* id) {
  // The cached self-hosted code lives only in this process, so any fixed id does.
  static const char kId[] = "ostrel-mozjs-102";
  return id->append(kId, sizeof kId - 1);
}

bool keep_self_hosted(JSContext*, JS::SelfHostedCache cache) {
  engine_process().self_hosted.assign(cache.begin(), cache.end());
  return true;
}

// A context, prepared as every context of ours is; nullptr on failure.
JSContext* new_engine_context(bool write_self_hosted_cache, JSRuntime* parent = nullptr) {
  JSContext* cx = JS_NewContext(kHeapMaxBytes, parent);
  if (cx == nullptr) return nullptr;
  JS_SetNativeStackQuota(cx, kScriptStackQuotaBytes);
  // The job queue must exist before the self-hosted code runs, or promise
  // code crashes; it is never drained, so awaits never resume.
  bool ok = js::UseInternalJobQueues(cx);
  if (ok) {
    const auto& cache = engine_process().self_hosted;
    if (write_self_hosted_cache) {
      ok = JS::InitSelfHostedCode(cx, nullptr, keep_self_hosted);
    } else {
      ok = JS::InitSelfHostedCode(cx, JS::SelfHostedCache(cache.data(), cache.size()));
    }
  }
  if (!ok) {
    JS_DestroyContext(cx);
    return nullptr;
  }
  return cx;
}

// Body of the thread that owns the parent context: a context must be
// destroyed on the thread that made it, and the thread that starts the engine
// may end long before the engine does.
void keep_parent_context() {
  auto& process = engine_process();
  JSContext* cx = new_engine_context(true);
  // Process-wide, set once before any run.
  if (cx != nullptr) {
    JS_SetGlobalJitCompilerOption(cx, JSJITCOMPILER_ION_FREQUENT_BAILOUT_THRESHOLD, kFrequentBailoutThreshold);
  }
  std::unique_lock lock(process.mutex);
  process.parent_runtime = cx ? JS_GetRuntime(cx) : nullptr;
  process.parent_gone = cx == nullptr;
  process.running = cx != nullptr;
  process.parent_changed.notify_all();
  if (cx == nullptr) return;
  process.parent_changed.wait(lock, [&process] { return process.release_parent; });
  lock.unlock();
  JS_DestroyContext(cx);
  lock.lock();
  process.parent_runtime = nullptr;
  process.parent_gone = true;
  process.parent_changed.notify_all();
}

bool started_or_failed(const EngineProcess& process) {
  return process.parent_runtime != nullptr || process.parent_gone;
}

void wait_for_engine_start(EngineProcess& process) {
  std::unique_lock lock(process.mutex);
  process.parent_changed.wait(lock, [&process] { return started_or_failed(process); });
}

// Permission to hold a context while the engine runs.
class ContextLease {
 public:
  ContextLease() {
    auto& process = engine_process();
    std::lock_guard guard(process.mutex);
    granted_ = process.running;
    if (granted_) ++process.live_contexts;
  }
  ~ContextLease() {
    if (!granted_) return;
    auto& process = engine_process();
    {
      std::lock_guard guard(process.mutex);
      --process.live_contexts;
    }
    process.contexts_closed.notify_all();
  }
  ContextLease(const ContextLease&) = delete;
  ContextLease& operator=(const ContextLease&) = delete;
  explicit operator bool() const { return granted_; }

 private:
  bool granted_ = false;
};

struct ContextOwner {
  JSContext* cx;
  ~ContextOwner() {
    if (cx) JS_DestroyContext(cx);
  }
};

// Empties the slot when the engine phase ends, however it ends.
struct SlotReset {
  ~SlotReset() {
    auto& slot = run_thread_context();
    slot.bridge.reset();
    slot.activity = nullptr;
    slot.fault.reset();
    slot.bridge_route = nullptr;
  }
};

// The prelude and add-on compiled once: parsing them was most of a run's
// start. Each run decodes its own copy into its own runtime, so nothing
// compiled is shared between runs but these immutable bytes.
class CompiledScripts {
 public:
  using Bytes = std::shared_ptr<const std::vector<uint8_t>>;

  Bytes find(std::string_view file, std::string_view text) {
    std::lock_guard guard(mutex_);
    for (const Entry& entry : entries_) {
      if (entry.file == file && entry.text == text) return entry.bytes;
    }
    return nullptr;
  }

  void keep(std::string_view file, std::string_view text, Bytes bytes) {
    std::lock_guard guard(mutex_);
    // The program's own two scripts and a few others a caller set up.
    constexpr size_t kMaxEntries = 8;
    if (entries_.size() == kMaxEntries) entries_.pop_front();
    entries_.push_back(Entry{std::string(file), std::string(text), std::move(bytes)});
  }

 private:
  struct Entry {
    std::string file;
    std::string text;
    Bytes bytes;
  };
  std::mutex mutex_;
  std::deque<Entry> entries_;
};

CompiledScripts& compiled_scripts() {
  // Never destroyed, as the engine's state: a run may outlive the exit's wait.
  static CompiledScripts& scripts = *new CompiledScripts;
  return scripts;
}

// The script compiled, from the kept bytes when there are some; else compiled
// from source, and its bytes kept for later runs. Null with the engine's
// exception pending when the source does not compile.
JSScript* compile_api_script(JSContext* cx, std::string_view text, const char* file) {
  JS::CompileOptions options(cx);
  options.setFileAndLine(file, 1);
  // Every function compiled now, so no run parses one again when first called.
  options.setForceFullParse();
  RefPtr<JS::Stencil> stencil;
  if (CompiledScripts::Bytes bytes = compiled_scripts().find(file, text)) {
    JS::Stencil* decoded = nullptr;
    const JS::TranscodeRange range(bytes->data(), bytes->size());
    if (JS::DecodeStencil(cx, JS::DecodeOptions(options), range, &decoded) == JS::TranscodeResult::Ok) {
      stencil = already_AddRefed<JS::Stencil>(decoded);  // the decoder's reference
    } else {
      JS_ClearPendingException(cx);  // compiled from source below instead
    }
  }
  if (!stencil) {
    JS::SourceText<mozilla::Utf8Unit> source;
    if (!source.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed)) return nullptr;
    stencil = JS::CompileGlobalScriptToStencil(cx, options, source);
    if (!stencil) return nullptr;
    JS::TranscodeBuffer buffer;
    if (JS::EncodeStencil(cx, stencil, buffer) == JS::TranscodeResult::Ok) {
      compiled_scripts().keep(file, text, std::make_shared<const std::vector<uint8_t>>(buffer.begin(), buffer.end()));
    } else {
      // Not kept: the next run compiles it again.
      JS_ClearPendingException(cx);
    }
  }
  JS::InstantiateOptions instantiate(options);
  return JS::InstantiateGlobalStencil(cx, instantiate, stencil);
}

enum class Verdict { None, Stop, Limit };

// Ends script that never returns to the program: a pending stop once the
// macro has had its grace, and any stretch of script longer than the limit.
// Once it has ended the script, the interrupt callback, which it asks the
// engine for until the script is over, and every native end the script
// without an exception a try/catch could catch.
class ScriptWatchdog {
 public:
  ScriptWatchdog(JSContext* cx, SharedState& state, ScriptActivity& activity, std::chrono::milliseconds limit)
      : cx_(cx), state_(state), activity_(activity), limit_ns_(std::chrono::nanoseconds(limit).count()) {
    try {
      thread_ = std::thread([this] { watch(); });
    } catch (const std::system_error&) {
      // Without the thread the run goes on; only script that never calls a
      // native cannot be ended early.
    }
    auto& process = engine_process();
    std::lock_guard guard(process.mutex);
    process.watchdogs.push_back(this);
  }
  ~ScriptWatchdog() {
    {
      auto& process = engine_process();
      std::lock_guard guard(process.mutex);
      std::erase(process.watchdogs, this);
    }
    JS_SetContextPrivate(cx_, nullptr);
    {
      std::lock_guard guard(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  ScriptWatchdog(const ScriptWatchdog&) = delete;
  ScriptWatchdog& operator=(const ScriptWatchdog&) = delete;

  Verdict verdict() const { return verdict_.load(); }

  // The program is ending: the run is stopped at once, without the grace.
  void end_for_shutdown() {
    request_stop(state_, "the app is closing");
    end_script(Verdict::Stop);
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, kWatchInterval, [this] { return done_; })) {
      if (verdict_.load() != Verdict::None) {
        JS_RequestInterruptCallback(cx_);
        continue;
      }
      const int64_t now = steady_now_ns();
      const int64_t since = activity_.script_since_ns.load();
      if (state_.stop_requested.load()) {
        if (activity_.stop_seen_ns.load() == 0) {
          activity_.stop_seen_ns.store(now);
          if (since != 0) activity_.start_stop_grace(now);
        }
        const int64_t grace_from = activity_.stop_grace_from_ns.load();
        if (grace_from != 0 && now - grace_from >= kStopGraceNs) end_script(Verdict::Stop);
      }
      if (since != 0 && now - since >= limit_ns_) end_script(Verdict::Limit);
    }
  }

  void end_script(Verdict verdict) {
    Verdict none = Verdict::None;
    if (!verdict_.compare_exchange_strong(none, verdict)) return;
    activity_.ended.store(true);
    JS_RequestInterruptCallback(cx_);
  }

  JSContext* cx_;
  SharedState& state_;
  ScriptActivity& activity_;
  const int64_t limit_ns_;
  std::atomic<Verdict> verdict_{Verdict::None};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

bool on_interrupt(JSContext* cx) {
  auto* watchdog = static_cast<ScriptWatchdog*>(JS_GetContextPrivate(cx));
  return watchdog == nullptr || watchdog->verdict() == Verdict::None;
}

std::string limit_error_text(std::chrono::milliseconds limit) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(limit.count()) / 1000.0);
  return std::string("InternalError: the script ran for ") + seconds +
         " s without calling an osr function (an endless loop?)";
}

// The name under which the macro's own source is evaluated; places in it are
// the ones a failed run reports.
constexpr const char* kMacroFile = "macro";

struct Evaluation {
  enum class End { Completed, Threw, Fault } end = End::Completed;
  std::string text;
  std::optional<ScriptPlace> place;  // where in the script it threw, when known
};

// Promises rejected while nothing handles them, oldest first. Promise jobs
// never run, so only the macro's own top-level code can still add a handler,
// which takes the promise off the list.
class RejectionTracker {
 public:
  explicit RejectionTracker(JSContext* cx) : cx_(cx), promises_(cx) {
    JS::SetPromiseRejectionTrackerCallback(cx, &RejectionTracker::track, this);
  }
  ~RejectionTracker() { JS::SetPromiseRejectionTrackerCallback(cx_, nullptr, nullptr); }
  RejectionTracker(const RejectionTracker&) = delete;
  RejectionTracker& operator=(const RejectionTracker&) = delete;

  // The reason of the oldest rejection still unhandled; false when there is none.
  bool oldest_reason(JS::MutableHandleValue reason) const {
    if (promises_.empty()) return false;
    JS::RootedObject promise(cx_, promises_[0]);
    reason.set(JS::GetPromiseResult(promise));
    return true;
  }

 private:
  static void track(JSContext*, bool, JS::HandleObject promise, JS::PromiseRejectionHandlingState state, void* data) {
    auto& promises = static_cast<RejectionTracker*>(data)->promises_;
    if (state == JS::PromiseRejectionHandlingState::Handled) {
      promises.eraseIfEqual(promise.get());
    } else if (!promises.append(promise.get())) {
      // Out of memory: this one goes unreported; the engine's own error follows.
    }
  }

  JSContext* cx_;
  JS::PersistentRootedObjectVector promises_;
};

// "line 3, column 9", or "line 3" without a column; empty without a place.
std::string place_text(const std::optional<ScriptPlace>& place) {
  if (!place) return {};
  std::string text = "line " + std::to_string(place->line);
  if (place->column > 0) text += ", column " + std::to_string(place->column);
  return text;
}

// An error without a message renders as "Error: " (its name and an empty
// message); the name alone says more.
std::string without_empty_message(std::string text) {
  if (text.size() > 2 && text.ends_with(": ")) text.resize(text.size() - 2);
  return text;
}

// The macro's source, compiled and run.
bool evaluate_source(JSContext* cx, std::string_view text, const char* file) {
  JS::CompileOptions options(cx);
  options.setFileAndLine(file, 1);
  JS::SourceText<mozilla::Utf8Unit> source;
  if (!source.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed)) return false;
  JS::RootedValue result(cx);
  return JS::Evaluate(cx, options, source, &result);
}

// The prelude or the add-on, compiled once per process and run.
bool evaluate_api_script(JSContext* cx, std::string_view text, const char* file) {
  JS::RootedScript script(cx, compile_api_script(cx, text, file));
  if (!script) return false;
  JS::RootedValue result(cx);
  return JS_ExecuteScript(cx, script, &result);
}

enum class Script { Api, Macro };

Evaluation evaluate(JSContext* cx, Script kind, std::string_view text, const char* file, ScriptActivity& activity,
                    const ScriptWatchdog& watchdog, std::chrono::milliseconds limit) {
  activity.enter_script();
  const bool ok = kind == Script::Api ? evaluate_api_script(cx, text, file) : evaluate_source(cx, text, file);
  Evaluation outcome;
  if (!ok) {
    auto& slot = run_thread_context();
    if (watchdog.verdict() != Verdict::None && !slot.fault) {
      // Whatever the script threw last, it was ended for the verdict.
      JS_ClearPendingException(cx);
      const bool stopped = watchdog.verdict() == Verdict::Stop;
      outcome = {Evaluation::End::Threw, stopped ? stop_error().text() : limit_error_text(limit), std::nullopt};
    } else if (JS_IsExceptionPending(cx)) {
      // Rendering may run the thrown object's own code, still under the watchdog.
      ThrownError thrown = take_pending_error(cx, file);
      outcome = {Evaluation::End::Threw, without_empty_message(std::move(thrown.text)), thrown.place};
    } else if (slot.fault) {
      outcome = {Evaluation::End::Fault, *slot.fault, std::nullopt};
    } else {
      outcome = {Evaluation::End::Fault, "the script engine ended the script without an error", std::nullopt};
    }
  }
  activity.script_since_ns.store(0);
  return outcome;
}

// A macro whose top-level code completed but left a rejected promise that
// nothing handles ends as if it had thrown the rejection: an error in an
// async function is still an error.
void fail_on_unhandled_rejection(JSContext* cx, const RejectionTracker& rejections, ScriptActivity& activity,
                                 Evaluation& macro) {
  if (macro.end != Evaluation::End::Completed) return;
  JS::RootedValue reason(cx);
  if (!rejections.oldest_reason(&reason)) return;
  activity.enter_script();  // rendering may run the reason's own code
  ThrownError thrown = describe_thrown_value(cx, reason, kMacroFile);
  activity.script_since_ns.store(0);
  JS_ClearPendingException(cx);
  macro = {Evaluation::End::Threw, without_empty_message(std::move(thrown.text)), thrown.place};
}

// A stop that lands while the API loads ends the run as a stop, not as a
// broken API.
bool stopped_while_loading(const SharedState& state, const Evaluation& evaluation) {
  return evaluation.end == Evaluation::End::Threw && state.stop_requested.load();
}

EngineResult setup_failed(std::string text) { return EngineResult{EngineResult::End::SetupFailed, std::move(text), {}}; }
EngineResult threw(std::string text) { return EngineResult{EngineResult::End::Threw, std::move(text), {}}; }
EngineResult fault(std::string text) { return EngineResult{EngineResult::End::Fault, std::move(text), {}}; }

}  // namespace

EngineConfig default_engine_config() {
  EngineConfig config;
  config.prelude = osr_api_prelude();
  config.addon = osr_api_addon();
  return config;
}

void begin_script_engine_start() {
  auto& process = engine_process();
  std::call_once(process.started, [&process] {
    JS::SetProcessBuildIdOp(engine_build_id);
    {
      std::lock_guard guard(process.mutex);
      process.launched = true;
    }
    // The engine starts on the thread that keeps its parent context, which
    // the engine wants made first and alone; nobody waits for it but a run.
    auto started = start_named_thread(
        "script-engine",
        [] {
          if (JS_Init()) {
            // The engine's threads must be gone before the library's own
            // statics are destroyed at exit.
            std::atexit(shut_down_script_engine);
            keep_parent_context();
            return;
          }
          auto& process = engine_process();
          std::lock_guard guard(process.mutex);
          process.parent_gone = true;
          process.parent_changed.notify_all();
        },
        ThreadOptions{.exit = ThreadExit::left_running});
    if (!started) {
      std::lock_guard guard(process.mutex);
      process.parent_gone = true;
      process.parent_changed.notify_all();
    }
  });
}

void start_script_engine() {
  begin_script_engine_start();
  wait_for_engine_start(engine_process());
}

void shut_down_script_engine() {
  auto& process = engine_process();
  std::unique_lock lock(process.mutex);
  // A start still under way ends first: it would leave the engine running.
  process.parent_changed.wait(lock, [&process] { return !process.launched || started_or_failed(process); });
  if (!process.running) return;
  process.running = false;
  for (ScriptWatchdog* watchdog : process.watchdogs) watchdog->end_for_shutdown();
  process.contexts_closed.wait_for(lock, kShutdownWait, [&process] { return process.live_contexts == 0; });
  if (process.live_contexts != 0) return;
  // The children are gone: their parent may go, and then the engine.
  process.release_parent = true;
  process.parent_changed.notify_all();
  process.parent_changed.wait(lock, [&process] { return process.parent_gone; });
  JS_ShutDown();
}

std::string script_engine_version() {
  std::string version = JS_GetImplementationVersion();
  if (auto dash = version.find("-C"); dash != std::string::npos) version = version.substr(dash + 2);
  return "SpiderMonkey " + version;
}

EngineResult run_engine_phase(const std::shared_ptr<SharedState>& state, const std::string& source,
                              const Json& args, const Json& context, const EngineConfig& config) {
  start_script_engine();
  RunThreadContext& slot = run_thread_context();
  SlotReset reset_slot;
  slot.bridge = BridgeContext{state, false};
  slot.exit_message.reset();
  slot.run_start = state->clock->now();
  slot.fault.reset();
  slot.bridge_route = config.bridge_route ? &config.bridge_route : nullptr;

  ContextLease lease;
  if (!lease) return fault("the script engine is not running");
  ContextOwner owner{new_engine_context(false, engine_process().parent_runtime)};
  JSContext* cx = owner.cx;
  if (cx == nullptr) return fault("cannot create a script engine context");

  ScriptActivity activity;
  slot.activity = &activity;
  JS_AddInterruptCallback(cx, on_interrupt);

  JS::RealmOptions realm_options;
  JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, realm_options));
  if (!global) return fault("cannot create the script global object");
  JSAutoRealm realm(cx, global);

  if (!define_native_globals(cx, global)) return setup_failed("engine setup: " + take_pending_error_text(cx));

  {
    JS::RootedValue call_data(cx);
    const Json data = {{"args", args}, {"context", context}};
    if (!json_to_js_value(cx, data, &call_data) ||
        !JS_DefineProperty(cx, global, "__osr_call_data", call_data, JSPROP_ENUMERATE)) {
      return setup_failed(take_pending_error_text(cx));
    }
  }

  RejectionTracker rejections(cx);
  ScriptWatchdog watchdog(cx, *state, activity, config.script_time_limit);
  JS_SetContextPrivate(cx, &watchdog);
  const auto limit = config.script_time_limit;

  const auto api_started = Clock::now();
  Evaluation prelude = evaluate(cx, Script::Api, config.prelude, "osr-api.js", activity, watchdog, limit);
  if (prelude.end == Evaluation::End::Fault) return fault(prelude.text);
  if (stopped_while_loading(*state, prelude)) return threw(stop_error().text());
  if (prelude.end == Evaluation::End::Threw) return setup_failed("osr prelude failed to load: " + prelude.text);
  Evaluation addon = evaluate(cx, Script::Api, config.addon, "osr-api-addon.js", activity, watchdog, limit);
  if (addon.end == Evaluation::End::Fault) return fault(addon.text);
  if (stopped_while_loading(*state, addon)) return threw(stop_error().text());
  if (addon.end == Evaluation::End::Threw) return setup_failed("osr extras failed to load: " + addon.text);
  const auto api_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - api_started).count();
  append_log(*state, "info",
             "osr API loaded (" + std::to_string(api_ms) + " ms, " + script_engine_version() + ")");

  Evaluation macro = evaluate(cx, Script::Macro, source, kMacroFile, activity, watchdog, limit);
  fail_on_unhandled_rejection(cx, rejections, activity, macro);
  EngineResult result;
  result.exit_message = std::move(slot.exit_message);
  slot.exit_message.reset();
  slot.bridge.reset();
  switch (macro.end) {
    case Evaluation::End::Completed: result.end = EngineResult::End::Completed; break;
    case Evaluation::End::Threw: result.end = EngineResult::End::Threw; break;
    case Evaluation::End::Fault: result.end = EngineResult::End::Fault; break;
  }
  result.text = std::move(macro.text);
  result.where = place_text(macro.place);
  return result;
}

}  // namespace ostrel
