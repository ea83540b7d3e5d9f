// The program's end, by the window's close button, SIGTERM, SIGINT, SIGHUP or
// the closing of its terminal: a running macro stops as by Stop (its keys and
// buttons let go, its end line logged), the links close their sockets with a
// Close frame, and the status is 0.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <xcb/xcb.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/window/app_harness.h"
#include "backend/x11_backend.h"
#include "datafiles/folders.h"
#include "support/fake_mcp_bridge.h"
#include "support/native_client.h"
#include "support/ocr_models.h"
#include "support/process_state.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/test_window.h"
#include "support/thread_names.h"
#include "support/ws_test_client.h"
#include "support/xvfb.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The exit is bounded by the program itself; this only keeps a hung test
// from hanging the suite on a loaded machine.
constexpr auto kExitLimit = 30s;

enum class EndBy { close_button, sigterm, sigint, sighup, terminal_closed };

const char* end_name(EndBy end) {
  switch (end) {
    case EndBy::close_button:
      return "close button";
    case EndBy::sigterm:
      return "SIGTERM";
    case EndBy::sigint:
      return "SIGINT";
    case EndBy::sighup:
      return "SIGHUP";
    case EndBy::terminal_closed:
      return "terminal closed";
  }
  return "?";
}

bool any_key_down(test::XClient& x) {
  xcb_query_keymap_reply_t* reply = xcb_query_keymap_reply(x.conn(), xcb_query_keymap(x.conn()), nullptr);
  bool down = false;
  if (reply != nullptr) {
    for (uint8_t byte : reply->keys) down = down || byte != 0;
  }
  std::free(reply);
  return down;
}

// The pointer's buttons that the server holds down now.
uint16_t buttons_down(test::XClient& x) {
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x.conn())).data;
  xcb_query_pointer_reply_t* reply =
      xcb_query_pointer_reply(x.conn(), xcb_query_pointer(x.conn(), screen->root), nullptr);
  const uint16_t buttons = reply != nullptr ? reply->mask & 0x1f00 : 0;
  std::free(reply);
  return buttons;
}

// Reads until a Close frame comes (true) or the connection ends without one.
template <class Peer>
bool sees_close_frame(Peer& peer) {
  while (auto frame = peer.next_frame(kExitLimit)) {
    if (frame->opcode == 0x8) return true;
  }
  return false;
}

bool log_has_text(const fs::path& log, const std::string& part) {
  for (const auto& line : test::read_lines(log)) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

// A home whose start runs no self-test (a "--run" macro starts at once) and
// whose settings.json holds `settings`, and a private display to start on;
// none when the display could not start (a failure is added then).
std::unique_ptr<test::XvfbServer> prepare_quick_start(const test::TempHome& home, const Json& settings) {
  std::string why;
  auto xvfb = test::XvfbServer::start(1280, 800, 24, {}, &why);
  EXPECT_TRUE(xvfb) << why;
  fs::create_directories(home.data_folder());
  std::ofstream(home.data_folder() / "selftest.json") << "{}";
  const fs::path settings_dir = resolve_home_dir();
  fs::create_directories(settings_dir);
  std::ofstream(settings_dir / "settings.json") << settings.dump();
  return xvfb;
}

// Settings whose links stay off the ports of every other test.
Json settings_without_bridge() {
  const uint16_t link_port = test::free_loopback_port();
  return Json{{"mcpBridgeEnabled", false}, {"mcpBridgePort", link_port - 1}};
}

class ProgramEnd : public testing::TestWithParam<EndBy> {};

TEST_P(ProgramEnd, StopsTheRunClosesTheLinksAndExitsZero) {
  test::TempHome home;
  // The extension link listens one above the bridge: both where no test
  // beside takes them.
  test::FakeMcpBridge bridge(test::listen_on_loopback_port(static_cast<uint16_t>(test::free_loopback_port() - 1)));
  auto xvfb = prepare_quick_start(home, Json{{"mcpBridgePort", bridge.port()}});
  ASSERT_TRUE(xvfb);
  std::ofstream(home.home() / ".ostrel_mcp_token") << "exit-token";

  test::TempDir dir;
  const fs::path macro = dir.path() / "held.d.js";
  // The button goes down beside the window, which is left alone.
  std::ofstream(macro) << "osr.desktop.keyboard.down('Shift');\n"
                          "osr.desktop.keyboard.down('a');\n"
                          "osr.desktop.mouse.down(1000, 600);\n"
                          "osr.log('holding');\n"
                          "osr.sleep(600000);\n";
  const auto streams =
      GetParam() == EndBy::terminal_closed ? test::AppProcess::Streams::terminal : test::AppProcess::Streams::files;
  test::AppProcess app({"--run", macro.string()}, {{"DISPLAY", xvfb->display()}, {"OSR_APP_WINDOW", std::nullopt}},
                       OSTREL_APP_PATH, streams);
  ASSERT_TRUE(app.started());
  const fs::path log = home.data_folder() / "log.txt";

  auto bridge_peer = bridge.accept_upgrade(60s);
  ASSERT_NE(bridge_peer, nullptr) << app.stderr_text();
  ASSERT_TRUE(bridge_peer->next_of_type("hello"));

  const uint16_t link_port = static_cast<uint16_t>(bridge.port() + 1);
  ASSERT_TRUE(test::poll_until([&] { return log_has_text(log, "extension endpoint listening"); }, 60s));
  test::WsTestClient extension(test::connect_loopback(link_port));
  ASSERT_TRUE(extension.handshake("moz-extension://exit-test").ok());
  extension.send_json({{"type", "hello"}});
  ASSERT_TRUE(extension.next_of_type("hello_ok"));

  test::XClient x(xvfb->display());
  ASSERT_TRUE(x.ok());
  ASSERT_TRUE(test::poll_until([&] { return log_has_text(log, "holding"); }, 60s)) << app.stderr_text();
  ASSERT_TRUE(any_key_down(x));
  ASSERT_NE(buttons_down(x), 0);

  // Every part of the program runs on a thread that carries its name (each
  // names itself as it starts).
  for (const char* name :
       {"exit-signals", "overlay", "config-watch", "mcp", "ext-server", "ext-conn", "macro", "script-watch"}) {
    EXPECT_TRUE(test::wait_until([&] { return test::threads_named(name, app.pid()) >= 1; }, kExitLimit)) << name;
  }

  switch (GetParam()) {
    case EndBy::close_button: {
      auto window = x.wait_for_window(test::kAppTitle, 30s);
      ASSERT_TRUE(window);
      x.ask_to_close(*window);
      break;
    }
    case EndBy::sigterm:
      ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
      break;
    case EndBy::sigint:
      ASSERT_EQ(::kill(app.pid(), SIGINT), 0);
      break;
    case EndBy::sighup:
      ASSERT_EQ(::kill(app.pid(), SIGHUP), 0);
      break;
    case EndBy::terminal_closed:
      app.close_terminal();
      break;
  }

  EXPECT_EQ(app.wait_exit(kExitLimit), 0) << app.stderr_text();
  // Every thread ended before main returned: no exit without clean-up.
  EXPECT_EQ(app.stderr_text().find("still running"), std::string::npos) << app.stderr_text();
  EXPECT_FALSE(any_key_down(x));
  EXPECT_EQ(buttons_down(x), 0);
  EXPECT_TRUE(log_has_text(log, "held.d.js failed: stopped by the user (the app is closing)"));
  EXPECT_TRUE(sees_close_frame(extension));
  EXPECT_TRUE(sees_close_frame(*bridge_peer));
}

INSTANTIATE_TEST_SUITE_P(Ways, ProgramEnd,
                         testing::Values(EndBy::close_button, EndBy::sigterm, EndBy::sigint, EndBy::sighup,
                                         EndBy::terminal_closed),
                         [](const testing::TestParamInfo<EndBy>& info) {
                           std::string name = end_name(info.param);
                           std::erase(name, ' ');
                           return name;
                         });

// A bridge that takes the MCP link's connection and never answers its
// handshake does not hold the exit: the end gives the handshake up at once,
// not when its time is over.
class ProgramEndWithSilentBridge : public testing::TestWithParam<EndBy> {};

TEST_P(ProgramEndWithSilentBridge, AHandshakeInProgressDoesNotHoldTheExit) {
  test::TempHome home;
  test::FakeMcpBridge bridge;
  auto xvfb = prepare_quick_start(home, Json{{"mcpBridgePort", bridge.port()}});
  ASSERT_TRUE(xvfb);

  test::AppProcess app({}, {{"DISPLAY", xvfb->display()}, {"OSR_APP_WINDOW", std::nullopt}});
  ASSERT_TRUE(app.started());
  test::XClient x(xvfb->display());
  ASSERT_TRUE(x.ok());
  auto window = x.wait_for_window(test::kAppTitle, 60s);
  ASSERT_TRUE(window) << app.stderr_text();
  // The link's handshake now waits for an answer that never comes. The first
  // one comes while the program still starts up; the second, after the
  // first has timed out and the link has paused, finds it settled, so that
  // the time measured is the end's alone.
  ASSERT_TRUE(bridge.accept_and_stay_silent(60s)) << app.stderr_text();
  ASSERT_TRUE(bridge.accept_and_stay_silent(60s)) << app.stderr_text();

  const auto ended_at = std::chrono::steady_clock::now();
  if (GetParam() == EndBy::close_button) {
    x.ask_to_close(*window);
  } else {
    ASSERT_EQ(::kill(app.pid(), GetParam() == EndBy::sigterm ? SIGTERM : SIGINT), 0);
  }
  EXPECT_TRUE(app.wait_ended(kExitLimit));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended_at);
  const auto status = app.wait_exit(kExitLimit);
  std::printf("[ measured ] %s: ended %lld ms after the end was asked for\n", end_name(GetParam()),
              static_cast<long long>(took.count()));
  EXPECT_EQ(status, 0) << app.stderr_text();
  // The goal is half a second; waiting out the handshake's own limit takes
  // 5 s. The bound lies between, with room for a loaded machine.
  EXPECT_LT(took, 4s) << app.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Ways, ProgramEndWithSilentBridge, testing::Values(EndBy::close_button, EndBy::sigterm),
                         [](const testing::TestParamInfo<EndBy>& info) {
                           std::string name = end_name(info.param);
                           std::erase(name, ' ');
                           return name;
                         });

// An extension page that stopped reading during a flood of log lines holds
// the application's write to it; the end closes that connection without
// waiting for the write, a page that reads still gets its Close frame, and
// the exit is clean.
TEST(ProgramEndWithStalledPage, APageThatStoppedReadingDoesNotHoldTheExit) {
  test::TempHome home;
  const Json settings = settings_without_bridge();
  auto xvfb = prepare_quick_start(home, settings);
  ASSERT_TRUE(xvfb);
  const auto link_port = static_cast<uint16_t>(settings["mcpBridgePort"].get<int>() + 1);

  // 2,000-byte lines, 5,000 a second: the 5,000 lines the log keeps are
  // 10 MB, more than any socket buffer takes.
  test::TempDir dir;
  const fs::path macro = dir.path() / "flood.d.js";
  std::ofstream(macro) << "const line = 'f'.repeat(2000);\n"
                          "for (;;) {\n"
                          "  for (let i = 0; i < 50; ++i) osr.log(line);\n"
                          "  osr.sleep(10);\n"
                          "}\n";
  test::AppProcess app({"--run", macro.string()}, {{"DISPLAY", xvfb->display()}, {"OSR_APP_WINDOW", std::nullopt}});
  ASSERT_TRUE(app.started());
  const fs::path log = home.data_folder() / "log.txt";
  // The endpoint listens once a connection is taken (the log grows too fast
  // to be read again and again).
  ASSERT_TRUE(test::poll_until(
      [&] {
        const int probe = test::connect_loopback(link_port);
        if (probe >= 0) ::close(probe);
        return probe >= 0;
      },
      60s))
      << app.stderr_text();

  test::WsTestClient stalled(test::connect_loopback(link_port, 4096));
  ASSERT_TRUE(stalled.handshake("moz-extension://stalled").ok());
  stalled.send_json({{"type", "hello"}});
  ASSERT_TRUE(stalled.next_of_type("hello_ok"));
  // From here on it reads nothing.

  test::WsTestClient reading(test::connect_loopback(link_port));
  ASSERT_TRUE(reading.handshake("moz-extension://reading").ok());
  reading.send_json({{"type", "hello"}});
  ASSERT_TRUE(reading.next_of_type("hello_ok"));
  std::atomic<bool> reading_saw_close{false};
  std::thread reader([&] {
    while (auto frame = reading.next_frame(kExitLimit)) {
      if (frame->opcode == 0x8) {
        reading_saw_close = true;
        return;
      }
    }
  });

  // The log holds flood lines only, all still owed to the stalled page, and
  // the page takes nothing more: the application's write to it waits.
  const uint16_t stalled_port = test::local_port(stalled.fd());
  ASSERT_TRUE(test::poll_until(
      [&] {
        std::error_code ec;
        return fs::file_size(log, ec) > 12'000'000 && test::unsent_bytes_to(stalled_port, link_port).value_or(0) > 0;
      },
      60s))
      << app.stderr_text();
  ASSERT_TRUE(app.running());

  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  const auto status = app.wait_exit(kExitLimit);
  reader.join();
  EXPECT_EQ(status, 0) << app.stderr_text();
  EXPECT_EQ(app.stderr_text().find("still running"), std::string::npos) << app.stderr_text();
  EXPECT_TRUE(reading_saw_close);
  EXPECT_TRUE(log_has_text(log, "flood.d.js failed: stopped by the user (the app is closing)"));
}

// The keyboard map as the server holds it now.
std::vector<uint32_t> server_keymap(test::XClient& x) {
  const xcb_setup_t* setup = xcb_get_setup(x.conn());
  auto* reply = xcb_get_keyboard_mapping_reply(
      x.conn(),
      xcb_get_keyboard_mapping(x.conn(), setup->min_keycode,
                               static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
      nullptr);
  std::vector<uint32_t> map;
  if (reply == nullptr) return map;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
  map.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
  std::free(reply);
  return map;
}

// SIGTERM while a macro types characters that the keyboard map lacks (each
// new one waits for a map change): the typing ends within that wait, and
// the end is as clean as at any other moment: the run's end line, no key
// down, the borrowed keycodes given back.
TEST(ProgramEndWhileTyping, SigtermEndsTheTypingAndGivesTheKeycodesBack) {
  test::TempHome home;
  auto xvfb = prepare_quick_start(home, settings_without_bridge());
  ASSERT_TRUE(xvfb);

  // 300 distinct CJK characters, far more than the spare keycodes.
  std::string text;
  for (uint32_t c = 0x4e00; c < 0x4e00 + 300; ++c) {
    text += static_cast<char>(0xe0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    text += static_cast<char>(0x80 | (c & 0x3f));
  }
  test::TempDir dir;
  const fs::path macro = dir.path() / "cjk.d.js";
  std::ofstream(macro) << "osr.desktop.keyboard.type('" << text << "');\n";

  test::XClient x(xvfb->display());
  ASSERT_TRUE(x.ok());
  const std::vector<uint32_t> before = server_keymap(x);
  test::AppProcess app({"--run", macro.string()}, {{"DISPLAY", xvfb->display()}, {"OSR_APP_WINDOW", std::nullopt}});
  ASSERT_TRUE(app.started());
  // The fortieth character has its keycode: the spare ones are all lent, and
  // every new character waits for the map.
  const uint32_t fortieth = 0x1000000 + 0x4e00 + 39;
  ASSERT_TRUE(test::poll_until(
      [&] {
        const auto map = server_keymap(x);
        return std::find(map.begin(), map.end(), fortieth) != map.end();
      },
      60s))
      << app.stderr_text();

  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(kExitLimit), 0) << app.stderr_text();
  EXPECT_EQ(app.stderr_text().find("still running"), std::string::npos) << app.stderr_text();
  EXPECT_TRUE(
      log_has_text(home.data_folder() / "log.txt", "cjk.d.js failed: stopped by the user (the app is closing)"));
  EXPECT_FALSE(any_key_down(x));
  EXPECT_EQ(server_keymap(x), before);
}

// Who types: a "--run" macro, or the native host's send_text.
enum class Typist { macro, native_host };

// The X server stops while a long text is being typed, and the program's end
// comes (SIGTERM): once the server answers again, no key is down, though
// the program has ended by then. The server has carried out a part of what
// was sent when it stops, most likely up to a key's press or a Shift's; the
// rest, its release among it, reaches it only from a connection kept open.
// Each try stops the server at another moment of the typing.
class ProgramEndWhileTypingOnAStoppedServer : public testing::TestWithParam<Typist> {};

TEST_P(ProgramEndWhileTypingOnAStoppedServer, NoKeyStaysDownOnceTheServerAnswers) {
  // Capitals, each typed with Shift around it: a key is down at three of
  // every four requests.
  const std::string text(2000, 'Q');
  for (int attempt = 0; attempt < 4; ++attempt) {
    SCOPED_TRACE("try " + std::to_string(attempt + 1));
    test::TempHome home;
    auto xvfb = prepare_quick_start(home, settings_without_bridge());
    ASSERT_TRUE(xvfb);
    // Its keyboard grab sees the typing begin, whichever window has the focus.
    std::string why;
    test::TestWindow::Options options;
    options.override_redirect = true;
    auto window = test::TestWindow::create(xvfb->display(), options, &why);
    ASSERT_TRUE(window) << why;
    xcb_connection_t* c = window->connection();
    std::free(xcb_grab_keyboard_reply(
        c, xcb_grab_keyboard(c, 0, window->id(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr));

    test::TempDir dir;
    std::optional<test::AppProcess> app;
    std::optional<test::NativeHostClient> host;
    test::ScopedEnv env;
    if (GetParam() == Typist::macro) {
      const fs::path macro = dir.path() / "type.d.js";
      std::ofstream(macro) << "for (;;) osr.desktop.keyboard.type('" << text << "');\n";
      app.emplace(std::vector<std::string>{"--run", macro.string()},
                  test::AppProcess::EnvChanges{{"DISPLAY", xvfb->display()}, {"OSR_APP_WINDOW", std::nullopt}});
      ASSERT_TRUE(app->started());
    } else {
      env.set("DISPLAY", xvfb->display());
      env.set("XDG_SESSION_TYPE", "x11");
      env.unset("WAYLAND_DISPLAY");
      host.emplace();
      ASSERT_TRUE(host->started());
      for (int id = 1; id <= 20; ++id) {
        ASSERT_TRUE(
            host->send_body(to_compact_json(Json{{"id", id}, {"method", "send_text"}, {"params", {{"text", text}}}})));
      }
    }
    const pid_t pid = app ? app->pid() : host->pid();
    ASSERT_TRUE(window->wait_input_events(1, 60000)) << (app ? app->stderr_text() : host->stderr_text());
    {
      test::StoppedProcess stopped(xvfb->pid());
      ASSERT_EQ(::kill(pid, SIGTERM), 0);
      if (app) {
        EXPECT_TRUE(app->wait_ended(kExitLimit));
      } else {
        EXPECT_EQ(host->wait_exit(static_cast<int>(std::chrono::milliseconds(kExitLimit).count())), 0);
      }
    }
    test::XClient x(xvfb->display());
    ASSERT_TRUE(x.ok());
    EXPECT_TRUE(test::poll_until([&] { return !any_key_down(x); }, 30s)) << "a key stays down";
  }
}

INSTANTIATE_TEST_SUITE_P(Typists, ProgramEndWhileTypingOnAStoppedServer,
                         testing::Values(Typist::macro, Typist::native_host),
                         [](const testing::TestParamInfo<Typist>& info) {
                           return info.param == Typist::macro ? "Macro" : "NativeHost";
                         });

// Keeps a server busy for about a second with one request (hundreds of
// filled circles, each larger than the screen) on a connection of its own.
class BusyServer {
 public:
  explicit BusyServer(const std::string& display) : x_(display) {
    xcb_connection_t* c = x_.conn();
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    xcb_create_pixmap(c, screen->root_depth, pixmap, screen->root, 2000, 2000);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    const uint32_t colour = 0x123456;
    xcb_create_gc(c, gc, pixmap, XCB_GC_FOREGROUND, &colour);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    const std::vector<xcb_arc_t> arcs(300, xcb_arc_t{0, 0, 2000, 2000, 0, 360 * 64});
    xcb_poly_fill_arc(c, pixmap, gc, static_cast<uint32_t>(arcs.size()), arcs.data());
    done_ = xcb_get_input_focus(c);
    xcb_flush(c);
  }
  // Waits until the server has done the work.
  ~BusyServer() { std::free(xcb_get_input_focus_reply(x_.conn(), done_, nullptr)); }

 private:
  test::XClient x_;
  xcb_get_input_focus_cookie_t done_{};
};

// A process that takes connections on a local display of its own and never
// answers, sleeping: a server that hangs. Killed with the object. Its number
// is one no server uses: a number another test's server just left may be
// taken again at once.
class HungServer {
 public:
  HungServer() {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      int bound = -1;
      for (int number = 700; number < 1000 && bound < 0; ++number) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) bound = number;
      }
      if (bound >= 0 && ::listen(fd, 8) != 0) bound = -1;
      (void)!::write(ready[1], &bound, sizeof bound);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    if (::read(ready[0], &number_, sizeof number_) != sizeof number_) number_ = -1;
    ::close(ready[0]);
  }
  ~HungServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The display it listens on, or empty.
  std::string display() const { return number_ < 0 ? std::string() : ":" + std::to_string(number_); }

 private:
  pid_t pid_ = -1;
  int number_ = -1;
};

// What the end asks of the X server once something is late: a server that
// answers, a busy one or none at all is not silent; a stopped or a hung one
// is, and the question itself waits no longer than its limit.
TEST(XServerSilence, OnlyAServerThatTakesTheConnectionAndSaysNothing) {
  std::string why;
  auto xvfb = test::XvfbServer::start(640, 480, 24, {}, &why);
  ASSERT_TRUE(xvfb) << why;
  test::ScopedEnv env;
  env.set("DISPLAY", xvfb->display());
  EXPECT_FALSE(x_server_silent(10s)) << "it answers";
  {
    test::StoppedProcess stopped(xvfb->pid());
    const auto asked_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(x_server_silent(300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - asked_at, 10s);
  }
  EXPECT_FALSE(x_server_silent(10s)) << "it answers again";
  {
    // However long the request takes on a loaded machine, the server works
    // on it all the while.
    BusyServer busy(xvfb->display());
    EXPECT_FALSE(x_server_silent(300ms, 10min)) << "busy with another client's request";
  }
  const std::string gone = xvfb->display();
  xvfb.reset();
  env.set("DISPLAY", gone);
  EXPECT_FALSE(x_server_silent(10s)) << "no server (or another test's, which answers)";
  {
    HungServer hung;
    ASSERT_FALSE(hung.display().empty());
    env.set("DISPLAY", hung.display());
    EXPECT_TRUE(x_server_silent(300ms)) << "a server that sleeps and never answers";
  }
  env.set("DISPLAY", "localhost:7");
  EXPECT_FALSE(x_server_silent(10s)) << "not asked on another machine";
}

// A macro that holds Shift and searches the desktop for a colour, again and
// again: nearly always waiting on a capture.
constexpr const char* kSearchLoop =
    "osr.desktop.keyboard.down('Shift');\n"
    "osr.log('searching');\n"
    "for (;;) osr.findColors('#ff0000', {scope: 'desktop', required: false, timeout: 0.2});\n";

// SIGTERM while the X server is stopped (it takes connections and answers
// nothing): the window's thread waits on it, and so does the run's capture.
// The program still ends within about a second, its run's end logged.
class ProgramEndWithStoppedServer : public testing::TestWithParam<bool> {};

TEST_P(ProgramEndWithStoppedServer, EndsWithoutWaitingForTheServer) {
  const bool running = GetParam();
  test::TempHome home;
  auto xvfb = prepare_quick_start(home, settings_without_bridge());
  ASSERT_TRUE(xvfb);
  test::TempDir dir;
  const fs::path macro = dir.path() / "search.d.js";
  std::ofstream(macro) << kSearchLoop;
  std::vector<std::string> args;
  if (running) args = {"--run", macro.string()};
  test::AppProcess app(args, {{"DISPLAY", xvfb->display()}, {"OSR_APP_WINDOW", std::nullopt}});
  ASSERT_TRUE(app.started());
  const fs::path log = home.data_folder() / "log.txt";
  {
    test::XClient x(xvfb->display());
    ASSERT_TRUE(x.wait_for_window(test::kAppTitle, 60s)) << app.stderr_text();
  }
  ASSERT_TRUE(test::poll_until([&] { return log_has_text(log, "extension endpoint listening"); }, 60s));
  if (running) {
    ASSERT_TRUE(test::poll_until([&] { return log_has_text(log, "searching"); }, 60s));
  }

  test::StoppedProcess stopped(xvfb->pid());
  const auto ended_at = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  EXPECT_TRUE(app.wait_ended(kExitLimit));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended_at);
  std::printf("[ measured ] %s: ended %lld ms after SIGTERM, the X server stopped\n", running ? "running" : "idle",
              static_cast<long long>(took.count()));
  EXPECT_EQ(app.wait_exit(kExitLimit), 0) << app.stderr_text();
  // The goal is about a second; the waits of a server that answers take 5 s.
  EXPECT_LT(took, 4s) << app.stderr_text();
  EXPECT_TRUE(log_has_text(log, "exit: the X server does not answer; the app ends without waiting for it"));
  if (running) {
    EXPECT_TRUE(log_has_text(log, "search.d.js failed: stopped by the user (the app is closing)"));
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, ProgramEndWithStoppedServer, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Running" : "Idle"; });

struct HeldInput {
  const char* name;
  const char* press;               // the macro's call that holds it
  bool (*down)(test::XClient& x);  // whether the server holds it down
  // Whether the helper beside the program can run: a copy of the program
  // stands in for one that cannot (a file that may not be executed).
  bool helper_runs = true;
};

void PrintTo(const HeldInput& held, std::ostream* out) { *out << held.name; }

// The processes whose command line is `program` then `argument`.
size_t processes_running(const std::string& program, const std::string& argument) {
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    // Read with plain calls: a process that ends meanwhile fails the read
    // (ESRCH), which a stream buffer would throw out of the scan.
    std::string command_line;
    const int fd = ::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) command_line.append(chunk, static_cast<size_t>(n));
    ::close(fd);
    if (command_line.find(program + '\0' + argument + '\0') != std::string::npos &&
        !test::process_ended(std::stoi(entry.path().filename().string()))) {
      ++count;
    }
  }
  return count;
}

const HeldInput kHeldInputs[] = {
    {"Shift", "osr.desktop.keyboard.down('Shift');\n", any_key_down},
    {"Button1", "osr.desktop.mouse.down(300, 200);\n", [](test::XClient& x) { return buttons_down(x) != 0; }},
    {"ShiftWithAHelperThatCannotRun", "osr.desktop.keyboard.down('Shift');\n", any_key_down, false},
};

// A run that holds a key or a mouse button and waits on a capture, the X
// server stopped, SIGTERM: the program ends within about a second, and what
// the run held goes up once the server answers again, though the program has
// ended by then. A helper that cannot run is logged, and a copy of the
// program keeps the connection in its place.
class ProgramEndWithHeldInput : public testing::TestWithParam<HeldInput> {};

TEST_P(ProgramEndWithHeldInput, WhatTheRunHeldGoesUpOnceTheStoppedServerAnswers) {
  test::TempHome home;
  auto xvfb = prepare_quick_start(home, settings_without_bridge());
  ASSERT_TRUE(xvfb);
  test::TempDir dir;
  const fs::path macro = dir.path() / "held.d.js";
  std::ofstream(macro) << GetParam().press << "osr.log('searching');\n"
                       << "for (;;) osr.findColors('#ff0000', {scope: 'desktop', required: false, timeout: 0.2});\n";
  // The process that keeps the connection open past the program's end, by
  // its command line.
  std::string program = OSTREL_APP_PATH;
  std::pair<std::string, std::string> keeper;
  const fs::path helper = dir.path() / "ostrel-x-linger";
  if (GetParam().helper_runs) {
    keeper = {"ostrel-x-linger", ""};
  } else {
    // The application executable, started directly, finds its helper beside it.
    program = (dir.path() / "ostrel-application").string();
    fs::copy_file(fs::path(OSTREL_APP_PATH).parent_path().parent_path() / "libexec" / "ostrel-application", program);
    fs::permissions(program, fs::perms::owner_exec, fs::perm_options::add);
    std::ofstream(helper) << "#!/bin/sh\n";
    fs::permissions(helper, fs::perms::owner_read | fs::perms::owner_write);
    keeper = {program, "--run"};
  }
  test::AppProcess app({"--run", macro.string()}, {{"DISPLAY", xvfb->display()}, {"OSR_APP_WINDOW", std::nullopt}},
                       program);
  if (GetParam().helper_runs) keeper.second = std::to_string(app.pid());
  ASSERT_TRUE(app.started());
  const fs::path log = home.data_folder() / "log.txt";
  ASSERT_TRUE(test::poll_until([&] { return log_has_text(log, "searching"); }, 60s)) << app.stderr_text();
  {
    test::XClient x(xvfb->display());
    ASSERT_TRUE(GetParam().down(x));
  }

  std::chrono::milliseconds took{};
  {
    test::StoppedProcess stopped(xvfb->pid());
    const auto ended_at = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    EXPECT_TRUE(app.wait_ended(kExitLimit));
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended_at);
    EXPECT_EQ(processes_running(keeper.first, keeper.second), 1u) << "the connection of the releases stays open";
  }
  std::printf("[ measured ] %s held: ended %lld ms after SIGTERM, the X server stopped\n", GetParam().name,
              static_cast<long long>(took.count()));
  EXPECT_EQ(app.wait_exit(kExitLimit), 0) << app.stderr_text();
  EXPECT_LT(took, 4s) << app.stderr_text();
  if (!GetParam().helper_runs) {
    EXPECT_TRUE(log_has_text(home.data_folder() / "log.txt",
                             "exit: cannot start " + helper.string() +
                                 ": Permission denied (os error 13); a copy of the app keeps the X connection open"));
  }

  test::XClient x(xvfb->display());
  ASSERT_TRUE(x.ok());
  EXPECT_TRUE(test::poll_until([&] { return !GetParam().down(x); }, 30s)) << GetParam().name << " stays down";
  // What kept the connection open past the program's end ends once the
  // server has carried out the releases.
  EXPECT_TRUE(test::poll_until([&] { return processes_running(keeper.first, keeper.second) == 0; }, 30s));
}

INSTANTIATE_TEST_SUITE_P(Held, ProgramEndWithHeldInput, testing::ValuesIn(kHeldInputs),
                         [](const testing::TestParamInfo<HeldInput>& info) { return info.param.name; });

// A run that holds Shift and then waits on a stopped X server: in a capture
// (the colour search), or for a fresh display list (the list lives three whole
// seconds; `!SCREEN_WIDTH` reads it). The server stops once the macro logs
// `stopped_at`, the extension's Stop comes once it logs `stop_at`.
struct WaitOnStoppedServer {
  const char* name;
  const char* script;
  const char* stopped_at;
  const char* stop_at;
};

const WaitOnStoppedServer kWaitsOnStoppedServer[] = {
    {"Capture", kSearchLoop, "searching", "searching"},
    {"DisplayList",
     "osr.desktop.keyboard.down('Shift');\n"
     "osr.getVar('!SCREEN_WIDTH');\n"
     "osr.log('listed');\n"
     "osr.sleep(3500);\n"
     "osr.log('listing again');\n"
     "osr.getVar('!SCREEN_WIDTH');\n"
     "osr.sleep(600000);\n",
     "listed", "listing again"},
};

class RunStopWithStoppedServer : public testing::TestWithParam<WaitOnStoppedServer> {};

// The extension stops the run: its "run_done" comes within about one pass of
// the connection, and the Shift that the macro held goes up once the server
// answers again.
TEST_P(RunStopWithStoppedServer, RunDoneComesAtOnceAndTheKeysGoUpLater) {
  const WaitOnStoppedServer& wait = GetParam();
  test::TempHome home;
  const Json settings = settings_without_bridge();
  auto xvfb = prepare_quick_start(home, settings);
  ASSERT_TRUE(xvfb);
  const auto link_port = static_cast<uint16_t>(settings["mcpBridgePort"].get<int>() + 1);
  test::AppProcess app({}, {{"DISPLAY", xvfb->display()}, {"OSR_APP_WINDOW", std::nullopt}});
  ASSERT_TRUE(app.started());
  const fs::path log = home.data_folder() / "log.txt";
  ASSERT_TRUE(test::poll_until([&] { return log_has_text(log, "extension endpoint listening"); }, 60s))
      << app.stderr_text();
  test::WsTestClient extension(test::connect_loopback(link_port));
  ASSERT_TRUE(extension.handshake("moz-extension://stopped-server").ok());
  extension.send_json({{"type", "hello"}});
  ASSERT_TRUE(extension.next_of_type("hello_ok"));
  extension.send_json({{"type", "run_script"}, {"id", "r1"}, {"name", "search.d.js"}, {"script", wait.script}});
  ASSERT_TRUE(test::poll_until([&] { return log_has_text(log, wait.stopped_at); }, 60s)) << app.stderr_text();
  {
    test::XClient x(xvfb->display());
    ASSERT_TRUE(any_key_down(x));
  }

  {
    test::StoppedProcess stopped(xvfb->pid());
    ASSERT_TRUE(test::poll_until([&] { return log_has_text(log, wait.stop_at); }, 60s)) << app.stderr_text();
    const auto stopped_at = std::chrono::steady_clock::now();
    extension.send_json({{"type", "stop"}});
    const auto done = extension.next_of_type("run_done", kExitLimit);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped_at);
    std::printf("[ measured ] run_done %lld ms after the stop, the X server stopped\n",
                static_cast<long long>(took.count()));
    ASSERT_TRUE(done) << app.stderr_text();
    EXPECT_EQ((*done)["id"], "r1");
    EXPECT_EQ((*done)["error"], "stopped by the user (Stop in the browser extension)");
    // The goal is one pass of the connection (150 ms); the bound leaves room
    // for a loaded machine, far below waiting for the server.
    EXPECT_LT(took, 3s);
  }

  test::XClient x(xvfb->display());
  ASSERT_TRUE(x.ok());
  EXPECT_TRUE(test::poll_until([&] { return !any_key_down(x); }, 30s)) << "the Shift the macro held";
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(kExitLimit), 0) << app.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Waits, RunStopWithStoppedServer, testing::ValuesIn(kWaitsOnStoppedServer),
                         [](const testing::TestParamInfo<WaitOnStoppedServer>& info) { return info.param.name; });

// SIGTERM while the OCR models load (here a model file that never finishes
// reading: a FIFO nobody writes): the end does not wait for the loading, and
// leaves no thread of it running under the process's clean-up.
TEST(ProgramEndWhileTheOcrModelsLoad, EndsWithoutWaitingForTheLoading) {
  test::TempHome home;
  test::TestOcrModels models;
  std::filesystem::remove(models.detection());
  ASSERT_EQ(::mkfifo(models.detection().c_str(), 0600), 0);
  auto xvfb = prepare_quick_start(home, settings_without_bridge());
  ASSERT_TRUE(xvfb);
  test::AppProcess app({}, {{"DISPLAY", xvfb->display()}, {"OSR_APP_WINDOW", std::nullopt}});
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(test::poll_until([&] { return log_has_text(home.data_folder() / "log.txt", "extension endpoint listening"); },
                               60s))
      << app.stderr_text();
  ASSERT_GE(test::threads_named("ocr-models", app.pid()), 1u) << "the loading waits for the FIFO";

  const auto ended_at = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  EXPECT_TRUE(app.wait_ended(kExitLimit));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended_at);
  const auto status = app.wait_exit(kExitLimit);
  std::printf("[ measured ] ended %lld ms after SIGTERM, the OCR models loading\n",
              static_cast<long long>(took.count()));
  EXPECT_EQ(status, 0) << app.stderr_text();
  EXPECT_EQ(app.stderr_text().find("still running"), std::string::npos) << app.stderr_text();
  // Waiting for the loading's thread took the exit's whole bound of 5 s.
  EXPECT_LT(took, 4s);
}

// What a program started with it gets in its environment so that the
// library preloaded into it sends it `signal` before its main. An address
// sanitizer build lets the library load before its own runtime.
std::vector<std::pair<std::string, std::string>> signal_before_main(int signal) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {{"LD_PRELOAD", OSTREL_EARLY_SIGNAL_PRELOAD},
          {"OSTREL_TEST_SIGNAL_AT_START", std::to_string(signal)},
          {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}};
}

// A signal that comes before main, from the program's first instruction on,
// ends the native host with status 0 as one that comes later does, and the
// request already waiting for it does not run: no command line starts.
TEST(NativeHostEnd, ASignalBeforeMainEndsItWithStatusZero) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    test::TempDir dir;
    const fs::path ran = dir.path() / "ran";
    std::optional<test::NativeHostClient> host;
    {
      test::ScopedEnv env;
      for (const auto& [name, value] : signal_before_main(signal)) env.set(name, value);
      host.emplace();
    }
    ASSERT_TRUE(host->started());
    const Json params{{"fileName", "touch"}, {"arguments", "'" + ran.string() + "'"}, {"waitForExit", true}};
    (void)host->send_body(to_compact_json(Json{{"id", 1}, {"method", "run_process"}, {"params", params}}));
    EXPECT_EQ(host->wait_exit(30000), 0) << host->stderr_text();
    EXPECT_FALSE(fs::exists(ran));
  }
}

// The application that ostrel-app turns into inherits a signal that came
// before main, and ends on it as on any other SIGTERM: cleanly, status 0.
TEST(ProgramEndBeforeMain, ASignalBeforeMainEndsTheApplicationWithStatusZero) {
  test::TempHome home;
  auto xvfb = prepare_quick_start(home, settings_without_bridge());
  ASSERT_TRUE(xvfb);
  test::AppProcess::EnvChanges env = {{"DISPLAY", xvfb->display()}, {"OSR_APP_WINDOW", std::nullopt}};
  for (const auto& [name, value] : signal_before_main(SIGTERM)) env.emplace_back(name, value);
  test::AppProcess app({}, env);
  ASSERT_TRUE(app.started());
  EXPECT_EQ(app.wait_exit(kExitLimit), 0) << app.stderr_text();
  EXPECT_EQ(app.stderr_text().find("still running"), std::string::npos) << app.stderr_text();
}

TEST(NativeHostEnd, ASignalWhileWaitingForInputEndsItWithStatusZero) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    test::NativeHostClient host;
    ASSERT_TRUE(host.started());
    // An answer shows the loop runs and now waits for the next request.
    ASSERT_TRUE(host.call("no_such_method")) << host.stderr_text();
    ASSERT_EQ(::kill(host.pid(), signal), 0);
    EXPECT_EQ(host.wait_exit(30000), 0) << "signal " << signal << ": " << host.stderr_text();
    EXPECT_EQ(host.stderr_text().find("still running"), std::string::npos) << host.stderr_text();
  }
}

// A host started with SIGHUP ignored, as nohup starts a program, keeps it
// ignored: a hang-up neither ends it nor holds back the next request.
TEST(NativeHostEnd, AHangUpIsIgnoredWhereTheStarterIgnoredIt) {
  std::optional<test::NativeHostClient> host;
  {
    // The child takes the ignored disposition with it; nothing sends this
    // process a hang-up meanwhile.
    struct sigaction ignore {};
    struct sigaction before {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGHUP, &ignore, &before), 0);
    host.emplace();
    ::sigaction(SIGHUP, &before, nullptr);
  }
  ASSERT_TRUE(host->started());
  ASSERT_TRUE(host->call("no_such_method")) << host->stderr_text();
  ASSERT_EQ(::kill(host->pid(), SIGHUP), 0);
  // A hang-up the host watched for would be waiting already, and the host
  // would end without running this request.
  EXPECT_TRUE(host->call("no_such_method")) << host->stderr_text();
  host->close_input();
  EXPECT_EQ(host->wait_exit(30000), 0) << host->stderr_text();
}

}  // namespace
}  // namespace ostrel
