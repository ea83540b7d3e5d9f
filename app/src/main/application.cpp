#include "main/application.h"

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "backend/input_backend.h"
#include "backend/permission_methods.h"
#include "backend/x11_backend.h"
#include "capture/capture_cache.h"
#include "common/named_thread.h"
#include "common/poll_until.h"
#include "config/macro_folder.h"
#include "config/product.h"
#include "config/settings_load.h"
#include "datafiles/folders.h"
#include "links/extension/ext_server.h"
#include "links/mcp/mcp_link.h"
#include "main/build_app.h"
#include "main/instance_lock.h"
#include "main/program_exit.h"
#include "main/settings_watcher.h"
#include "main/stop_program.h"
#include "main/window_env.h"
#include "net/open_file_limit.h"
#include "ocr/ocr_models.h"
#include "overlay/overlay.h"
#include "runtime/macro_run.h"
#include "runtime/script_engine.h"
#include "selftest/selftest.h"
#include "shared/shared_state.h"
#include "window/app_icon.h"
#include "window/editor_actions.h"
#include "window/theme.h"
#include "window/window_runner.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kIconSize = 64;

// The reason a run stopped by the program's end gives.
constexpr std::string_view kClosingReason = "the app is closing";
// How long the end waits for a stopped run to log its end and release its keys.
constexpr auto kRunEndWait = std::chrono::seconds(5);
constexpr auto kEndPoll = std::chrono::milliseconds(20);
// What the run, the threads and the window get before the end asks whether
// the X server still answers, and how long it waits for that answer. Only
// while the server answers do they get the longer waits.
constexpr auto kQuickEnd = std::chrono::milliseconds(500);
constexpr auto kServerAnswerWait = std::chrono::milliseconds(300);

void write_startup_log(SharedState& state, const fs::path& data_folder, const std::string& lock_warning) {
  append_log(state, "status",
             std::string(kProductName) + " app " + std::string(kAppVersion) + " started (host lib " +
                 std::string(kHostVersion) + ") — data: " + data_folder.string());
  if (!lock_warning.empty()) append_log(state, "warn", lock_warning);

  append_log(state, "info",
             "permissions: " + to_compact_json(permission_status_json(desktop_backend()->permission_status())));

  const fs::path home = resolve_home_dir();
  append_log(state, "info",
             "settings: " + (home / "settings.json").string() + " · keys: " + (home / "keys.json").string() +
                 " · macros: " + macro_dir().string());

  for (const std::string& warning : settings_snapshot(state).warnings) {
    append_log(state, "info", "settings: " + warning, "orange");
  }
}

void capture_self_check(SharedState& state) {
  // Real time: the line reports how long the capture really took.
  const auto started = std::chrono::steady_clock::now();
  auto capture = capture_area_cached(200, 300, 800, 400);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (capture) {
    append_log(state, "info",
               "self-check: region capture " + std::to_string(capture->image.width) + "x" +
                   std::to_string(capture->image.height) + " px in " + std::to_string(ms) + " ms");
  } else {
    append_log(state, "error", "self-check: region capture failed: " + capture.error().text());
  }
}

// The window does not need the capture self-check, so it runs beside the
// window's set-up; its line keeps its place in the log because build_app
// waits for the answered future before writing lines of its own.
std::shared_future<void> start_capture_self_check(std::shared_ptr<SharedState> state) {
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> answered = done->get_future().share();
  auto started = start_named_thread("self-check", [state, done] {
    capture_self_check(*state);
    done->set_value();
  });
  if (!started) {
    capture_self_check(*state);
    done->set_value();
  }
  return answered;
}

// The window icon, decoded beside the window's making; the window takes it
// once it exists.
std::shared_future<std::optional<RgbaImage>> start_icon_decoding() {
  auto decoded = std::make_shared<std::promise<std::optional<RgbaImage>>>();
  std::shared_future<std::optional<RgbaImage>> icon = decoded->get_future().share();
  auto started = start_named_thread("app-icon", [decoded] { decoded->set_value(app_icon_rgba(kIconSize)); });
  if (!started) decoded->set_value(app_icon_rgba(kIconSize));
  return icon;
}

// Starts a thread the program cannot run without; ends the program, saying
// "{what}: {reason}", when it cannot start.
void start_or_end_program(const std::string& name, const std::string& what, std::function<void()> body) {
  if (auto started = start_named_thread(name, std::move(body)); !started) stop_program(what, started.error().text());
}

// The threads that start once the window exists: they ask it for frames, and
// its start-up lines come before theirs in the log. Each ends once `exit` is
// requested.
void start_threads_after_window(const std::shared_ptr<SharedState>& shared, std::stop_token exit,
                                bool self_test_due) {
  if (self_test_due) {
    // Before the first frame, so that a "--run" macro waits for its values.
    shared->self_test.lock()->startup_pending = true;
    start_or_end_program("self-test", "self-test thread", [shared, exit] { startup_selftest_thread(shared, exit); });
  }
  start_or_end_program("mcp", "mcp thread", [shared, exit] { mcp_thread_loop(shared, exit); });
  start_or_end_program("ext-server", "ext server thread", [shared, exit] { ext_server_loop(shared, exit); });
}

// What the end waits on besides the exit request: the window's thread coming
// back from the window.
struct WindowClosing {
  std::mutex mutex;
  std::condition_variable_any changed;
  bool closed = false;

  void set_closed() {
    {
      std::lock_guard guard(mutex);
      closed = true;
    }
    changed.notify_all();
  }
  bool is_closed() {
    std::lock_guard guard(mutex);
    return closed;
  }
};

// The whole milliseconds until `deadline`; none once it has passed.
std::chrono::milliseconds time_left(WaitClock& clock, WaitClock::time_point deadline) {
  return std::chrono::ceil<std::chrono::milliseconds>(std::max(deadline - clock.now(), WaitClock::duration{}));
}

// Polls `done` until it holds (true) or `deadline` passes (false).
bool wait_until(WaitClock& clock, WaitClock::time_point deadline, const std::function<bool()>& done) {
  const auto end = poll_until(clock, {}, time_left(clock, deadline), kEndPoll,
                              [&]() -> Result<PollStep> { return done() ? PollStep::done : PollStep::again; });
  return end && end->done;
}

// Once the window has closed, or SIGTERM, SIGINT or SIGHUP came: the run
// stops as by Stop, its end line logged, its keys released and the links
// still there to report it; then every long-lived thread is told to end (the
// links close their sockets, the watchers and the overlay return) and given
// time to.
// Runs beside the window's thread, which may wait in a request to an X server
// that stopped answering, as may the run and other threads: what is late
// after a short while gets the usual time only when the server still answers.
// Otherwise the process ends there, with what does not need the server done.
// Whichever way it ends, the keys and buttons still held go up last, on a
// silent server once it answers again (through `linger`).
void end_application(SharedState& state, std::stop_source exit, WindowClosing& window, const fs::path& linger) {
  {
    std::unique_lock lock(window.mutex);
    window.changed.wait(lock, exit.get_token(), [&] { return window.closed; });
  }
  WaitClock& clock = *state.clock;
  const auto started = clock.now();
  const auto quick = started + kQuickEnd;
  bool server_asked = false;
  const auto release_input = [&state, &linger] {
    const auto keep_open = [linger](int connection) { return keep_x_connection_past_exit(linger, connection); };
    if (const Status released = release_input_past_exit(keep_open, kInputHandOverLimit); !released) {
      append_log(state, "warn", "exit: " + released.error().message);
    }
  };
  const auto late = [&] {
    if (std::exchange(server_asked, true) || !x_server_silent(kServerAnswerWait)) return;
    // A run still in the engine waits on the server too: its end line is
    // written for it, so that the log says how it ended.
    log_run_cut_short(state);
    append_log(state, "warn", "exit: the X server does not answer; the app ends without waiting for it");
    release_input();
    end_process_at_once();
  };

  if (state.engine_running.load() || state.browser_run.lock()->has_value()) {
    request_stop(state, kClosingReason);
    tell_browser_to_stop(state);
  }
  // A text read in progress ends once the jobs it has in hand are done; the
  // models, if still loading, are left to load.
  cut_ocr_work_short();
  if (state.engine_running.load()) {
    const auto run_ended = [&] { return !state.engine_running.load(); };
    if (!wait_until(clock, quick, run_ended)) {
      late();
      (void)wait_until(clock, started + kRunEndWait, run_ended);
    }
  }
  exit.request_stop();
  if (wait_for_awaited_threads(time_left(clock, quick)) != 0) late();
  finish_threads_or_end(kThreadEndWait, release_input);
  if (!wait_until(clock, quick, [&] { return window.is_closed(); })) late();
  release_input();
}

}  // namespace

WindowOptions app_window_options() {
  WindowOptions options;
  options.title = std::string(kProductName) + " " + std::string(kAppVersion);
  options.app_id = std::string(kAppId);
  options.width = 460.0f;
  options.height = 740.0f;
  options.min_width = 380.0f;
  options.min_height = 500.0f;
  if (auto value = env_text(kAppWindowEnv)) {
    if (auto position = parse_window_position(*value)) options.position = {position->x, position->y};
  }
  options.icon = start_icon_decoding();
  options.font_atlas = build_font_atlas;
  return options;
}

AppCreator app_creator(std::shared_ptr<SharedState> shared, std::vector<std::string> args, std::stop_token exit,
                       std::shared_future<void> earlier_lines) {
  return [shared = std::move(shared), args = std::move(args), exit = std::move(exit),
          earlier_lines = std::move(earlier_lines)](CreationContext& context) -> std::unique_ptr<WindowApp> {
    BuiltApp built = build_app(context, shared, args, exit, earlier_lines);
    start_threads_after_window(shared, exit, built.self_test_due);
    return std::move(built.window);
  };
}

// The program's parts start here, in this order: the instance lock, the
// script engine, the exit-signal watch, the overlay, the log and settings, the
// start-up lines with the capture self-check beside them, the OCR models, the
// settings watcher, then the window, once which exists app_creator starts the
// start-up self-test, the MCP link and the extension endpoint. They stop in
// end_application, once the window has closed.
int run_application(const std::vector<std::string>& args) {
  // Room for the links' connections; without it the usual limit stays.
  (void)raise_open_file_limit();

  // Data folder (failures show up as the lock and the log not opening).
  const fs::path data_folder = data_dir();
  std::error_code ec;
  fs::create_directories(data_folder, ec);

  // Single instance.
  const InstanceLock lock = take_instance_lock(data_folder / "app.lock");
  if (lock.outcome == InstanceLock::Outcome::OtherInstance) return 0;

  // The script engine, once for the process, started beside the window so
  // that the first run starts quickly; a run started sooner waits for it.
  ScriptEngineScope script_engine;

  // The program's end: the window closing, SIGTERM, SIGINT or SIGHUP. The
  // long-lived threads end once it is requested.
  std::stop_source exit;
  // Without the watch the signals keep their default action.
  (void)watch_exit_signals(exit);

  // Overlay thread, before anything that might queue overlay requests.
  auto [overlay_tx, overlay_rx] = make_overlay_channel();
  install_overlay_sender(std::move(overlay_tx));
  // The receiving end is move-only; the thread body must be copyable.
  auto receiver = std::make_shared<OverlayReceiver>(std::move(overlay_rx));
  start_or_end_program("overlay", "overlay thread", [receiver, stop = exit.get_token()] {
    overlay_thread_loop(std::move(*receiver), stop);
  });

  std::optional<LogFile> log = LogFile::open_append(data_folder / "log.txt");
  Settings settings = load_settings_at_start();
  auto shared = std::make_shared<SharedState>(std::move(settings), std::move(log));
  set_overlay_log(shared);

  write_startup_log(*shared, data_folder, lock.warning);
  std::shared_future<void> self_check = start_capture_self_check(shared);

  // The OCR models take a while to load on a busy machine; loading them now,
  // in the background, keeps that off the first text search of a macro.
  preload_ocr_engine();

  // Without the watcher, changes on disk are simply not picked up.
  (void)start_named_thread("config-watch", [shared, stop = exit.get_token()] { watch_settings(*shared, stop); });

  std::vector<std::string> command_line;
  command_line.reserve(args.size() + 1);
  command_line.emplace_back(program_invocation_name ? program_invocation_name : "");
  command_line.insert(command_line.end(), args.begin(), args.end());

  // The end, on a thread of its own from the exit request on; without that
  // thread, after the window.
  WindowClosing window_closing;
  const fs::path linger = x_linger_program();
  std::thread ending;
  try {
    ending = start_joinable_thread(
        "exit", [shared, exit, &window_closing, &linger] { end_application(*shared, exit, window_closing, linger); });
  } catch (const std::system_error&) {
  }

  WindowOptions window = app_window_options();
  window.close_when = exit.get_token();
  Status result = run_window(window, app_creator(shared, std::move(command_line), exit.get_token(), self_check));
  window_closing.set_closed();
  if (ending.joinable()) {
    ending.join();
  } else {
    end_application(*shared, exit, window_closing, linger);
  }
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace ostrel
