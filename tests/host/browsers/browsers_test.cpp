// Browser processes in /proc and browser windows on a real X server, with
// openbox where focus and frames matter.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>

#include "common/browser_processes.h"
#include "common/text.h"
#include "dispatch/host_dispatch.h"
#include "fake_browser.h"
#include "platform/x11/browser_windows.h"
#include "support/private_display.h"
#include "support/temp_home.h"
#include "support/test_window.h"
#include "support/wait.h"
#include "support/window_manager.h"

namespace ostrel {
namespace {

using test::FakeBrowser;
using test::PrivateDisplay;
using test::TestWindow;
using namespace std::chrono_literals;

const BrowserProcess* find_pid(const std::vector<BrowserProcess>& list, pid_t pid) {
  for (const auto& p : list) {
    if (p.pid == static_cast<uint32_t>(pid)) return &p;
  }
  return nullptr;
}

std::unique_ptr<TestWindow> make_window(const PrivateDisplay& display, int x, int y, int w, int h,
                                        const std::string& wm_class, std::optional<uint32_t> pid = std::nullopt) {
  TestWindow::Options o;
  o.x = x;
  o.y = y;
  o.width = w;
  o.height = h;
  if (!wm_class.empty()) {
    o.wm_instance = wm_class;
    o.wm_class = wm_class;
  }
  o.pid = pid;
  std::string why;
  auto window = TestWindow::create(display.name(), o, &why);
  EXPECT_TRUE(window) << why;
  return window;
}

// The window's frame under openbox (the root's child that holds it), or
// itself without one.
xcb_window_t frame_of(xcb_connection_t* c, xcb_window_t window) {
  xcb_window_t w = window;
  for (;;) {
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
    xcb_window_t parent = tree->parent, root = tree->root;
    free(tree);
    if (parent == root) return w;
    w = parent;
  }
}

// The test's own view of a window's outer rectangle: its frame's.
RectI32 frame_rect(xcb_connection_t* c, xcb_window_t window) {
  auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, frame_of(c, window)), nullptr);
  RectI32 r{g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width};
  free(g);
  return r;
}

bool frame_shown(xcb_connection_t* c, xcb_window_t window) {
  auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, frame_of(c, window)), nullptr);
  const bool shown = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  free(attributes);
  return shown;
}

Json rect_json(const RectI32& r) { return Json{{"height", r.height}, {"width", r.width}, {"x", r.x}, {"y", r.y}}; }

TEST(BrowserProcesses, FindsMainProcessesByExecutableName) {
  test::TempDir dir;
  FakeBrowser main_process(dir.path(), "chrome", {"--user-data-dir=/tmp/p", "--user-data-dir=/tmp/second"});
  FakeBrowser renderer(dir.path(), "chrome", {"--type=renderer", "--user-data-dir=/tmp/p"});
  FakeBrowser upper(dir.path(), "Google-Chrome", {"--user-data-dir="});
  FakeBrowser firefox(dir.path(), "firefox-esr", {});
  FakeBrowser other(dir.path(), "chrome-helper", {});
  ASSERT_GT(main_process.pid(), 0);

  auto found = scan_browser_processes();
  EXPECT_TRUE(std::is_sorted(found.begin(), found.end(), [](auto& a, auto& b) { return a.pid < b.pid; }));
  const BrowserProcess* p = find_pid(found, main_process.pid());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->exe_name, "chrome");
  EXPECT_EQ(p->exe_path, main_process.exe().string());
  EXPECT_EQ(p->user_data_dir, "/tmp/p");
  EXPECT_FALSE(find_pid(found, renderer.pid()));
  EXPECT_FALSE(find_pid(found, other.pid()));
  ASSERT_TRUE(find_pid(found, upper.pid()));
  EXPECT_EQ(find_pid(found, upper.pid())->user_data_dir, "");

  auto reply = host_dispatch("get_running_browsers", Json::object());
  ASSERT_TRUE(reply) << reply.error().text();
  auto entry_of = [&](pid_t pid) {
    for (const auto& entry : *reply) {
      if (entry["pid"] == pid) return entry;
    }
    return Json();
  };
  EXPECT_EQ(to_compact_json(entry_of(upper.pid())), to_compact_json(Json{{"exe", "Google-Chrome"},
                                                                         {"family", "chrome"},
                                                                         {"path", upper.exe().string()},
                                                                         {"pid", upper.pid()},
                                                                         {"userDataDir", ""}}));
  EXPECT_EQ(entry_of(main_process.pid())["userDataDir"], "/tmp/p");
  EXPECT_EQ(entry_of(firefox.pid())["family"], "firefox");
  EXPECT_EQ(entry_of(firefox.pid())["userDataDir"], nullptr);
  EXPECT_EQ(entry_of(renderer.pid()), Json());
}

TEST(BrowserProcesses, HelpersWhoseCommandLineIsOneTextAreLeftOut) {
  test::TempDir dir;
  using test::CommandLine;
  // As Chromium's zygote shows in /proc: one argument, the words joined by blanks.
  FakeBrowser zygote(
      dir.path(), "chromium",
      {"--type=zygote", "--enable-crash-reporter=,built on Debian GNU/Linux 12 (bookworm)", "--user-data-dir=/tmp/p"},
      CommandLine::one_text);
  FakeBrowser main_process(dir.path(), "chromium", {"--no-sandbox", "--user-data-dir=/tmp/p", "about:blank"});
  FakeBrowser rewritten_main(dir.path(), "chromium", {"--no-sandbox", "--user-data-dir=/tmp/q"}, CommandLine::one_text);
  ASSERT_GT(zygote.pid(), 0);
  ASSERT_GT(rewritten_main.pid(), 0);

  auto reply = host_dispatch("get_running_browsers", Json::object());
  ASSERT_TRUE(reply) << reply.error().text();
  std::map<pid_t, Json> listed;
  for (const auto& entry : *reply) listed[entry["pid"].get<pid_t>()] = entry["userDataDir"];
  EXPECT_FALSE(listed.contains(zygote.pid()));
  EXPECT_EQ(listed[main_process.pid()], "/tmp/p");
  EXPECT_EQ(listed[rewritten_main.pid()], "/tmp/q");
}

// Firefox starts its helpers from its own executable, each with
// "-contentproc" and the kind of helper last (as /proc shows Firefox ESR's).
TEST(BrowserProcesses, OneEntryPerRunningFirefox) {
  test::TempDir dir;
  FakeBrowser main_process(dir.path(), "firefox-esr", {"-profile", "/tmp/ff", "-no-remote", "about:blank"});
  FakeBrowser fork_server(
      dir.path(), "firefox-esr",
      {"-contentproc", "-ipcHandle", "0", "-signalPipe", "1", "-initialChannelId",
       "{8bb9e0ba-3dfe-4527-9c67-f3a2bfeb2f03}", "-parentPid", "10607", "-greomni", "/usr/lib/firefox-esr/omni.ja",
       "-appDir", "/usr/lib/firefox-esr/browser", "2", "forkserver"});
  FakeBrowser tab(dir.path(), "firefox-esr",
                  {"-contentproc", "-isForBrowser", "-prefsHandle", "0:27189", "-parentBuildID", "20261202012535",
                   "-appDir", "/usr/lib/firefox-esr/browser", "5", "tab"});
  FakeBrowser socket(dir.path(), "firefox-esr", {"-contentproc", "-parentPid", "10607", "1", "socket"});
  ASSERT_GT(socket.pid(), 0);

  auto reply = host_dispatch("get_running_browsers", Json::object());
  ASSERT_TRUE(reply) << reply.error().text();
  std::vector<pid_t> listed;
  for (const auto& entry : *reply) {
    for (pid_t pid : {main_process.pid(), fork_server.pid(), tab.pid(), socket.pid()}) {
      if (entry["pid"] == pid) listed.push_back(pid);
    }
  }
  EXPECT_EQ(listed, std::vector<pid_t>{main_process.pid()});
}

TEST(BrowserProcesses, KnowsSeventeenExecutableNames) {
  const std::vector<std::pair<std::string_view, std::string_view>> names = {{"chrome", "chrome"},
                                                                            {"google-chrome", "chrome"},
                                                                            {"google-chrome-beta", "chrome"},
                                                                            {"google-chrome-stable", "chrome"},
                                                                            {"google-chrome-unstable", "chrome"},
                                                                            {"chromium", "chromium"},
                                                                            {"chromium-browser", "chromium"},
                                                                            {"msedge", "edge"},
                                                                            {"microsoft-edge", "edge"},
                                                                            {"firefox", "firefox"},
                                                                            {"firefox-bin", "firefox"},
                                                                            {"firefox-esr", "firefox"},
                                                                            {"brave", "brave"},
                                                                            {"brave-browser", "brave"},
                                                                            {"opera", "opera"},
                                                                            {"vivaldi", "vivaldi"},
                                                                            {"vivaldi-bin", "vivaldi"}};
  for (auto [exe, family] : names) EXPECT_EQ(browser_family(exe), family) << exe;
  for (std::string_view other : {"Chrome", "chrome.exe", "edge", "safari", ""}) EXPECT_FALSE(browser_family(other));
}

TEST(BrowserWindows, RecogniseClassesAndBrowserPids) {
  PrivateDisplay display(800, 600);
  ASSERT_TRUE(display.ok());
  test::TempDir dir;
  FakeBrowser browser(dir.path(), "brave", {});
  auto conn = X11Connection::open();
  ASSERT_TRUE(conn);
  struct Case {
    const char* wm_class;
    std::optional<uint32_t> pid;
    bool browser;
  } cases[] = {
      {"Navigator", std::nullopt, true},  // Firefox's instance name
      {"Google-chrome", std::nullopt, true},
      {"xterm", std::nullopt, false},
      {"", static_cast<uint32_t>(browser.pid()), true},
      {"xterm", static_cast<uint32_t>(browser.pid()), true},
      {"", static_cast<uint32_t>(::getpid()), false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto window = make_window(display, 0, 0, 50, 50, c.wm_class, c.pid);
    ASSERT_TRUE(window);
    EXPECT_EQ(is_browser_window(conn->get(), window->id()), c.browser) << c.wm_class << " " << c.pid.value_or(0);
  }
}

TEST(BrowserWindows, AWindowOfTheParentProcessIsTheBrowsers) {
  PrivateDisplay display(800, 600);
  ASSERT_TRUE(display.ok());
  auto window = make_window(display, 0, 0, 50, 50, "", static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(window);
  // In a child, this process is the parent: the browser that started the host.
  pid_t child = ::fork();
  if (child == 0) {
    auto conn = X11Connection::open();
    ::_exit(conn && is_browser_window(conn->get(), window->id()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(BrowserWindows, WithoutAWindowManagerTheLargestViewableOneIsChosen) {
  PrivateDisplay display(1024, 768);
  ASSERT_TRUE(display.ok());
  auto conn = X11Connection::open();
  ASSERT_TRUE(conn);
  EXPECT_FALSE(find_browser_window(conn->get(), conn->root()));
  EXPECT_EQ(host_dispatch("get_active_browser_outer_rect", Json::object()).value(), nullptr);

  auto lower = make_window(display, 10, 20, 300, 200, "chromium");
  auto upper = make_window(display, 400, 20, 200, 300, "chromium");  // same area, higher in the stack
  auto other = make_window(display, 0, 0, 900, 700, "xterm");
  TestWindow::Options hidden_options;
  hidden_options.width = 800;
  hidden_options.height = 600;
  hidden_options.wm_instance = hidden_options.wm_class = "firefox";
  hidden_options.map = false;
  auto hidden = TestWindow::create(display.name(), hidden_options);
  ASSERT_TRUE(lower && upper && other && hidden);

  EXPECT_EQ(first_browser_in_tree(conn->get(), conn->root()), lower->id());
  EXPECT_EQ(find_browser_window(conn->get(), conn->root()), lower->id());
  auto reply = host_dispatch("get_active_browser_window_rect", Json::object());
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, rect_json({10, 20, 300, 200}));

  // The focused browser window wins over the largest one.
  xcb_set_input_focus(conn->get(), XCB_INPUT_FOCUS_POINTER_ROOT, upper->id(), XCB_CURRENT_TIME);
  free(xcb_get_input_focus_reply(conn->get(), xcb_get_input_focus(conn->get()), nullptr));
  EXPECT_EQ(focused_browser_window(conn->get(), conn->root()), upper->id());
  EXPECT_EQ(host_dispatch("get_active_browser_outer_rect", Json::object()).value(), rect_json({400, 20, 200, 300}));
}

// Gives `window` the keyboard focus and waits until the server has done it.
void focus_window(xcb_connection_t* c, xcb_window_t window) {
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

// Another window is active: the browser's window is found by its class or by
// its process, inside openbox's frame or as a child of the root.
TEST(BrowserWindows, TheBrowserIsFoundWhateverWindowIsActive) {
  test::TempDir dir;
  FakeBrowser browser_process(dir.path(), "chromium", {});
  ASSERT_GT(browser_process.pid(), 0);
  struct Case {
    bool window_manager;
    const char* wm_class;
  } cases[] = {{false, "Chromium"}, {false, "Main"}, {true, "Chromium"}, {true, "Main"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.window_manager ? "openbox, " : "no window manager, ") + c.wm_class);
    PrivateDisplay display(1280, 1024);
    ASSERT_TRUE(display.ok());
    std::unique_ptr<test::WindowManager> wm;
    std::string why;
    if (c.window_manager) {
      wm = test::WindowManager::start(display.name(), &why);
      ASSERT_TRUE(wm) << why;
    }
    auto conn = X11Connection::open();
    ASSERT_TRUE(conn);
    xcb_connection_t* x = conn->get();
    auto browser = make_window(display, 60, 70, 500, 400, c.wm_class, static_cast<uint32_t>(browser_process.pid()));
    auto editor = make_window(display, 600, 70, 400, 300, "gedit");
    ASSERT_TRUE(browser && editor);
    // The browsers' process list is kept for 2 s: a scan of an earlier test
    // may not know the process yet.
    ASSERT_TRUE(test::wait_until([&] { return is_browser_window(x, browser->id()); }, 10s));
    if (wm) {
      ASSERT_TRUE(test::wait_until([&] { return get_active_window(x, conn->root()) == editor->id(); }, 10s));
    } else {
      focus_window(x, editor->id());
    }

    EXPECT_EQ(first_browser_in_tree(x, conn->root()), browser->id());
    EXPECT_EQ(find_browser_window(x, conn->root()), browser->id());
    auto outer = host_dispatch("get_active_browser_outer_rect", Json::object());
    ASSERT_TRUE(outer);
    EXPECT_EQ(*outer, rect_json(frame_rect(x, browser->id())));
  }
}

// A window manager that keeps only _NET_CLIENT_LIST: a browser window it lists
// is found there, even when it shows nowhere (minimised).
TEST(BrowserWindows, AWindowManagerWithOnlyTheClientList) {
  PrivateDisplay display(800, 600);
  ASSERT_TRUE(display.ok());
  TestWindow::Options o;
  o.wm_instance = o.wm_class = "chromium";
  o.map = false;
  auto browser = TestWindow::create(display.name(), o);
  ASSERT_TRUE(browser);
  auto conn = X11Connection::open();
  ASSERT_TRUE(conn);
  xcb_connection_t* x = conn->get();
  EXPECT_FALSE(find_browser_window(x, conn->root()));
  const xcb_atom_t list = *recv_intern_atom(x, intern_atom(x, "_NET_CLIENT_LIST"));
  const uint32_t id = browser->id();
  xcb_change_property(x, XCB_PROP_MODE_REPLACE, conn->root(), list, XCB_ATOM_WINDOW, 32, 1, &id);
  EXPECT_EQ(find_browser_window(x, conn->root()), browser->id());
  // Not on screen: no rectangle.
  EXPECT_EQ(host_dispatch("get_active_browser_outer_rect", Json::object()).value(), nullptr);
}

class WithWindowManager : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok());
    std::string why;
    wm_ = test::WindowManager::start(display_.name(), &why, minimise_);
    ASSERT_TRUE(wm_) << why;
    auto conn = X11Connection::open();
    ASSERT_TRUE(conn);
    conn_ = std::make_unique<X11Connection>(std::move(*conn));
  }
  std::optional<xcb_window_t> active() { return get_active_window(conn_->get(), conn_->root()); }
  // Two browser windows of the class, the upper one minimised, and another
  // program's window active.
  struct UpperMinimised {
    std::unique_ptr<TestWindow> shown, minimised, editor;
  };
  UpperMinimised upper_minimised(const std::string& wm_class) {
    UpperMinimised w;
    w.shown = make_window(display_, 50, 50, 400, 300, wm_class);
    EXPECT_TRUE(w.shown && wait_active(w.shown->id()));
    w.minimised = make_window(display_, 500, 50, 300, 200, wm_class);
    EXPECT_TRUE(w.minimised && wait_active(w.minimised->id()));
    w.editor = make_window(display_, 100, 500, 300, 200, "gedit");
    EXPECT_TRUE(w.editor && wait_active(w.editor->id()));
    iconify(*w.minimised);
    EXPECT_TRUE(w.minimised->wait_mapped(false));
    EXPECT_TRUE(wait_active(w.editor->id()));
    return w;
  }
  // A browser window minimised, and another program's window active.
  struct MinimisedBrowser {
    std::unique_ptr<TestWindow> browser, editor;
  };
  MinimisedBrowser minimised_browser() {
    MinimisedBrowser w;
    w.browser = make_window(display_, 50, 50, 400, 300, "chromium");
    EXPECT_TRUE(w.browser && wait_active(w.browser->id()));
    w.editor = make_window(display_, 500, 400, 300, 200, "gedit");
    EXPECT_TRUE(w.editor && wait_active(w.editor->id()));
    iconify(*w.browser);
    EXPECT_TRUE(w.browser->wait_mapped(false));
    return w;
  }
  // Asks for the window's iconic state as a client asks it (WM_CHANGE_STATE).
  void iconify(const TestWindow& window) {
    xcb_client_message_event_t iconify{};
    iconify.response_type = XCB_CLIENT_MESSAGE;
    iconify.format = 32;
    iconify.window = window.id();
    iconify.type = *recv_intern_atom(conn_->get(), intern_atom(conn_->get(), "WM_CHANGE_STATE"));
    iconify.data.data32[0] = 3;
    xcb_send_event(conn_->get(), 0, conn_->root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&iconify));
    xcb_flush(conn_->get());
  }
  // Waits until the window manager has made `window` active.
  bool wait_active(xcb_window_t window) {
    for (int i = 0; i < 250; ++i) {
      if (active() == window) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  PrivateDisplay display_{1280, 1024};
  test::WindowManager::Minimise minimise_ = test::WindowManager::Minimise::still;
  std::unique_ptr<test::WindowManager> wm_;
  std::unique_ptr<X11Connection> conn_;
};

TEST_F(WithWindowManager, FocusBrowserActivatesTheBrowserWindow) {
  auto browser = make_window(display_, 50, 50, 400, 300, "google-chrome");
  ASSERT_TRUE(browser && wait_active(browser->id()));
  auto editor = make_window(display_, 500, 50, 400, 300, "gedit");
  ASSERT_TRUE(editor && wait_active(editor->id()));

  // The browser is no longer active, but the stacking list still names it.
  auto reply = host_dispatch("focus_browser", Json::object());
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(to_compact_json(*reply), R"({"focused":true})");
  EXPECT_EQ(active(), browser->id());
  reply = host_dispatch("focus_browser", Json::object());
  EXPECT_EQ(to_compact_json(*reply), R"({"focused":true})");

  // The outer rectangle takes in openbox's frame.
  auto outer = host_dispatch("get_active_browser_outer_rect", Json::object());
  ASSERT_TRUE(outer);
  EXPECT_EQ(*outer, rect_json(frame_rect(conn_->get(), browser->id())));
  EXPECT_GT((*outer)["height"].get<int>(), 300);
}

TEST_F(WithWindowManager, SetBrowserWindowRectPlacesTheOuterRectangle) {
  auto browser = make_window(display_, 50, 50, 400, 300, "Navigator");
  ASSERT_TRUE(browser && wait_active(browser->id()));
  auto reply = host_dispatch("set_browser_window_rect", Json{{"x", 100}, {"y", 80.4}, {"width", 800}, {"height", 600}});
  ASSERT_TRUE(reply) << reply.error().text();
  const RectI32 frame = frame_rect(conn_->get(), browser->id());
  EXPECT_EQ(*reply, rect_json(frame));
  EXPECT_EQ(*reply, rect_json({100, 80, 800, 600}));
  auto extents = read_frame_extents(conn_->get(), browser->id(),
                                    *recv_intern_atom(conn_->get(), intern_atom(conn_->get(), "_NET_FRAME_EXTENTS")));
  EXPECT_TRUE(browser->wait_width(800 - static_cast<int>(extents[0] + extents[1]))) << browser->width();

  // A small width asks for the minimum client width; no parameters only report.
  reply = host_dispatch("set_browser_window_rect", Json{{"width", 50}, {"x", "ignored"}});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_TRUE(browser->wait_width(100)) << browser->width();
  EXPECT_EQ((*reply)["x"], 100);
  auto unchanged = host_dispatch("set_browser_window_rect", Json::object());
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, *reply);
}

// A browser window that asks for a gravity in its WM_NORMAL_HINTS, as Chromium
// with the system's title bar asks for static gravity: openbox reads a
// position by it, and the outer rectangle still lands where it is asked.
TEST_F(WithWindowManager, TheOuterRectangleLandsWhateverTheWindowsGravity) {
  test::TempDir dir;
  FakeBrowser browser_process(dir.path(), "chromium", {});
  const uint32_t gravities[] = {XCB_GRAVITY_NORTH_WEST, XCB_GRAVITY_NORTH, XCB_GRAVITY_NORTH_EAST, XCB_GRAVITY_WEST,
                                XCB_GRAVITY_CENTER,     XCB_GRAVITY_EAST,  XCB_GRAVITY_SOUTH_WEST, XCB_GRAVITY_SOUTH,
                                XCB_GRAVITY_SOUTH_EAST, XCB_GRAVITY_STATIC};
  for (uint32_t gravity : gravities) {
    SCOPED_TRACE("gravity " + std::to_string(gravity));
    TestWindow::Options o;
    o.x = 300;
    o.y = 200;
    o.width = 400;
    o.height = 300;
    o.wm_instance = o.wm_class = "chromium";
    o.pid = static_cast<uint32_t>(browser_process.pid());
    o.map = false;
    auto browser = TestWindow::create(display_.name(), o);
    ASSERT_TRUE(browser);
    uint32_t hints[18] = {};
    hints[0] = 1 | 2 | (1u << 9);  // USPosition | USSize | PWinGravity
    hints[1] = 300;
    hints[2] = 200;
    hints[3] = 400;
    hints[4] = 300;
    hints[17] = gravity;
    xcb_change_property(conn_->get(), XCB_PROP_MODE_REPLACE, browser->id(), XCB_ATOM_WM_NORMAL_HINTS,
                        XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
    browser->map();
    ASSERT_TRUE(browser->wait_exposed() && wait_active(browser->id()));
    auto editor = make_window(display_, 700, 500, 300, 200, "gedit");
    ASSERT_TRUE(editor && wait_active(editor->id()));

    for (const RectI32& asked : {RectI32{200, 100, 600, 400}, RectI32{0, 0, 500, 350}}) {
      auto reply = host_dispatch("set_browser_window_rect", rect_json(asked));
      ASSERT_TRUE(reply) << reply.error().text();
      EXPECT_EQ(*reply, rect_json(asked));
      EXPECT_EQ(rect_json(frame_rect(conn_->get(), browser->id())), rect_json(asked));
    }
  }
}

TEST_F(WithWindowManager, TheRectangleIsOfABrowserWindowOnScreen) {
  const UpperMinimised w = upper_minimised("firefox");
  ASSERT_FALSE(HasFailure());
  // The minimised window is the upper one in the window manager's list, but
  // the rectangle tells where a browser shows.
  auto outer = host_dispatch("get_active_browser_outer_rect", Json::object());
  ASSERT_TRUE(outer);
  EXPECT_EQ(*outer, rect_json(frame_rect(conn_->get(), w.shown->id())));
}

// Two browser windows, the upper one minimised, another program's window
// active: placing, focusing and the rectangle all act on the window on
// screen, and the minimised one stays as it was.
TEST_F(WithWindowManager, PlacementFocusAndRectangleActOnTheWindowOnScreen) {
  const UpperMinimised w = upper_minimised("chromium");
  ASSERT_FALSE(HasFailure());
  TestWindow* shown = w.shown.get();
  TestWindow* minimised = w.minimised.get();
  const RectI32 minimised_place = frame_rect(conn_->get(), minimised->id());

  auto moved = host_dispatch("set_browser_window_rect", Json{{"x", 300}, {"y", 200}});
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(*moved, rect_json(frame_rect(conn_->get(), shown->id())));
  EXPECT_EQ((*moved)["x"], 300);
  EXPECT_EQ((*moved)["y"], 200);
  EXPECT_EQ(host_dispatch("get_active_browser_outer_rect", Json::object()).value(), *moved);
  EXPECT_EQ(rect_json(frame_rect(conn_->get(), minimised->id())), rect_json(minimised_place));

  auto focused = host_dispatch("focus_browser", Json::object());
  ASSERT_TRUE(focused);
  EXPECT_EQ(to_compact_json(*focused), R"({"focused":true})");
  EXPECT_EQ(active(), shown->id());
  EXPECT_TRUE(minimised->wait_mapped(false, 0));
}

// The only browser window minimised: placing brings it back, so that it
// lands where the user sees it and the rectangle reports it.
TEST_F(WithWindowManager, AMinimisedWindowAloneIsBroughtBackToBePlaced) {
  const MinimisedBrowser w = minimised_browser();
  ASSERT_FALSE(HasFailure());
  TestWindow* browser = w.browser.get();
  EXPECT_EQ(host_dispatch("get_active_browser_outer_rect", Json::object()).value(), nullptr);

  auto moved = host_dispatch("set_browser_window_rect", Json{{"x", 200}, {"y", 100}});
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_TRUE(browser->wait_mapped(true));
  EXPECT_EQ(*moved, rect_json(frame_rect(conn_->get(), browser->id())));
  EXPECT_EQ((*moved)["x"], 200);
  EXPECT_EQ((*moved)["y"], 100);
  EXPECT_EQ(host_dispatch("get_active_browser_outer_rect", Json::object()).value(), *moved);
}

// Openbox as it comes: it animates a window back from its minimised state,
// its frame shrunk to the title bar and moving up from below the screen.
class WithAnimatingWindowManager : public WithWindowManager {
 protected:
  WithAnimatingWindowManager() { minimise_ = test::WindowManager::Minimise::animated; }
};

// Focusing a minimised browser window answers once the window is back in its
// place: its rectangle, read right after, is where it shows (not where the
// animation had its frame).
TEST_F(WithAnimatingWindowManager, FocusAnswersOnceARestoredWindowIsInItsPlace) {
  auto browser = make_window(display_, 50, 50, 400, 300, "chromium");
  ASSERT_TRUE(browser && wait_active(browser->id()));
  const RectI32 place = frame_rect(conn_->get(), browser->id());
  auto editor = make_window(display_, 500, 400, 300, 200, "gedit");
  ASSERT_TRUE(editor && wait_active(editor->id()));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    iconify(*browser);
    ASSERT_TRUE(browser->wait_mapped(false));
    ASSERT_TRUE(wait_active(editor->id()));
    // Its frame goes once the animation down is over.
    ASSERT_TRUE(test::wait_until([&] { return !frame_shown(conn_->get(), browser->id()); }, 10s));
    auto focused = host_dispatch("focus_browser", Json::object());
    ASSERT_TRUE(focused);
    EXPECT_EQ(to_compact_json(*focused), R"({"focused":true})");
    EXPECT_EQ(host_dispatch("get_active_browser_outer_rect", Json::object()).value(), rect_json(place));
    EXPECT_EQ(rect_json(frame_rect(conn_->get(), browser->id())), rect_json(place));
  }
}

// The steady clock, whose pauses first let `before_pause` act.
class WatchedClock : public WaitClock {
 public:
  explicit WatchedClock(std::function<void()> before_pause) : before_pause_(std::move(before_pause)) {}
  time_point now() override { return steady_wait_clock().now(); }
  void sleep_for(duration d) override {
    before_pause_();
    steady_wait_clock().sleep_for(d);
  }

 private:
  std::function<void()> before_pause_;
};

// A Stop while focus_browser waits for a minimised window to come back (the
// window manager asked, the window on its way) ends the wait at once with the
// stop error, so that the caller's next step does not run.
TEST_F(WithAnimatingWindowManager, AStopEndsTheWaitForARestoredWindow) {
  const MinimisedBrowser w = minimised_browser();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(wait_active(w.editor->id()));
  ASSERT_TRUE(test::wait_until([&] { return !frame_shown(conn_->get(), w.browser->id()); }, 10s));
  // The user presses Stop during the first pause of the wait.
  std::stop_source stop;
  WatchedClock clock([&] { stop.request_stop(); });
  const Status focused = focus_browser_window(std::nullopt, clock, stop.get_token());
  ASSERT_FALSE(focused);
  EXPECT_EQ(focused.error().kind, ErrorKind::stopped);
  EXPECT_EQ(focused.error().text(), "__osr_stop__: stopped by the user");
}

// One browser's window among those of others: the one its process owns, else
// one whose class names its family; a browser without a window on the display
// is told apart from a focus that failed.
TEST_F(WithWindowManager, FocusOfOneBrowsersWindow) {
  test::TempDir dir;
  FakeBrowser chromium(dir.path(), "chromium", {});
  FakeBrowser firefox(dir.path(), "firefox-esr", {});
  ASSERT_GT(firefox.pid(), 0);
  auto chromium_window = make_window(display_, 50, 50, 400, 300, "Main", static_cast<uint32_t>(chromium.pid()));
  ASSERT_TRUE(chromium_window && wait_active(chromium_window->id()));
  ASSERT_TRUE(test::wait_until([&] { return is_browser_window(conn_->get(), chromium_window->id()); }, 10s));
  auto firefox_window = make_window(display_, 500, 50, 400, 300, "firefox-esr", static_cast<uint32_t>(firefox.pid()));
  ASSERT_TRUE(firefox_window && wait_active(firefox_window->id()));

  ASSERT_TRUE(focus_browser_window(BrowserOwner{static_cast<uint32_t>(chromium.pid()), "chromium"}));
  EXPECT_EQ(active(), chromium_window->id());
  // A process of no window here (one in a namespace of its own shows other
  // ids): a window of its family.
  ASSERT_TRUE(focus_browser_window(BrowserOwner{0x7ffffff0, "firefox"}));
  EXPECT_EQ(active(), firefox_window->id());
  const Status none = focus_browser_window(BrowserOwner{0x7ffffff0, "chrome"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::not_found);
  EXPECT_EQ(none.error().text(),
            "no chrome window on the X11 display (a Wayland-native browser cannot be focused from outside)");
  EXPECT_EQ(active(), firefox_window->id());
}

// Without a window manager nobody answers a request to activate a window:
// the browser window is raised and given the input focus, which then tells
// whether it is in front.
TEST(BrowserWindows, WithoutAWindowManagerTheBrowserTakesTheInputFocus) {
  PrivateDisplay display(800, 600);
  ASSERT_TRUE(display.ok());
  auto conn = X11Connection::open();
  ASSERT_TRUE(conn);
  xcb_connection_t* x = conn->get();
  auto browser = make_window(display, 0, 0, 300, 200, "firefox");
  auto editor = make_window(display, 100, 100, 300, 200, "gedit");
  ASSERT_TRUE(browser && editor);
  focus_window(x, editor->id());

  auto reply = host_dispatch("focus_browser", Json::object());
  ASSERT_TRUE(reply);
  EXPECT_EQ(to_compact_json(*reply), R"({"focused":true})");
  XcbPtr<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));
  ASSERT_TRUE(focus);
  EXPECT_EQ(focus->focus, browser->id());
  auto tree = recv_query_tree(x, send_query_tree(x, conn->root()));
  ASSERT_TRUE(tree && !tree->children.empty());
  EXPECT_EQ(tree->children.back(), browser->id());
}

TEST(BrowserMethods, ExplainWhyNothingHappened) {
  PrivateDisplay display(640, 480);
  ASSERT_TRUE(display.ok());
  auto none = host_dispatch("focus_browser", Json::object());
  ASSERT_TRUE(none);
  EXPECT_EQ(
      to_compact_json(*none),
      R"j({"focused":false,"reason":"no browser window on the X11 display (a Wayland-native browser cannot be focused from outside)"})j");
  auto moved = host_dispatch("set_browser_window_rect", Json{{"x", 1}});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(),
            "no browser window found (Chrome, Edge, Firefox, Brave) on the X11 display — a Wayland-native browser "
            "window cannot be moved from outside");

  // A window manager that says it activates windows, and does not.
  auto browser = make_window(display, 0, 0, 100, 100, "firefox");
  auto check = make_window(display, 0, 0, 1, 1, "");
  ASSERT_TRUE(browser && check);
  {
    auto conn = X11Connection::open();
    ASSERT_TRUE(conn);
    xcb_connection_t* x = conn->get();
    const uint32_t check_window = check->id();
    const xcb_atom_t check_atom = *recv_intern_atom(x, intern_atom(x, "_NET_SUPPORTING_WM_CHECK"));
    const xcb_atom_t supported[] = {*recv_intern_atom(x, intern_atom(x, "_NET_ACTIVE_WINDOW"))};
    for (xcb_window_t w : {conn->root(), check->id()}) {
      xcb_change_property(x, XCB_PROP_MODE_REPLACE, w, check_atom, XCB_ATOM_WINDOW, 32, 1, &check_window);
    }
    xcb_change_property(x, XCB_PROP_MODE_REPLACE, conn->root(), *recv_intern_atom(x, intern_atom(x, "_NET_SUPPORTED")),
                        XCB_ATOM_ATOM, 32, 1, supported);
    free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));
  }
  auto kept = host_dispatch("focus_browser", Json::object());
  ASSERT_TRUE(kept);
  EXPECT_EQ(to_compact_json(*kept), R"({"focused":false,"reason":"the window manager kept the focus"})");

  display.lose_server();
  auto no_display = host_dispatch("focus_browser", Json::object());
  ASSERT_TRUE(no_display);
  EXPECT_EQ((*no_display)["focused"], false);
  EXPECT_EQ((*no_display)["reason"].get<std::string>().rfind("no X11 display (", 0), 0u);
  auto no_display_move = host_dispatch("set_browser_window_rect", Json::object());
  ASSERT_FALSE(no_display_move);
  EXPECT_TRUE(no_display_move.error().text().starts_with("no X11 display ("));
  EXPECT_TRUE(
      no_display_move.error().text().ends_with(") — a Wayland-native browser window cannot be moved from outside"));
  EXPECT_EQ(host_dispatch("get_active_browser_outer_rect", Json::object()).value(), nullptr);
}

// X carries positions in 16 bits: one beyond is taken to the nearest it can
// carry, not wrapped round to the other side of the screen.
TEST(BrowserMethods, PositionsBeyondWhatXCarriesAreClamped) {
  PrivateDisplay display(640, 480);
  ASSERT_TRUE(display.ok());
  auto browser = make_window(display, 10, 10, 200, 150, "firefox");
  ASSERT_TRUE(browser);
  struct Case {
    Json asked;
    RectI32 placed;
  } cases[] = {
      {Json{{"x", 40000}, {"y", -40000}}, {32767, -32768, 200, 150}},
      {Json{{"x", 5e9}, {"y", 70000}, {"width", 100000}}, {32767, 32767, 65535, 150}},
      {Json{{"x", 20}, {"y", 30}, {"width", 300}}, {20, 30, 300, 150}},
  };
  for (const Case& c : cases) {
    auto reply = host_dispatch("set_browser_window_rect", c.asked);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(*reply, rect_json(c.placed)) << c.asked.dump();
  }
}

TEST(X11Windows, OuterRectWithoutFrameExtentsIsTheGeometry) {
  PrivateDisplay display(640, 480);
  ASSERT_TRUE(display.ok());
  auto window = make_window(display, 30, 40, 120, 90, "");
  ASSERT_TRUE(window);
  auto conn = X11Connection::open();
  ASSERT_TRUE(conn);
  xcb_connection_t* c = conn->get();
  EXPECT_EQ(read_window_outer_rect(c, conn->root(), window->id()), (RectI32{30, 40, 120, 90}));
  // Extents of the wrong length are ignored; four values widen the rectangle.
  xcb_atom_t extents = *recv_intern_atom(c, intern_atom(c, "_NET_FRAME_EXTENTS"));
  uint32_t three[] = {5, 5, 20};
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window->id(), extents, XCB_ATOM_CARDINAL, 32, 3, three);
  EXPECT_EQ(read_window_outer_rect(c, conn->root(), window->id()), (RectI32{30, 40, 120, 90}));
  uint32_t four[] = {2, 3, 20, 4};
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window->id(), extents, XCB_ATOM_CARDINAL, 32, 4, four);
  EXPECT_EQ(read_window_outer_rect(c, conn->root(), window->id()), (RectI32{28, 20, 125, 114}));

  // An active window of 0 is no active window.
  xcb_atom_t active = *recv_intern_atom(c, intern_atom(c, "_NET_ACTIVE_WINDOW"));
  uint32_t zero = 0;
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, conn->root(), active, XCB_ATOM_WINDOW, 32, 1, &zero);
  EXPECT_FALSE(get_active_window(c, conn->root()));
  uint32_t id = window->id();
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, conn->root(), active, XCB_ATOM_WINDOW, 32, 1, &id);
  EXPECT_EQ(get_active_window(c, conn->root()), window->id());
}

TEST(X11Windows, ParsesCardinalLists) {
  EXPECT_TRUE(parse_cardinal_list("abc").empty());
  uint32_t values[] = {1, 0xffffffff};
  auto parsed = parse_cardinal_list(std::string_view(reinterpret_cast<const char*>(values), 8));
  EXPECT_EQ(parsed, (std::vector<uint32_t>{1, 0xffffffff}));
  EXPECT_EQ(parse_cardinal_list(std::string_view(reinterpret_cast<const char*>(values), 7)).size(), 1u);
  EXPECT_EQ(to_utf8_lossy("ok\xff\xe2\x82z"), "ok\xEF\xBF\xBD\xEF\xBF\xBDz");
  EXPECT_EQ(to_utf8_lossy("\xe2\x82\xac"), "\xe2\x82\xac");
}

}  // namespace
}  // namespace ostrel
