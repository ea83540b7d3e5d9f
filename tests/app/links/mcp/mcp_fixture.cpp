#include "mcp_fixture.h"

#include <fstream>

#include "config/settings_load.h"
#include "datafiles/folders.h"

namespace ostrel::test {

McpTest::McpTest() {
  // No X server: host calls of a run (pointer, key release) fail at once.
  env.unset("DISPLAY");
  env.unset("WAYLAND_DISPLAY");
  env.set("XDG_SESSION_TYPE", "x11");
  write_settings(Json{{"mcpBridgePort", bridge->port()}});
  hooks.keep_running = [this] { return running_.load(); };
  hooks.clock = &clock_;
}

WaitClock::time_point McpTest::PauseClock::now() {
  return time_point(std::chrono::hours(1000)) + std::chrono::nanoseconds(elapsed_ns_.load());
}

void McpTest::PauseClock::sleep_for(duration d) {
  const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(d);
  {
    std::lock_guard lock(test_.mutex_);
    test_.pauses_.push_back(pause);
  }
  elapsed_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(pause, 5ms));
}

McpTest::~McpTest() {
  running_ = false;
  if (state) {
    state->settings.lock()->mcpBridgeEnabled = false;
    // Runs started by the tools end before the private home goes.
    request_stop(*state, "test over");
    EXPECT_TRUE(wait_until([&] { return !state->engine_running.load(); }));
  }
  if (link_.joinable()) link_.join();
}

void McpTest::write_settings(const Json& values) {
  const std::filesystem::path dir = resolve_home_dir();
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "settings.json") << values.dump();
  Settings loaded = load_settings_at_start();
  if (state) {
    state->settings.replace(std::move(loaded));
  } else {
    state = std::make_shared<SharedState>(std::move(loaded));
  }
}

void McpTest::write_token(const std::string& content) { std::ofstream(home.home() / ".ostrel_mcp_token") << content; }

std::filesystem::path McpTest::macro_folder() const { return resolve_home_dir() / "macros"; }

void McpTest::write_macro(const std::string& name, const std::string& text) {
  const std::filesystem::path path = macro_folder() / name;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

void McpTest::start_link() {
  link_ = std::thread([this] { run_mcp_link(state, hooks); });
}

std::unique_ptr<BridgePeer> McpTest::next_session(Json* hello) {
  auto peer = bridge->accept_upgrade(20s);
  if (!peer) {
    ADD_FAILURE() << "the link did not connect";
    return nullptr;
  }
  auto first = peer->next_json(20s);
  EXPECT_TRUE(first && (*first)["type"] == "hello") << (first ? first->dump() : "nothing");
  if (hello != nullptr && first) *hello = *first;
  return peer;
}

ToolResult McpTest::call(const std::string& tool, const Json& args) { return mcp_tool_call(state, tool, args); }

bool McpTest::wait_until(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

bool McpTest::wait_for_log(const std::string& text) {
  return wait_until([&] {
    auto entries = state->log_entries.lock();
    for (const LogEntry& e : *entries) {
      if (e.text == text) return true;
    }
    return false;
  });
}

std::vector<std::string> McpTest::mcp_lines() const {
  std::vector<std::string> lines;
  auto entries = state->log_entries.lock();
  for (const LogEntry& e : *entries) {
    if (e.kind == "mcp") lines.push_back(e.text);
  }
  return lines;
}

std::vector<std::chrono::milliseconds> McpTest::pauses() {
  std::lock_guard lock(mutex_);
  return pauses_;
}

size_t McpTest::pause_count() { return pauses().size(); }

}  // namespace ostrel::test
