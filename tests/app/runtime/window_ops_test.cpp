// The browser-window operations and opening addresses, against a stand-in
// browser process with a real window on a private X server (with openbox
// where focus and frames matter), and a recording xdg-open on PATH.
#include "runtime/ops_open.h"
#include "runtime/ops_program.h"
#include "runtime/ops_window.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/runtime/desktop_ops_fixture.h"
#include "app/runtime/runtime_fixture.h"
#include "common/stop_error.h"
#include "dispatch/host_dispatch.h"
#include "host/browsers/fake_browser.h"
#include "runtime/bridge_dispatch.h"
#include "shared/shared_state.h"
#include "support/private_display.h"
#include "support/recording_opener.h"
#include "support/scoped_backend.h"
#include "support/temp_home.h"
#include "support/test_window.h"
#include "support/window_manager.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using test::FakeBrowser;
using test::TestWindow;

// Key presses as the text they type: "^L" for Ctrl+L, "\n" for Return;
// modifiers alone leave no trace.
std::string typed_text(const std::vector<TestWindow::InputEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (e.type != TestWindow::InputEvent::Type::KeyPress) continue;
    if (e.keysym == 0xff0d) {
      out += "\n";
    } else if (e.keysym > 0x20 && e.keysym < 0x7f) {
      const char c = static_cast<char>(e.keysym);
      out += (e.state & XCB_MOD_MASK_CONTROL) != 0 ? "^" + std::string(1, static_cast<char>(std::toupper(c)))
                                                   : std::string(1, c);
    }
  }
  return out;
}

class BrowserWindowOps : public test::RuntimeTest {
 protected:
  // The stand-in browser's window. (The host also knows a browser's window
  // by its process, but keeps the list of browser processes for a while.)
  std::unique_ptr<TestWindow> browser_window(int x, int y, int width, int height) {
    return window_of(browser_, x, y, width, height, "google-chrome");
  }
  std::unique_ptr<TestWindow> window_of(const FakeBrowser& browser, int x, int y, int width, int height,
                                        const std::string& wm_class) {
    TestWindow::Options o;
    o.x = x;
    o.y = y;
    o.width = width;
    o.height = height;
    o.wm_instance = o.wm_class = wm_class;
    o.pid = static_cast<uint32_t>(browser.pid());
    std::string why;
    auto window = TestWindow::create(display_.name(), o, &why);
    EXPECT_TRUE(window) << why;
    return window;
  }
  std::unique_ptr<TestWindow> other_window(int x, int y) {
    TestWindow::Options o;
    o.x = x;
    o.y = y;
    o.wm_instance = o.wm_class = "gedit";
    std::string why;
    auto window = TestWindow::create(display_.name(), o, &why);
    EXPECT_TRUE(window) << why;
    return window;
  }
  std::optional<xcb_window_t> active() { return test::active_window(); }
  bool wait_active(xcb_window_t window) {
    return test::wait_until([&] { return active() == window; }, 10s);
  }
  // Runs the macro and answers what it logged after "RESULT ".
  Json run_for_result(const std::string& body) {
    const RunOutcome end = run(std::string(test::kBridgeHelper) + body);
    EXPECT_EQ(end, RunOutcome::succeeded("")) << testing::PrintToString(texts());
    for (const std::string& text : texts()) {
      if (text.starts_with("RESULT ")) return Json::parse(text.substr(7));
    }
    ADD_FAILURE() << "no result line: " << testing::PrintToString(texts());
    return Json();
  }

  test::PrivateDisplay display_{1280, 1024};
  test::TempDir dir_;
  FakeBrowser browser_{dir_.path(), "chrome", {}};
};

class WithWindowManager : public BrowserWindowOps {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok());
    std::string why;
    wm_ = test::WindowManager::start(display_.name(), &why);
    ASSERT_TRUE(wm_) << why;
  }
  std::unique_ptr<test::WindowManager> wm_;
};

TEST_F(WithWindowManager, FocusMoveResizeAndRectOfTheBrowserWindow) {
  auto browser = browser_window(50, 50, 400, 300);
  ASSERT_TRUE(browser && wait_active(browser->id()));
  auto editor = other_window(500, 50);
  ASSERT_TRUE(editor && wait_active(editor->id()));

  const Json r = run_for_result(
      "var r = {};\n"
      "r.focus = bridge('windowFocus');\n"
      "r.move = bridge('windowMove', {x: 100, y: 80});\n"
      "r.resize = bridge('windowResize', {width: 800, height: 600});\n"
      "r.rect = bridge('windowRect');\n"
      "r.defaultSize = bridge('windowResize', {width: 'wide'});\n"
      "osr.log('RESULT ' + JSON.stringify(r));\n");
  EXPECT_EQ(active(), browser->id());
  EXPECT_EQ(r["focus"], (Json{{"focused", true}}));
  EXPECT_EQ(r["move"]["x"], 100);
  EXPECT_EQ(r["move"]["y"], 80);
  // The page is 600 high: the window's outer height holds 87 more.
  EXPECT_EQ(r["resize"], (Json{{"width", 800}, {"height", 600}}));
  EXPECT_EQ(r["rect"],
            (Json{{"x", 100}, {"y", 80}, {"width", 800}, {"height", 687}, {"source", "host"}, {"viewport", nullptr}}));
  EXPECT_EQ(r["defaultSize"], (Json{{"width", 1000}, {"height", 700}}));
  auto outer = host_dispatch("get_active_browser_outer_rect", Json::object());
  ASSERT_TRUE(outer);
  EXPECT_EQ(*outer, (Json{{"x", 100}, {"y", 80}, {"width", 1000}, {"height", 787}}));
}

TEST_F(WithWindowManager, TheRectOfABrowserWindowBehindTheActiveOne) {
  auto browser = browser_window(50, 50, 400, 300);
  ASSERT_TRUE(browser && wait_active(browser->id()));
  auto editor = other_window(500, 50);
  ASSERT_TRUE(editor && wait_active(editor->id()));

  const Json r = run_for_result("osr.log('RESULT ' + JSON.stringify(osr.window.rect()));\n");
  EXPECT_EQ(active(), editor->id());
  // The host's answer, which its own tests hold against openbox's frame.
  const Json frame = host_dispatch("get_active_browser_outer_rect", Json::object()).value();
  ASSERT_TRUE(frame.is_object()) << frame.dump();
  EXPECT_GT(frame["height"].get<int>(), 300);  // openbox's title bar
  EXPECT_EQ(r, (Json{{"x", frame["x"]},
                     {"y", frame["y"]},
                     {"width", frame["width"]},
                     {"height", frame["height"]},
                     {"source", "host"},
                     {"viewport", nullptr}}));
}

TEST_F(BrowserWindowOps, WithoutABrowserWindowTheHostSaysWhy) {
  ASSERT_TRUE(display_.ok());
  BridgeContext context{state_, false};
  auto call = [&](const char* op, const Json& params) {
    auto reply = dispatch_bridge_op(context, op, params);
    EXPECT_FALSE(reply) << op;
    return reply ? std::string() : reply.error().text();
  };
  EXPECT_EQ(call("windowRect", Json::object()),
            "osr.window.rect: no browser window found (Chrome, Edge, Firefox, Brave) — is one open?");
  EXPECT_EQ(call("windowFocus", Json::object()),
            "osr.window.focus: no browser window could be brought to the front (no browser window on the X11 display "
            "(a Wayland-native browser cannot be focused from outside))");
  EXPECT_EQ(call("windowMove", Json{{"x", 1}}), "osr.window.move: need finite (x, y)");
  const std::string no_window = host_dispatch("set_browser_window_rect", Json{{"x", 1}}).error().text();
  EXPECT_EQ(call("windowMove", Json{{"x", 1}, {"y", 2}}), no_window);
  EXPECT_EQ(call("windowResize", Json::object()), no_window);

  // The typed prefixes are matched exactly: this one goes to the browser
  // program (here the stand-in, which starts and ends at once).
  auto browser = browser_window(0, 0, 100, 100);
  ASSERT_TRUE(browser);
  EXPECT_EQ(dispatch_bridge_op(context, "open", Json{{"url", "About:blank"}}).value(), Json(nullptr));
  EXPECT_TRUE(line_with("open: About:blank (in chrome)")) << testing::PrintToString(texts());
  EXPECT_TRUE(browser->input_events().empty());
}

// Without a window manager the browser window is raised and given the input
// focus: it is in front, and the address is typed into it.
TEST_F(BrowserWindowOps, WithoutAWindowManagerTheBrowserComesToTheFront) {
  ASSERT_TRUE(display_.ok());
  auto browser = browser_window(0, 0, 300, 200);
  auto editor = other_window(100, 100);
  ASSERT_TRUE(browser && editor);
  editor->focus();

  const Json r = run_for_result(
      "var r = {focus: bridge('windowFocus')};\n"
      "bridge('open', {url: 'about:blank'});\n"
      "osr.log('RESULT ' + JSON.stringify(r));\n");
  EXPECT_EQ(r["focus"], (Json{{"focused", true}}));
  test::wait_until([&] { return typed_text(browser->input_events()) == "^Labout:blank\n"; }, 10s);
  EXPECT_EQ(typed_text(browser->input_events()), "^Labout:blank\n");
  EXPECT_TRUE(editor->input_events().empty());
  EXPECT_TRUE(line_with("open: about:blank (typed into the address bar of chrome)")) << testing::PrintToString(texts());
}

// The browser runs on Wayland itself: no window of it on the X server.
TEST_F(BrowserWindowOps, UnderWaylandTheAddressIsTypedWhereverTheFocusIs) {
  ASSERT_TRUE(display_.ok());
  display_.env().set("XDG_SESSION_TYPE", "wayland");
  const test::ScopedBackend wayland(make_portal_backend());
  // No portal to type through: the typing fails, after the warning.
  display_.env().set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_.path() / "no-bus").string());
  BridgeContext context{state_, false};
  auto reply = dispatch_bridge_op(context, "open", Json{{"url", "about:blank"}});
  ASSERT_FALSE(reply);
  EXPECT_FALSE(reply.error().text().starts_with("osr.run(")) << reply.error().text();
  auto line = line_with(
      "open: Wayland cannot bring the browser to the front — typing about:blank into the focused window (arrange the "
      "browser in front before the run)");
  ASSERT_TRUE(line) << testing::PrintToString(texts());
  EXPECT_EQ(line->kind, "warn");
  EXPECT_EQ(line->color, "orange");
}

TEST_F(WithWindowManager, BrowserAddressesAreTypedIntoTheAddressBar) {
  auto browser = browser_window(50, 50, 400, 300);
  ASSERT_TRUE(browser && wait_active(browser->id()));
  auto editor = other_window(500, 50);
  ASSERT_TRUE(editor && wait_active(editor->id()));

  ASSERT_EQ(run(std::string(test::kBridgeHelper) + "bridge('open', {url: 'about:blank'});"), RunOutcome::succeeded(""))
      << testing::PrintToString(texts());
  EXPECT_EQ(active(), browser->id());
  // The window's own event thread may not have read the last keys yet.
  test::wait_until([&] { return typed_text(browser->input_events()) == "^Labout:blank\n"; }, 10s);
  EXPECT_EQ(typed_text(browser->input_events()), "^Labout:blank\n");
  EXPECT_TRUE(editor->input_events().empty());
  auto line = line_with("open: about:blank (typed into the address bar of chrome)");
  ASSERT_TRUE(line) << testing::PrintToString(texts());
  EXPECT_EQ(line->kind, "info");
  EXPECT_EQ(line->color, "");
}

// A page that answers Ctrl+L late (a busy page, a busy machine): the browser
// moves the focus to its address bar only then, and keys sent before go to the
// page. The stand-in shows its address bar focused 300 ms after Ctrl+L came.
TEST_F(WithWindowManager, TheAddressIsTypedOnceTheAddressBarHasTheFocus) {
  auto browser = browser_window(50, 50, 400, 300);
  ASSERT_TRUE(browser && wait_active(browser->id()));
  std::atomic<size_t> before_the_focus{0};
  std::thread page([&] {
    if (!test::wait_until([&] { return typed_text(browser->input_events()) == "^L"; }, 30s)) return;
    std::this_thread::sleep_for(300ms);
    before_the_focus = browser->input_events().size();
    browser->fill_rect(0, 0, 400, 40, {40, 90, 200});
  });
  const RunOutcome end = run(std::string(test::kBridgeHelper) + "bridge('open', {url: 'chrome://dino'});");
  page.join();
  ASSERT_EQ(end, RunOutcome::succeeded("")) << testing::PrintToString(texts());
  test::wait_until([&] { return typed_text(browser->input_events()) == "^Lchrome://dino\n"; }, 10s);
  const auto events = browser->input_events();
  EXPECT_EQ(typed_text(events), "^Lchrome://dino\n");
  ASSERT_GT(before_the_focus.load(), 0u);
  EXPECT_EQ(typed_text({events.begin(), events.begin() + static_cast<ptrdiff_t>(before_the_focus.load())}), "^L");
}

// Firefox and a browser built on Chromium both run, Firefox in front: a
// chrome:// page goes to the one that opens it, and the log names the browser
// typed into; about: pages still go to the most preferred browser. (The
// stand-in Chrome has no window here: the next browser is taken.)
class TwoBrowsers : public WithWindowManager {
 protected:
  FakeBrowser chromium_{dir_.path(), "chromium", {}};
  FakeBrowser firefox_{dir_.path(), "firefox-esr", {}};
};

TEST_F(TwoBrowsers, ChromePagesGoToABrowserThatOpensThem) {
  auto chromium = window_of(chromium_, 50, 50, 400, 300, "chromium");
  ASSERT_TRUE(chromium && wait_active(chromium->id()));
  auto firefox = window_of(firefox_, 500, 50, 400, 300, "Navigator");
  ASSERT_TRUE(firefox && wait_active(firefox->id()));

  struct Case {
    const char* address;
    const TestWindow* typed_into;
    const char* family;
  } cases[] = {{"chrome://dino", chromium.get(), "chromium"}, {"about:blank", firefox.get(), "firefox"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    chromium->clear_input_events();
    firefox->clear_input_events();
    ASSERT_EQ(run(std::string(test::kBridgeHelper) + "bridge('open', {url: '" + c.address + "'});"),
              RunOutcome::succeeded(""))
        << testing::PrintToString(texts());
    EXPECT_EQ(test::active_window(), c.typed_into->id());
    const std::string typed = "^L" + std::string(c.address) + "\n";
    test::wait_until([&] { return typed_text(c.typed_into->input_events()) == typed; }, 10s);
    EXPECT_EQ(typed_text(chromium->input_events()), c.typed_into == chromium.get() ? typed : "");
    EXPECT_EQ(typed_text(firefox->input_events()), c.typed_into == firefox.get() ? typed : "");
    EXPECT_TRUE(line_with("open: " + std::string(c.address) + " (typed into the address bar of " + c.family + ")"))
        << testing::PrintToString(texts());
  }
}

// A browser built on Chromium with no window on this display (a headless one
// beside Firefox, or one on another display): a chrome:// page goes to the
// system's opener, as when no such browser runs, instead of failing, and
// nothing is typed into Firefox.
class BrowsersWithoutWindows : public TwoBrowsers {
 protected:
  test::RecordingOpener recorder_{&env_};
};

TEST_F(BrowsersWithoutWindows, ChromePagesGoToTheOpenerWhenNoSuchBrowserShowsAWindow) {
  auto firefox = window_of(firefox_, 500, 50, 400, 300, "Navigator");
  ASSERT_TRUE(firefox && wait_active(firefox->id()));
  ASSERT_EQ(run(std::string(test::kBridgeHelper) + "bridge('open', {url: 'chrome://dino'});"),
            RunOutcome::succeeded(""))
      << testing::PrintToString(texts());
  EXPECT_TRUE(line_with("open: chrome://dino (via xdg-open)")) << testing::PrintToString(texts());
  ASSERT_TRUE(test::wait_until([&] { return recorder_.calls().size() == 1; }, 10s));
  EXPECT_EQ(recorder_.calls()[0], std::vector<std::string>{"chrome://dino"});
  EXPECT_TRUE(firefox->input_events().empty());
}

// The X11 back end, but a focus that waits for a window that does not come
// (a window manager slow to bring a minimised one back) until its stop, or
// for 3 s.
class SlowFocusBackend : public DesktopBackend {
 public:
  BackendKind kind() const override { return x11_->kind(); }
  Result<std::vector<DisplayInfo>> displays() override { return x11_->displays(); }
  Result<CaptureFrame> capture_display(const std::optional<DisplayHint>& hint, std::stop_token stop) override {
    return x11_->capture_display(hint, std::move(stop));
  }
  bool fresh_frame_ready(uint64_t token) override { return x11_->fresh_frame_ready(token); }
  Status run_input(const InputActions& actions, std::stop_token stop) override {
    return x11_->run_input(actions, std::move(stop));
  }
  PermissionStatus permission_status(std::stop_token stop) override { return x11_->permission_status(std::move(stop)); }
  bool request_permission(PermissionKind kind, std::stop_token stop) override {
    return x11_->request_permission(kind, std::move(stop));
  }
  Result<PointerPosition> pointer_position() override { return x11_->pointer_position(); }
  Status focus_browser(const std::optional<BrowserOwner>&, std::stop_token stop) override {
    waiting = true;
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait_for(lock, stop, 3s, [] { return false; });
    if (stop.stop_requested()) return stop_error();
    return {};
  }
  Result<RectI32> place_browser_window(const WindowPlacement& placement) override {
    return x11_->place_browser_window(placement);
  }
  std::optional<RectI32> active_browser_rect() override { return x11_->active_browser_rect(); }

  std::atomic<bool> waiting{false};

 private:
  std::shared_ptr<DesktopBackend> x11_ = make_x11_backend();
};

// A Stop while the browser window is on its way to the front ends the run
// there: the macro sees the stop's own error, and its next line never runs.
TEST_F(BrowserWindowOps, AStopWhileTheBrowserComesToTheFrontEndsTheRun) {
  auto backend = std::make_shared<SlowFocusBackend>();
  const test::ScopedBackend slow(backend);
  ASSERT_TRUE(start(std::string(test::kBridgeHelper) +
                    "try { bridge('windowFocus'); osr.log('after the focus'); }\n"
                    "catch (e) { osr.log('caught: ' + e.message); throw e; }\n"));
  ASSERT_TRUE(test::wait_until([&] { return backend->waiting.load(); }, 30s));
  request_stop(*state_, "test");
  wait_for_end();
  EXPECT_EQ(outcome(), RunOutcome::failed("stopped by the user (test)"));
  EXPECT_TRUE(line_with("caught: __osr_stop__: stopped by the user")) << testing::PrintToString(texts());
  EXPECT_FALSE(line_with("after the focus")) << testing::PrintToString(texts());
}

TEST(RunningBrowserChoice, FamiliesInOrderOfPreference) {
  const auto browser = [](std::string family, std::string path) {
    return RunningBrowser{"exe", std::move(family), std::move(path), 1, std::nullopt};
  };
  const RunningBrowser firefox = browser("firefox", "/usr/bin/firefox");
  const RunningBrowser chrome = browser("chrome", "/opt/chrome");
  const RunningBrowser second_chrome = browser("chrome", "/opt/chrome2");
  const RunningBrowser other = browser("", "/usr/bin/surf");
  struct Case {
    std::vector<RunningBrowser> running;
    std::optional<RunningBrowser> chosen;
  } cases[] = {
      {{firefox, chrome, second_chrome}, chrome},
      {{other, browser("opera", "/o"), browser("vivaldi", "/v")}, browser("vivaldi", "/v")},
      {{other, browser("Chrome", "/c")}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(preferred_running_browser(c.running), c.chosen);
}

// Addresses typed into the address bar go only to browsers that understand
// them, in the same order of preference.
TEST(RunningBrowserChoice, TypedAddressesOnlyToBrowsersThatOpenThem) {
  const auto browser = [](std::string family) { return RunningBrowser{"exe", family, "/" + family, 1, std::nullopt}; };
  const RunningBrowser firefox = browser("firefox"), chromium = browser("chromium"), edge = browser("edge"),
                       brave = browser("brave");
  const std::vector<RunningBrowser> running = {firefox, chromium, brave, edge};
  struct Case {
    const char* address;
    std::vector<RunningBrowser> running;
    std::vector<RunningBrowser> able;
  } cases[] = {
      {"chrome://dino", running, {edge, brave, chromium}},
      {"edge://settings", running, {edge}},
      {"brave://settings", running, {brave}},
      {"about:blank", running, {edge, firefox, brave, chromium}},
      {"https://example.org", running, {edge, firefox, brave, chromium}},
      {"chrome://dino", {firefox}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(browsers_for_address(c.running, c.address), c.able) << c.address;
}

// Opening through xdg-open, with a stand-in that records its arguments.
class OpenThroughXdgOpen : public test::RuntimeTest {
 protected:
  void SetUp() override {
    if (!no_browser_running()) GTEST_SKIP() << "a browser is running on this machine";
  }
  // A running browser would take the address instead. The stand-in browsers
  // of other tests live only for a moment, so this waits them out; one may
  // still start just before the call, which is then repeated.
  static bool no_browser_running() {
    return test::wait_until([] { return !preferred_running_browser(running_browsers()); }, 20s);
  }
  static constexpr int kAttempts = 5;
  std::vector<std::vector<std::string>> calls() const { return recorder_.calls(); }

  test::RecordingOpener recorder_{&env_};
};

TEST_F(OpenThroughXdgOpen, TheAddressIsOneArgument) {
  const std::string address = "https://example.org/a b?q=1&r=$(touch x)'\"; ls";
  for (const char* call : {"bridge('open', {url: ADDRESS})", "bridge('run', {cmd: 'OPEN', target: ADDRESS})"}) {
    SCOPED_TRACE(call);
    const std::string macro = std::string(test::kBridgeHelper) + "var ADDRESS = " + Json(address).dump() + ";\n" + call;
    for (int attempt = 1;; ++attempt) {
      ASSERT_TRUE(no_browser_running());
      ASSERT_EQ(run(macro), RunOutcome::succeeded("")) << testing::PrintToString(texts());
      if (line_with("open: " + address + " (via xdg-open)")) break;
      ASSERT_LT(attempt, kAttempts) << testing::PrintToString(texts());
      state_->log_entries.lock()->clear();
    }
    ASSERT_TRUE(test::wait_until([&] { return calls().size() == 1; }, 10s));
    EXPECT_EQ(calls()[0], std::vector<std::string>{address});
    recorder_.clear();
    state_->log_entries.lock()->clear();
  }
}

TEST_F(OpenThroughXdgOpen, RefusalsAndFailures) {
  BridgeContext context{state_, false};
  auto error_of = [&](const char* op, const Json& params) {
    auto reply = dispatch_bridge_op(context, op, params);
    EXPECT_FALSE(reply) << params.dump();
    return reply ? std::string() : reply.error().text();
  };
  // An address that would read as an option never reaches a program.
  EXPECT_EQ(error_of("open", Json{{"url", "--no-sandbox"}}),
            "osr.run('open'): '--no-sandbox' begins with '-' and would be read as a program option — give a full "
            "address such as https://...");
  EXPECT_EQ(error_of("run", Json{{"cmd", "click"}, {"target", "x"}}),
            "osr.run('click'): the desktop app has no browser-side commands — only osr.run('open', url) and the "
            "desktop tier (osr.desktop.*, osr.findColors/findImage/ocr with scope 'desktop')");
  EXPECT_TRUE(error_of("run", Json{{"cmd", "ÉTAPE"}}).starts_with("osr.run('étape'): "));
  EXPECT_TRUE(error_of("run", Json{{"target", "https://example.org"}}).starts_with("osr.run(''): "));
  EXPECT_TRUE(calls().empty());

  env_.set("PATH", recorder_.calls_folder().string());  // no xdg-open there
  for (int attempt = 1;; ++attempt) {
    ASSERT_TRUE(no_browser_running());
    auto reply = dispatch_bridge_op(context, "open", Json{{"url", "https://example.org"}});
    if (!reply) {
      EXPECT_TRUE(reply.error().text().starts_with("osr.run('open'): ")) << reply.error().text();
      EXPECT_TRUE(texts().empty()) << testing::PrintToString(texts());
      break;
    }
    ASSERT_LT(attempt, kAttempts) << testing::PrintToString(texts());
    state_->log_entries.lock()->clear();
  }
}

}  // namespace
}  // namespace ostrel
