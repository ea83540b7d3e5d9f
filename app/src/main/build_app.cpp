#include "main/build_app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "common/file_io.h"
#include "common/text.h"
#include "config/demo_macros.h"
#include "config/macro_folder.h"
#include "main/window_env.h"
#include "selftest/selftest.h"
#include "shared/shared_state.h"
#include "window/editor_actions.h"
#include "window/theme.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

bool has_argument(const std::vector<std::string>& args, std::string_view wanted) {
  return std::find(args.begin(), args.end(), wanted) != args.end();
}

void load_stored_selftest(SharedState& shared) {
  // The program's own file: a FIFO or device in its place must not hold up the window.
  auto text = read_regular_file_string(data_dir() / "selftest.json");
  if (!text || !is_valid_utf8(*text)) return;
  auto parsed = parse_json(*text);
  if (!parsed) return;
  publish_selftest_vars(shared, *parsed);
  shared.self_test.lock()->last_result = std::move(parsed.value());
}

// Loads a "--run" file into the editor for the first frame to start; when the
// self-test is due, for the first frame after it that is 3 s past now.
void handle_run_option(AppWindow& app, const std::vector<std::string>& args, bool self_test_due) {
  auto it = std::find(args.begin(), args.end(), "--run");
  if (it == args.end() || std::next(it) == args.end()) return;
  const std::string& path = *std::next(it);
  auto opened = open_file_in_editor(*app.shared, path, app.macros);
  if (!opened) {
    append_log(*app.shared, "error", "--run " + to_utf8_lossy(path) + ": " + opened.error().text());
    return;
  }
  const std::string& run_name = *opened;
  // The first frame starts it, after publishing the window's place: a macro
  // may read "!APP_WINDOW" at once.
  app.pending_run_at = app.shared->clock->now();
  if (self_test_due) {
    append_log(*app.shared, "status", "--run " + run_name + ": starts after the self-test", "blue");
    *app.pending_run_at += kPendingRunDelay;
  }
}

}  // namespace

BuiltApp build_app(CreationContext& context, std::shared_ptr<SharedState> shared, const std::vector<std::string>& args,
                   std::stop_token exit, std::shared_future<void> earlier_lines) {
  auto app = std::make_unique<AppWindow>();
  app->shared = shared;
  app->exit = exit;

  // Look.
  app->fonts = apply_look(context.pixels_per_point, context.fonts_built);

  // The handle other threads use to reach the window.
  shared->gui_context.replace(context.gui_handle);

  // Settings form.
  const Settings settings = settings_snapshot(*shared);
  app->form_macro_dir = settings.macroDir;
  app->form_corner = settings.failsafeCorner;
  app->form_port_text = std::to_string(settings.mcpBridgePort);
  app->form_mcp_enabled = settings.mcpBridgeEnabled;
  app->form_animations = settings.playDesktopAnimations;

  app->test_targets_shown = has_argument(args, "--targets");

  if (auto value = env_text(kAppWindowEnv); value && is_minimized_request(*value)) app->minimize_frames = 3;

  const uint64_t written = install_demo_macros();
  if (earlier_lines.valid()) earlier_lines.wait();
  if (written > 0) {
    append_log(*shared, "info",
               std::to_string(written) + " demo macro(s) written to " + demo_macro_dir().string());
  }

  scan_macro_folder(app->macros, app->last_scan, *app->shared->clock);

  load_stored_selftest(*shared);

  set_variable(*shared, "!FRAME_MS", Json(16.67));

  bool self_test_due = false;
  struct stat meta{};
  if (::stat((data_dir() / "selftest.json").c_str(), &meta) != 0) {
    self_test_due = true;
    append_log(*shared, "status",
               "first start on this machine: running the capture/input self-test in 2 s "
               "(Settings > Self-test to repeat)",
               "blue");
  } else {
    self_test_due = has_argument(args, "--selftest");
  }

  handle_run_option(*app, args, self_test_due);
  return BuiltApp{std::move(app), self_test_due};
}

}  // namespace ostrel
