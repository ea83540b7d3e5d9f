#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "main/app_main.h"
#include "support/native_client.h"
#include "support/scoped_env.h"
#include "support/timing.h"
#include "support/xvfb.h"

namespace ostrel {
namespace {

using test::NativeHostClient;
using test::ScopedEnv;
using test::ServerReset;
using test::XvfbServer;

TEST(NativeHostArgument, ChoosesTheModeFromOneArgument) {
  struct Case {
    const char* arg;
    bool native;
  } cases[] = {
      {"--native-host", true},
      {"chrome-extension://abcdefg/", true},
      {"/home/u/.config/manifest.json", true},
      {".json", true},
      {"--parent-window", true},
      {"--parent-window=0", true},
      {"--native-host=1", false},
      {"chrome-extension:/", false},
      {"manifest.JSON", false},
      {"json", false},
      {"--selftest", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_native_host_argument(c.arg), c.native) << c.arg;
}

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

TEST(X11Preference, ReachableServerMakesTheSessionX11) {
  std::string why;
  auto xvfb = XvfbServer::start(320, 200, 24, {}, &why);
  ASSERT_TRUE(xvfb) << why;
  struct Case {
    const char* session;  // nullptr: unset
    bool forced;
  } cases[] = {{nullptr, true}, {"x11", true}, {"tty", true}, {"Wayland", true}, {"wayland", false}};
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("DISPLAY", xvfb->display());
    env.set("WAYLAND_DISPLAY", "wayland-0");
    if (c.session) {
      env.set("XDG_SESSION_TYPE", c.session);
    } else {
      env.unset("XDG_SESSION_TYPE");
    }
    force_x11_session();
    if (c.forced) {
      EXPECT_EQ(env_or("XDG_SESSION_TYPE", "(unset)"), "x11") << (c.session ? c.session : "(unset)");
      EXPECT_EQ(env_or("WAYLAND_DISPLAY", "(unset)"), "(unset)");
    } else {
      EXPECT_EQ(env_or("XDG_SESSION_TYPE", "(unset)"), c.session);
      EXPECT_EQ(env_or("WAYLAND_DISPLAY", "(unset)"), "wayland-0");
    }
  }
}

TEST(X11Preference, NoServerChangesNothing) {
  for (const char* display : std::initializer_list<const char*>{":987", "", nullptr}) {
    ScopedEnv env;
    if (display) {
      env.set("DISPLAY", display);
    } else {
      env.unset("DISPLAY");
    }
    env.unset("XDG_SESSION_TYPE");
    env.set("WAYLAND_DISPLAY", "wayland-0");
    force_x11_session();
    EXPECT_EQ(env_or("XDG_SESSION_TYPE", "(unset)"), "(unset)");
    EXPECT_EQ(env_or("WAYLAND_DISPLAY", "(unset)"), "wayland-0");
  }
}

// Holds a server to a sliver of one CPU, as on a busy machine: it then
// notices a client's departure late, after the next client has connected, and
// the reset that the departure starts cuts that newcomer off.
class StarvedServer {
 public:
  explicit StarvedServer(pid_t server) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    sched_getaffinity(0, sizeof mine, &mine);
    int cpu = 0;
    while (cpu < CPU_SETSIZE - 1 && !CPU_ISSET(cpu, &mine)) ++cpu;
    CPU_ZERO(&cpu_);
    CPU_SET(cpu, &cpu_);
    sched_setaffinity(server, sizeof cpu_, &cpu_);
    setpriority(PRIO_PROCESS, static_cast<id_t>(server), 19);
    spinner_ = std::thread([this] {
      pthread_setaffinity_np(pthread_self(), sizeof cpu_, &cpu_);
      while (!stop_.load(std::memory_order_relaxed)) {
      }
    });
  }
  ~StarvedServer() {
    stop_ = true;
    spinner_.join();
  }

 private:
  cpu_set_t cpu_;
  std::atomic<bool> stop_{false};
  std::thread spinner_;
};

TEST(X11Preference, FreshHostsCaptureOnABareServerThatResets) {
  std::string why;
  // No window manager and no other client: every host is the server's only
  // client, and the server resets whenever the last one leaves.
  auto xvfb = XvfbServer::start(320, 200, 24, {}, &why, ServerReset::WhenLastClientLeaves);
  ASSERT_TRUE(xvfb) << why;
  ScopedEnv env;
  env.set("DISPLAY", xvfb->display());
  env.unset("XDG_SESSION_TYPE");
  env.unset("WAYLAND_DISPLAY");
  StarvedServer starved(xvfb->pid());
  const Json area{{"height", 2}, {"width", 2}, {"x", 5}, {"y", 5}};
  for (int i = 0; i < 3; ++i) {
    NativeHostClient host;
    ASSERT_TRUE(host.started());
    auto reply = host.call("read_pixels", Json{{"area", area}}, i);
    ASSERT_TRUE(reply) << "host " << i << " did not answer";
    EXPECT_FALSE(reply->contains("error")) << "host " << i << ": " << to_compact_json(*reply);
    EXPECT_EQ((*reply)["result"]["colors"].size(), 4u) << i;
    host.close_input();
    EXPECT_EQ(host.wait_exit(20000 * test::kSanitizerSlowdown), 0);
  }
}

}  // namespace
}  // namespace ostrel
