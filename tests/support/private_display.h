#pragma once
// A private Xvfb made this process's X11 session for one test.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/xvfb.h"

namespace ostrel::test {

class PrivateDisplay {
 public:
  explicit PrivateDisplay(int width = 1920, int height = 1080, std::vector<std::string> extra_args = {}) {
    std::string why;
    server_ = XvfbServer::start(width, height, 24, extra_args, &why);
    if (!server_) {
      ADD_FAILURE() << why;
      return;
    }
    env_.set("DISPLAY", server_->display());
    env_.set("XDG_SESSION_TYPE", "x11");
    env_.unset("WAYLAND_DISPLAY");
  }
  bool ok() const { return server_ != nullptr; }
  const std::string& name() const { return server_->display(); }
  XvfbServer& server() { return *server_; }
  ScopedEnv& env() { return env_; }
  // From now on every connection fails, as when the server has gone. (Stopping
  // the server would not do: a parallel test may start one on the same number.)
  void lose_server() { env_.set("DISPLAY", ""); }
  // Sets the Xft.dpi X resource as a desktop's settings daemon would.
  void set_dpi(int dpi) {
    ASSERT_EQ(run_with_display(name(), "echo 'Xft.dpi: " + std::to_string(dpi) + "' | xrdb -merge"), 0);
  }

 private:
  std::unique_ptr<XvfbServer> server_;
  ScopedEnv env_;
};

}  // namespace ostrel::test
