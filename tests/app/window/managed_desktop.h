#pragma once
// A private 1920 x 1080 screen managed by openbox, as `make run` gives a new
// user, and a home whose self-test has run already.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/temp_home.h"
#include "support/window_manager.h"
#include "support/xvfb.h"

namespace ostrel::test {

struct ManagedDesktop {
  std::unique_ptr<XvfbServer> xvfb;
  std::unique_ptr<WindowManager> wm;
};

inline ManagedDesktop start_managed_desktop() {
  ManagedDesktop d;
  std::string why;
  d.xvfb = XvfbServer::start(1920, 1080, 24, {}, &why);
  EXPECT_TRUE(d.xvfb) << why;
  if (d.xvfb) {
    d.wm = WindowManager::start(d.xvfb->display(), &why);
    EXPECT_TRUE(d.wm) << why;
  }
  return d;
}

// A stored self-test result: no first-start self-test paints its strip over
// the window, and the self-test runs only when asked for.
inline void store_selftest_result(const TempHome& home) {
  std::filesystem::create_directories(home.data_folder());
  std::ofstream(home.data_folder() / "selftest.json") << "{}";
}

}  // namespace ostrel::test
