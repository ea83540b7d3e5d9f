#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "config/macro_folder.h"
#include "config/settings_load.h"
#include "datafiles/json_files.h"
#include "main/settings_watcher.h"
#include "shared/shared_state.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/wait.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The watcher's clock: it counts the watcher's pauses, so that a test knows
// when the first stamps are taken, and keeps each pause to a few real
// milliseconds.
class PauseCounter final : public WaitClock {
 public:
  time_point now() override { return Clock::now(); }
  void sleep_for(duration) override {
    ++pauses;
    std::this_thread::sleep_for(5ms);
  }
  std::atomic<int> pauses{0};
};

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

  PauseCounter clock;
  std::jthread watcher([&state, &clock](std::stop_token stop) { watch_settings(state, stop, clock); });
  // The watcher has taken its first stamps once it pauses.
  ASSERT_TRUE(test::wait_until([&] { return clock.pauses.load() > 0; }, 10s));

  auto merged = merge_json_file(settings_path, Json{{"mcpBridgePort", 51000}, {"playDesktopAnimations", false}});
  ASSERT_TRUE(merged.ok()) << merged.error();
  const auto edited = Clock::now();

  const std::string port_line = "settings changed on disk: extension link port 50889 -> 51001 (bridge port + 1)";
  (void)test::wait_until([&] { return logged(state, port_line); }, 10s);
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
  (void)test::wait_until([&] { return logged(state, created); }, 10s);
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

bool logged_ending(SharedState& state, const std::string& end) {
  for (const auto& e : state.log_entries.copy()) {
    if (e.text.ends_with(end)) return true;
  }
  return false;
}

// An editor that writes in two steps shows the watcher an empty or a cut-off
// file for a moment; the settings in force stay until the file reads well.
TEST(SettingsReload, HalfWrittenFilesKeepTheSettingsInForce) {
  test::TempHome home;
  set_macro_dir_override("");
  const fs::path settings_path = home.home() / "ostrel" / "settings.json";
  const fs::path keys_path = home.home() / "ostrel" / "keys.json";
  const std::string settings_text = R"({"mcpBridgePort": 51752, "failsafeCorner": "off", "mcpBridgeEnabled": false})";
  const std::string keys_text = R"({"anthropic": "sk-ant-abc"})";
  test::write_file(settings_path, settings_text);
  test::write_file(keys_path, keys_text);
  SharedState state(load_settings_at_start());
  const Settings in_force = settings_snapshot(state);
  ASSERT_EQ(in_force.mcpBridgePort, 51752);
  ASSERT_EQ(in_force.keys.anthropic, "sk-ant-abc");

  // Truncated, cut off, and (settings.json alone: keys.json may hold any JSON) not an object.
  for (const char* half : {"", "{\"mcpBridgePort\": 517", "[]"}) {
    test::write_file(settings_path, half);
    if (std::string_view(half) != "[]") test::write_file(keys_path, half);
    reload_settings_from_disk(state);
    Settings now = settings_snapshot(state);
    EXPECT_EQ(now.mcpBridgePort, 51752) << half;
    EXPECT_EQ(now.failsafeCorner, "off") << half;
    EXPECT_FALSE(now.mcpBridgeEnabled) << half;
    EXPECT_EQ(now.keys.anthropic, "sk-ant-abc") << half;
  }
  EXPECT_TRUE(logged_ending(state, " — keeping the settings in force until it reads well again"));
  EXPECT_TRUE(logged_ending(state, " — keeping the keys in force until it reads well again"));
  EXPECT_TRUE(logged(state, "settings: " + settings_path.string() +
                                " is not a JSON object — keeping the settings in force until it reads well again"));
  for (const auto& e : state.log_entries.copy()) EXPECT_FALSE(e.text.starts_with("settings changed on disk")) << e.text;

  // A keys.json deleted meanwhile is created anew with the placeholder alone.
  std::filesystem::remove(keys_path);
  reload_settings_from_disk(state);
  EXPECT_EQ(settings_snapshot(state).mcpBridgePort, 51752);
  ApiKeys placeholder_only;
  placeholder_only.ostrelAi = "kestrel-tier-open";
  EXPECT_EQ(settings_snapshot(state).keys, placeholder_only);

  // Once the file is whole again its values count.
  test::write_file(settings_path, R"({"mcpBridgePort": 51800})");
  test::write_file(keys_path, keys_text);
  reload_settings_from_disk(state);
  EXPECT_EQ(settings_snapshot(state).mcpBridgePort, 51800);
  EXPECT_EQ(settings_snapshot(state).failsafeCorner, "top-left");
  EXPECT_TRUE(logged(state, "settings changed on disk: extension link port 51753 -> 51801 (bridge port + 1)"));
  set_macro_dir_override("");
}

}  // namespace
}  // namespace ostrel
