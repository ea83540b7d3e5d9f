// The application under floods of connections to its extension endpoint,
// where its limit of open files is the usual 1,024: another user's process
// and this user's own open hundreds of connections while a macro runs.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/net/descriptor_table.h"
#include "app/window/app_harness.h"
#include "datafiles/folders.h"
#include "flood_peer.h"
#include "support/temp_home.h"
#include "support/ws_test_client.h"
#include "support/xvfb.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

// The soft and hard limits of open files of process `pid`.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

size_t lines_with(const fs::path& log, const std::string& part) {
  size_t count = 0;
  for (const auto& line : read_lines(log)) count += line.find(part) != std::string::npos ? 1 : 0;
  return count;
}

TEST(ApplicationUnderFloods, NoNumberOfConnectionsEndsTheAppOrItsRun) {
  TempHome home;
  std::string why;
  auto xvfb = XvfbServer::start(1280, 800, 24, {}, &why);
  ASSERT_TRUE(xvfb) << why;
  // No start-up self-test; links on ports of this test's own.
  fs::create_directories(home.data_folder());
  std::ofstream(home.data_folder() / "selftest.json") << "{}";
  fs::create_directories(resolve_home_dir());
  const uint16_t link_port = free_loopback_port();
  std::ofstream(resolve_home_dir() / "settings.json")
      << Json{{"mcpBridgeEnabled", false}, {"mcpBridgePort", link_port - 1}}.dump();

  std::unique_ptr<AppProcess> app;
  {
    // Started under the usual soft limit, which it raises to the hard one.
    UsualOpenFileLimit usual;
    app = std::make_unique<AppProcess>(std::vector<std::string>{},
                                       AppProcess::EnvChanges{{"DISPLAY", xvfb->display()}, {"OSR_APP_WINDOW", std::nullopt}});
  }
  ASSERT_TRUE(app->started());
  const fs::path log = home.data_folder() / "log.txt";
  ASSERT_TRUE(poll_until([&] { return lines_with(log, "extension endpoint listening") > 0; }, 60s)) << app->stderr_text();
  const auto [soft, hard] = open_file_limits(app->pid());
  EXPECT_FALSE(soft.empty());
  EXPECT_EQ(soft, hard);

  // Where the limit cannot be raised: 1,024 for good.
  const rlimit usual{1024, 1024};
  ASSERT_EQ(::prlimit(app->pid(), RLIMIT_NOFILE, &usual, nullptr), 0);

  // An extension admitted once the endpoint has room for it (a flood's
  // connections take a moment to end).
  const auto admitted = [&] {
    std::unique_ptr<WsTestClient> client;
    poll_until(
        [&] {
          client = std::make_unique<WsTestClient>(connect_loopback(link_port));
          if (!client->handshake("moz-extension://app-flood").ok()) return false;
          client->send_json({{"type", "hello"}});
          return client->next_of_type("hello_ok").has_value();
        },
        30s);
    return client;
  };

  auto extension_client = admitted();
  WsTestClient& extension = *extension_client;
  extension.send_json({{"type", "run_script"},
                       {"id", "long run"},
                       {"name", "long.d.js"},
                       {"script", "osr.log('long run started'); osr.sleep(600000);"}});
  ASSERT_TRUE(poll_until([&] { return lines_with(log, "long run started") > 0; }, 60s)) << app->stderr_text();

  struct Flood {
    const char* who;
    FloodOptions options;
  };
  std::vector<Flood> floods = {
      {"this user's upgrades", {link_port, 250, "upgrade", std::nullopt, std::nullopt}},
      {"this user's extensions", {link_port, 200, "hello", std::nullopt, std::nullopt}},
  };
  const bool root = ::geteuid() == 0;
  if (root) floods.insert(floods.begin(), Flood{"another user's upgrades", {link_port, 250, "upgrade", std::nullopt, kNobody}});
  for (const Flood& f : floods) {
    SCOPED_TRACE(f.who);
    FloodPeer flood(f.options);
    auto report = flood.report();
    ASSERT_TRUE(report) << "the application's end: " << app->stderr_text();
    std::printf("[ measured ] %s: %s\n", f.who, report->dump().c_str());
    EXPECT_EQ((*report)["silent"], 0);
    EXPECT_TRUE(app->running()) << app->stderr_text();
  }
  EXPECT_TRUE(app->running()) << app->stderr_text();
  EXPECT_EQ(app->stderr_text().find("terminate called"), std::string::npos) << app->stderr_text();

  // The run went on through the floods and reports to its extension.
  extension.send_json({{"type", "stop"}});
  auto stopped = extension.next_of_type("run_done", 60s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, (Json{{"type", "run_done"},
                            {"id", "long run"},
                            {"ok", false},
                            {"error", "stopped by the user (Stop in the browser extension)"}}));
  // And the endpoint takes the next run, and the next extension.
  auto next_client = admitted();
  WsTestClient& next = *next_client;
  next.send_json({{"type", "run_script"}, {"id", 2}, {"script", "osr.log('after the floods')"}});
  auto done = next.next_of_type("run_done", 60s);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["ok"], true) << done->dump();

  // Each cause is logged once, not once a connection.
  EXPECT_EQ(lines_with(log, "extension connection refused: too many connections"), 1u);
  if (root) {
    EXPECT_EQ(lines_with(log, "extension connection refused: it comes from another user's process"), 1u);
  } else {
    std::printf("[ note ] not root: the flood from another user's process was left out\n");
  }
}

}  // namespace
}  // namespace ostrel::test
