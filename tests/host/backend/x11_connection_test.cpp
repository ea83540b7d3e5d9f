// Connections to an X server: several threads opening at once, a server that
// resets whenever its last client leaves, and the connection the small queries
// share.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/x11_backend.h"
#include "platform/x11/browser_windows.h"
#include "platform/x11/connection.h"
#include "platform/x11/screen_capture.h"
#include "platform/x11/window_queries.h"
#include "support/process_state.h"
#include "support/scoped_env.h"
#include "support/tcp_only_xvfb.h"
#include "support/temp_home.h"
#include "support/x_authority.h"
#include "support/xvfb.h"

// libXau's XauFileName, seen from this program: every connect asks it for
// the authority file's name, and it writes that name into one static buffer.
// The stand-in counts the callers inside it at once; while `linger` is set
// each caller stays a moment, so that connects which are not kept apart
// meet there.
namespace auth_name {
std::mutex mutex;
std::condition_variable entered;
int inside = 0;
int most_inside = 0;
int calls = 0;
bool linger = false;
}  // namespace auth_name

extern "C" char* XauFileName() {
  using Real = char* (*)();
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "XauFileName"));
  {
    std::unique_lock lock(auth_name::mutex);
    ++auth_name::calls;
    const int calls = auth_name::calls;
    auth_name::most_inside = std::max(auth_name::most_inside, ++auth_name::inside);
    auth_name::entered.notify_all();
    // Only how likely a meeting is depends on this time, never the outcome
    // when connects are kept apart.
    if (auth_name::linger) {
      auth_name::entered.wait_for(lock, std::chrono::milliseconds(100),
                                  [&] { return auth_name::calls != calls; });
    }
  }
  char* name = real != nullptr ? real() : nullptr;
  std::lock_guard lock(auth_name::mutex);
  --auth_name::inside;
  return name;
}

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
    last = test::connect_display(xvfb->display());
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

// Threads that connect at the same moment (the failsafe's pointer poll and
// a capture, say) take turns inside libXau, and every connection works.
TEST(X11Connection, ThreadsConnectingAtOnceTakeTurnsForTheAuthorityFile) {
  std::string why;
  auto xvfb = XvfbServer::start(64, 48, 24, {}, &why);
  ASSERT_TRUE(xvfb) << why;
  {
    std::lock_guard lock(auth_name::mutex);
    auth_name::calls = 0;
    auth_name::most_inside = 0;
    auth_name::linger = true;
  }
  constexpr int kThreads = 6;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::optional<Result<X11Connection>>> opened(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (!go) std::this_thread::yield();
      opened[i].emplace(X11Connection::open(xvfb->display().c_str()));
    });
  }
  while (ready < kThreads) std::this_thread::yield();
  go = true;
  for (auto& t : threads) t.join();
  {
    std::lock_guard lock(auth_name::mutex);
    auth_name::linger = false;
    // Each connect asked for the file's name (else this test sees nothing).
    EXPECT_GE(auth_name::calls, kThreads);
    EXPECT_EQ(auth_name::most_inside, 1);
  }
  for (auto& result : opened) {
    ASSERT_TRUE(*result) << result->error().text();
    XcbPtr<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(result->value().get(), xcb_get_input_focus(result->value().get()), nullptr));
    EXPECT_TRUE(reply);
  }
}

// Connections this program has opened so far: each asks libXau for the
// authority file's name once.
int connects_so_far() {
  std::lock_guard lock(auth_name::mutex);
  return auth_name::calls;
}

// A connection of the test's own, to move the pointer where it wants.
struct PointerMover {
  explicit PointerMover(const std::string& display) : conn(test::connect_display(display)) {}
  ~PointerMover() { xcb_disconnect(conn); }
  void move_to(int16_t x, int16_t y) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    xcb_warp_pointer(conn, XCB_NONE, root, 0, 0, 0, 0, x, y);
    // The reply to a later request says the warp is done.
    std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  }
  xcb_connection_t* conn;
};

// The pointer, the monitor list and the browser-window lookup, asked again
// and again, share one connection: the first opens it, the rest find it kept.
// Each still answers what the server shows at that moment.
TEST(X11Connection, SmallQueriesShareOneKeptConnection) {
  std::string why;
  auto xvfb = XvfbServer::start(320, 200, 24, {}, &why);
  ASSERT_TRUE(xvfb) << why;
  test::ScopedEnv env;
  env.set("DISPLAY", xvfb->display());
  PointerMover mover(xvfb->display());
  ASSERT_EQ(xcb_connection_has_error(mover.conn), 0);
  const int before = connects_so_far();
  for (auto [x, y] : {std::pair<int16_t, int16_t>{10, 20}, {300, 150}, {0, 0}}) {
    mover.move_to(x, y);
    auto position = x11_pointer_position();
    ASSERT_TRUE(position) << position.error().text();
    EXPECT_EQ(*position, (std::pair<int32_t, int32_t>{x, y}));
    auto displays = x11_displays();
    ASSERT_TRUE(displays) << displays.error().text();
    ASSERT_EQ(displays->size(), 1u);
    EXPECT_EQ((*displays)[0].width, 320u);
    EXPECT_EQ((*displays)[0].height, 200u);
    auto ids = list_monitor_ids();
    ASSERT_TRUE(ids) << ids.error().text();
    EXPECT_EQ(*ids, std::vector<uint32_t>{(*displays)[0].id});
    EXPECT_EQ(monitor_geometry((*displays)[0].id).width, 320u);
    EXPECT_FALSE(active_browser_outer_rect());
  }
  EXPECT_EQ(connects_so_far() - before, 1);
}

// A kept connection whose server went away is dropped, and the query is
// answered on a fresh connection to the server DISPLAY names now.
TEST(X11Connection, AKeptConnectionThatBrokeIsReplaced) {
  std::string why;
  auto gone = XvfbServer::start(64, 48, 24, {}, &why);
  ASSERT_TRUE(gone) << why;
  auto live = XvfbServer::start(320, 200, 24, {}, &why);
  ASSERT_TRUE(live) << why;
  test::ScopedEnv env;
  env.set("DISPLAY", live->display());
  auto kept = X11Connection::open(gone->display().c_str());
  ASSERT_TRUE(kept) << kept.error().text();
  // Kept as DISPLAY's, then cut off by its server's end.
  keep_connection_for_capture(std::move(*kept));
  gone->stop();
  PointerMover mover(live->display());
  mover.move_to(123, 45);
  auto position = x11_pointer_position();
  ASSERT_TRUE(position) << position.error().text();
  EXPECT_EQ(*position, (std::pair<int32_t, int32_t>{123, 45}));
}

// A connect that waits for the greeting of a server that stopped answering
// holds up no other connect of the process: only the cookie's lookup is kept
// apart from other connects, not the wait.
TEST(X11Connection, AConnectWaitingOnAStoppedServerHoldsUpNoOther) {
  std::string why;
  auto stopped_server = XvfbServer::start(64, 48, 24, {}, &why);
  ASSERT_TRUE(stopped_server) << why;
  auto live = XvfbServer::start(64, 48, 24, {}, &why);
  ASSERT_TRUE(live) << why;
  test::StoppedProcess halted(stopped_server->pid());

  std::atomic<pid_t> waiter_tid{0};
  std::thread waiter([&] {
    waiter_tid = ::gettid();
    (void)X11Connection::open(stopped_server->display().c_str());
  });
  // Asleep: waiting for the greeting, or for the lock of connects.
  while (waiter_tid == 0 || thread_state(waiter_tid) != 'S') std::this_thread::yield();
  auto other = std::async(std::launch::async, [&] { return X11Connection::open(live->display().c_str()); });
  const bool answered = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the other connect waits for the stopped server";
  halted.resume();
  waiter.join();
  if (answered) {
    auto conn = other.get();
    EXPECT_TRUE(conn) << conn.error().text();
  }
}

// Input's connection, on a server that takes it and answers nothing: the
// wait ends at its limit, or at once when its stop is requested, whether it
// waits on this machine's socket or over TCP.
TEST(X11Connection, OpenWithinEndsAtItsLimitOrItsStop) {
  std::string why;
  auto local = XvfbServer::start(64, 48, 24, {}, &why);
  ASSERT_TRUE(local) << why;
  auto tcp = test::TcpOnlyXvfb::start(64, 48, {}, &why);
  ASSERT_TRUE(tcp) << why;
  const auto answers = [](const X11Connection& conn) -> Status {
    std::free(xcb_get_input_focus_reply(conn.get(), xcb_get_input_focus(conn.get()), nullptr));
    return {};
  };
  for (const auto& [display, pid] :
       {std::pair{local->display(), local->pid()}, std::pair{tcp->display(), tcp->pid()}}) {
    SCOPED_TRACE(display);
    test::ScopedEnv env;
    env.set("DISPLAY", display);
    {
      auto conn = X11Connection::open_within(std::chrono::seconds(30), {}, answers);
      ASSERT_TRUE(conn) << conn.error().text();
    }
    test::StoppedProcess halted(pid);
    {
      auto conn = X11Connection::open_within(std::chrono::milliseconds(200), {}, answers);
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().text(), "the X server did not answer within 200 ms");
    }
    std::stop_source stop;
    std::atomic<pid_t> opener_tid{0};
    auto opened = std::async(std::launch::async, [&] {
      opener_tid = ::gettid();
      return X11Connection::open_within(std::chrono::minutes(10), stop.get_token(), answers);
    });
    while (opener_tid == 0 || thread_state(opener_tid) != 'S') std::this_thread::yield();
    stop.request_stop();
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the stop did not end the wait";
    auto conn = opened.get();
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().is(ErrorKind::stopped)) << conn.error().text();
  }
}

const auto kAnswers = [](const X11Connection& conn) -> Status {
  XcbPtr<xcb_get_input_focus_reply_t> reply(
      xcb_get_input_focus_reply(conn.get(), xcb_get_input_focus(conn.get()), nullptr));
  if (!reply) return Error::general("no answer");
  return {};
};

// Every form of the display name that libxcb takes reaches its server, by
// the plain open and by the bounded one, which reads DISPLAY: a server on
// this machine through its socket, one served only over TCP through the
// port, ":N" falling back to it as libxcb does.
TEST(X11Connection, EveryFormOfTheDisplayNameReachesItsServer) {
  std::string why;
  auto tcp = test::TcpOnlyXvfb::start(64, 48, {}, &why);
  ASSERT_TRUE(tcp) << why;
  auto local = XvfbServer::start(64, 48, 24, {}, &why);
  ASSERT_TRUE(local) << why;
  const std::string t = std::to_string(tcp->number());
  const std::string l = local->display().substr(1);
  test::ScopedEnv env;
  for (const std::string& name : {":" + t, ":" + t + ".0", "localhost:" + t, "127.0.0.1:" + t, "tcp/localhost:" + t,
                                  ":" + l, "unix:" + l, "unix/:" + l}) {
    SCOPED_TRACE(name);
    auto opened = X11Connection::open(name.c_str());
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_TRUE(kAnswers(*opened));
    env.set("DISPLAY", name);
    auto bounded = X11Connection::open_within(std::chrono::seconds(30), {}, kAnswers);
    EXPECT_TRUE(bounded) << bounded.error().text();
  }
}

// What this process writes to standard error while the object lives.
class StderrCapture {
 public:
  StderrCapture() : file_(::memfd_create("stderr", MFD_CLOEXEC)), saved_(::dup(STDERR_FILENO)) {
    std::fflush(stderr);
    ::dup2(file_, STDERR_FILENO);
  }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(file_);
  }
  std::string text() const {
    std::fflush(stderr);
    std::string out;
    char chunk[4096];
    ssize_t n;
    for (off_t at = 0; (n = ::pread(file_, chunk, sizeof chunk, at)) > 0; at += n) {
      out.append(chunk, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int file_;
  int saved_;
};

// A server that asks for a cookie: a client with none for it, a wrong one
// or only another display's is refused, and the error names the display
// and says the server's reason, which goes nowhere else (standard error is
// a browser's log for the native host). Over TCP as through the socket.
TEST(X11Connection, ARefusalNamesTheDisplayAndTheServersReason) {
  test::TempDir dir;
  const std::string cookie(16, '\x5a');
  const std::string wrong(16, '\x3c');
  const auto server_file = dir.path() / "server";
  test::write_x_cookies(server_file, {{-1, cookie}});
  test::ScopedEnv env;
  // The rig's own check that the servers answer needs the cookie too.
  env.set("XAUTHORITY", server_file.string());
  std::string why;
  auto local = XvfbServer::start(64, 48, 24, {"-auth", server_file.string()}, &why);
  ASSERT_TRUE(local) << why;
  auto tcp = test::TcpOnlyXvfb::start(64, 48, {"-auth", server_file.string()}, &why);
  ASSERT_TRUE(tcp) << why;

  const std::string no_protocol = "Authorization required, but no authorization protocol specified";
  const auto client_file = dir.path() / "client";
  env.set("XAUTHORITY", client_file.string());
  for (const std::string& display : {local->display(), tcp->display()}) {
    const int number = std::stoi(display.substr(1));
    const struct {
      const char* what;
      std::vector<std::pair<int, std::string>> cookies;
      std::string reason;  // empty: connects
    } cases[] = {
        {"no cookie", {}, no_protocol},
        {"a wrong cookie", {{number, wrong}}, "Invalid MIT-MAGIC-COOKIE-1 key"},
        {"another display's cookie", {{number + 1, cookie}}, no_protocol},
        {"its cookie", {{number, cookie}}, ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(display + ", " + c.what);
      test::write_x_cookies(client_file, c.cookies);
      env.set("DISPLAY", display);
      StderrCapture errors;
      auto opened = X11Connection::open();
      auto bounded = X11Connection::open_within(std::chrono::seconds(30), {}, kAnswers);
      if (c.reason.empty()) {
        EXPECT_TRUE(opened) << opened.error().text();
        EXPECT_TRUE(bounded) << bounded.error().text();
      } else {
        const std::string want = "cannot connect to X display " + display + ": " + c.reason;
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().text(), want);
        ASSERT_FALSE(bounded);
        EXPECT_EQ(bounded.error().text(), want);
      }
      EXPECT_EQ(errors.text(), "");
    }
  }
}

// Where no server answers, the error says where it was looked for.
TEST(X11Connection, NoServerThereIsToldWithTheDisplay) {
  // A number no test's server takes: they count up from 0.
  constexpr int kNumber = 4790;
  ASSERT_FALSE(std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(kNumber)));
  test::ScopedEnv env;
  const struct {
    std::string name;
    std::string where;
  } cases[] = {
      {":4790", "/tmp/.X11-unix/X4790 or localhost:10790"},
      {"unix:4790", "/tmp/.X11-unix/X4790"},
      {"localhost:4790", "localhost:10790"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture errors;
    const std::string want = "cannot connect to X display " + c.name + ": no X server answers at " + c.where;
    auto opened = X11Connection::open(c.name.c_str());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), want);
    env.set("DISPLAY", c.name);
    auto bounded = X11Connection::open_within(std::chrono::seconds(30), {}, kAnswers);
    ASSERT_FALSE(bounded);
    EXPECT_EQ(bounded.error().text(), want);
    EXPECT_EQ(errors.text(), "");
  }
}

}  // namespace
}  // namespace ostrel
