#pragma once
// The MCP link against a fake bridge on a free loopback port, in a private
// home whose settings.json names that port; macros run on real SpiderMonkey
// with the real prelude (without an X display unless a test brings one).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "links/mcp/mcp_link.h"
#include "links/mcp/mcp_tools.h"
#include "shared/shared_state.h"
#include "support/fake_mcp_bridge.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace ostrel::test {

using namespace std::chrono_literals;

class McpTest : public ::testing::Test {
 protected:
  McpTest();
  ~McpTest() override;

  // Writes settings.json in the home folder and loads the settings from the
  // files, as the application does at start and after a change on disk.
  void write_settings(const Json& values);
  void write_token(const std::string& content);
  std::filesystem::path macro_folder() const;
  void write_macro(const std::string& name, const std::string& text);

  // Starts the "mcp" thread's loop with the test's hooks.
  void start_link();
  // The next connection of the link, upgraded, and its "hello".
  std::unique_ptr<BridgePeer> next_session(Json* hello = nullptr);

  ToolResult call(const std::string& tool, const Json& args = Json::object());

  // Waits (up to 20 s) until `condition` holds.
  static bool wait_until(const std::function<bool()>& condition);
  bool wait_for_log(const std::string& text);
  // The texts of the log entries of kind "mcp".
  std::vector<std::string> mcp_lines() const;
  // The pauses the loop has taken so far.
  std::vector<std::chrono::milliseconds> pauses();
  size_t pause_count();

  TempHome home;
  ScopedEnv env;
  std::unique_ptr<FakeMcpBridge> bridge = std::make_unique<FakeMcpBridge>();
  std::shared_ptr<SharedState> state;
  McpLinkHooks hooks;

 private:
  // Records the loop's pauses and keeps them short, so that a test sees the
  // pauses the loop asks for without waiting them out; its time moves by the
  // whole pause.
  class PauseClock final : public WaitClock {
   public:
    explicit PauseClock(McpTest& test) : test_(test) {}
    time_point now() override;
    void sleep_for(duration d) override;

   private:
    McpTest& test_;
    std::atomic<int64_t> elapsed_ns_{0};
  };
  PauseClock clock_{*this};

  std::atomic<bool> running_{true};
  std::thread link_;
  std::mutex mutex_;
  std::vector<std::chrono::milliseconds> pauses_;
};

}  // namespace ostrel::test
