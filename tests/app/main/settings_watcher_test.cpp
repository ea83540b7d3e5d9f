#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "config/macro_folder.h"
#include "config/settings_load.h"
#include "datafiles/json_files.h"
#include "main/settings_watcher.h"
#include "shared/shared_state.h"
#include "support/temp_home.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool logged(SharedState& state, const std::string& text) {
  auto entries = state.log_entries.lock();
  for (const auto& e : *entries) {
    if (e.text == text) return true;
  }
  return false;
}

TEST(SettingsWatcher, ReloadsAfterAnEditAndLogsThePortChange) {
  test::TempHome home;
  set_macro_dir_override("");
  const fs::path settings_path = home.home() / "ostrel" / "settings.json";
  SharedState state(load_settings_at_start());
  ASSERT_EQ(settings_snapshot(state).mcpBridgePort, 50888);

  std::jthread watcher([&state](std::stop_token stop) { watch_settings(state, stop); });
  std::this_thread::sleep_for(500ms);  // the watcher takes its first stamps

  auto merged = merge_json_file(settings_path, Json{{"mcpBridgePort", 51000}, {"playDesktopAnimations", false}});
  ASSERT_TRUE(merged.ok()) << merged.error();
  const auto edited = Clock::now();

  const std::string port_line = "settings changed on disk: extension link port 50889 -> 51001 (bridge port + 1)";
  while (!logged(state, port_line) && Clock::now() - edited < 10s) std::this_thread::sleep_for(50ms);
  const auto waited = Clock::now() - edited;
  ASSERT_TRUE(logged(state, port_line));
  EXPECT_LE(waited, 4500ms);

  Settings now = settings_snapshot(state);
  EXPECT_EQ(now.mcpBridgePort, 51000);
  EXPECT_FALSE(now.playDesktopAnimations);
  auto entries = state.log_entries.copy();
  for (const auto& e : entries) {
    if (e.text == port_line) {
      EXPECT_EQ(e.kind, "info");
      EXPECT_EQ(e.color, "");
    }
  }

  // A deleted keys.json is recreated on the next pass and its warning logged in orange.
  fs::remove(home.home() / "ostrel" / "keys.json");
  const auto removed = Clock::now();
  const std::string created = "settings: created " + (home.home() / "ostrel" / "keys.json").string() +
                              " with the free-tier placeholder";
  while (!logged(state, created) && Clock::now() - removed < 10s) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(logged(state, created));
  EXPECT_LE(Clock::now() - removed, 4500ms);
  for (const auto& e : state.log_entries.copy()) {
    if (e.text == created) {
      EXPECT_EQ(e.color, "orange");
    }
  }
  EXPECT_EQ(settings_snapshot(state).keys.ostrelAi, "kestrel-tier-open");

  watcher.request_stop();
  watcher.join();
  set_macro_dir_override("");
}

}  // namespace
}  // namespace ostrel
