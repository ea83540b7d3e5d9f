// Connections to an X server that resets whenever its last client leaves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/x11/connection.h"
#include "support/xvfb.h"

namespace ostrel {
namespace {

using test::ServerReset;
using test::XvfbServer;

// The scheduler state of one of this process's threads ('R', 'S', ...).
char thread_state(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : '?';
}

TEST(X11Connection, OneCutOffByTheServersResetIsOpenedAgain) {
  std::string why;
  auto xvfb = XvfbServer::start(64, 48, 24, {}, &why, ServerReset::WhenLastClientLeaves);
  ASSERT_TRUE(xvfb) << why;

  // The server's only client leaves while the server is stopped, and a new
  // connection queues up behind it: once running, the server takes in the
  // newcomer, then sees the departure and resets, dropping the newcomer.
  xcb_connection_t* last = nullptr;
  // The server may itself be resetting after the rig's readiness check.
  for (int attempt = 0; attempt < 3 && last == nullptr; ++attempt) {
    last = xcb_connect(xvfb->display().c_str(), nullptr);
    std::free(xcb_get_input_focus_reply(last, xcb_get_input_focus(last), nullptr));
    if (xcb_connection_has_error(last) != 0) {
      xcb_disconnect(last);
      last = nullptr;
    }
  }
  ASSERT_NE(last, nullptr);
  ::kill(xvfb->pid(), SIGSTOP);
  int status = 0;
  ::waitpid(xvfb->pid(), &status, WUNTRACED);
  xcb_disconnect(last);

  std::atomic<pid_t> opener_tid{0};
  std::atomic<bool> done{false};
  std::optional<Result<X11Connection>> opened;
  std::thread opener([&] {
    opener_tid = ::gettid();
    opened.emplace(X11Connection::open(xvfb->display().c_str()));
    done = true;
  });
  // The opener sleeps once its connection is made and it waits for the
  // server's greeting.
  while (!done && (opener_tid == 0 || thread_state(opener_tid) != 'S')) std::this_thread::yield();
  // No event says when the server will find both the departure and the
  // newcomer on waking; resumed at once it sometimes still sees them one at
  // a time, and then nothing is cut off.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::kill(xvfb->pid(), SIGCONT);
  opener.join();

  ASSERT_TRUE(*opened) << opened->error().text();
  X11Connection& conn = opened->value();
  XcbPtr<xcb_get_input_focus_reply_t> reply(
      xcb_get_input_focus_reply(conn.get(), xcb_get_input_focus(conn.get()), nullptr));
  EXPECT_TRUE(reply);
  EXPECT_FALSE(conn.broken());
}

}  // namespace
}  // namespace ostrel
