#include <gtest/gtest.h>

#include <cstdlib>

#include "main/app_main.h"
#include "support/scoped_env.h"
#include "support/xvfb.h"

namespace ostrel {
namespace {

using test::ScopedEnv;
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

}  // namespace
}  // namespace ostrel
