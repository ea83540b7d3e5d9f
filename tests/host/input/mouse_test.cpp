// The mouse, wheel and pointer methods on a real X server: what a client under
// the pointer receives, in process and through the real program.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>

#include "backend/input_backend.h"
#include "backend/x11_backend.h"
#include "desktop/wheel_remainder.h"
#include "host/files/host_caller.h"
#include "input_rig.h"
#include "support/native_client.h"
#include "support/process_state.h"

namespace ostrel {
namespace {

using test::HostCaller;
using test::InputEvent;
using test::Transport;

class Mouse : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig_.ok());
    restore_wheel_remainder({});
  }

  // Sends one event, waits for the window to receive `count` events and
  // answers what it received; the events are cleared for the next call.
  std::string send(const std::string& method, const Json& params, size_t count) {
    const std::string reply = host_.text(method, params);
    EXPECT_EQ(reply, "true") << to_compact_json(params);
    auto events = rig_.settle(count);
    rig_.window().clear_input_events();
    return test::input_trace(events);
  }

  test::InputRig rig_;
  HostCaller host_{GetParam()};
};

TEST_P(Mouse, SendsEveryEventType) {
  struct Case {
    int type;
    int button;
    std::string want;
  };
  const std::array<Case, 10> cases = {{
      {0, 0, "M(10,11)"},
      {1, 0, "M(12,13) B+1"},
      {2, 0, "M(14,15) B-1"},
      {3, 1, "M(16,17) B+3 B-3"},
      {3, 2, "M(18,19) B+2 B-2"},
      {4, 0, "M(20,21) B+1 B-1 B+1 B-1"},
      {5, 0, "M(22,23) +Control_L B+1 B-1 -Control_L"},
      {6, 0, "M(24,25) +Shift_L B+1 B-1 -Shift_L"},
      {7, 0, "M(26,27) B+1 B-1 B+1 B-1 B+1 B-1"},
      {3, 0, "M(28,29) B+1 B-1"},
  }};
  for (const auto& c : cases) {
    const int x = 10 + 2 * static_cast<int>(&c - cases.data());
    const Json params = {{"type", c.type}, {"button", c.button}, {"x", x}, {"y", x + 1}};
    const size_t count = static_cast<size_t>(std::count(c.want.begin(), c.want.end(), ' ') + 1);
    EXPECT_EQ(send("send_mouse_event", params, count), c.want) << "type " << c.type << " button " << c.button;
  }
}

TEST_P(Mouse, ModifiedClicksCarryTheModifier) {
  ASSERT_EQ(host_.text("send_mouse_event", {{"type", 5}, {"button", 0}, {"x", 50}, {"y", 50}}), "true");
  auto events = rig_.settle(5);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_NE(events[2].state & XCB_MOD_MASK_CONTROL, 0);
}

TEST_P(Mouse, DoubleClickPausesBetweenTheClicks) {
  ASSERT_EQ(host_.text("send_mouse_event", {{"type", 4}, {"button", 0}, {"x", 60}, {"y", 70}}), "true");
  auto events = rig_.settle(5);
  ASSERT_EQ(test::input_trace(events), "M(60,70) B+1 B-1 B+1 B-1");
  // Server times in ms: the pause lies between the first release and the second press.
  EXPECT_GE(events[3].time - events[2].time, 10u);
  EXPECT_LT(events[2].time - events[1].time, 1000u);
}

TEST_P(Mouse, TurnsTheWheel) {
  // The legacy form: deltaX turns the vertical wheel, deltaY the horizontal one.
  EXPECT_EQ(send("send_mouse_wheel_event", {{"deltaX", 3}, {"deltaY", 0}}, 6), "B+5 B-5 B+5 B-5 B+5 B-5");
  EXPECT_EQ(send("send_mouse_wheel_event", {{"deltaX", -1}, {"deltaY", 2}}, 6), "B+4 B-4 B+7 B-7 B+7 B-7");
  EXPECT_EQ(send("send_mouse_wheel_event", {{"deltaX", 0}, {"deltaY", -1}}, 2), "B+6 B-6");
  EXPECT_EQ(host_.text("send_mouse_wheel_event", {{"deltaX", 0}, {"deltaY", 0}}), "true");

  // Pixels: 100 make a notch and the rest is carried to the next call;
  // horizontal first.
  EXPECT_EQ(send("send_mouse_wheel_event", {{"unit", "pixel"}, {"deltaX", 0}, {"deltaY", 150}}, 2), "B+5 B-5");
  EXPECT_EQ(send("send_mouse_wheel_event", {{"unit", "pixel"}, {"deltaX", 0}, {"deltaY", 150}}, 4),
            "B+5 B-5 B+5 B-5");
  EXPECT_EQ(send("send_mouse_wheel_event", {{"unit", "pixel"}, {"deltaX", -250}, {"deltaY", -100}}, 6),
            "B+6 B-6 B+6 B-6 B+4 B-4");
  EXPECT_EQ(send("send_mouse_wheel_event", {{"unit", "pixel"}, {"deltaX", -60}, {"deltaY", 0}}, 2), "B+6 B-6")
      << "-0.5 carried plus -0.6";
  // Real time: no event says that none will come; the X server gets a moment
  // to deliver a stray one.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(rig_.window().input_events().empty());
}

TEST_P(Mouse, ReportsThePointerWhereXdotoolSeesIt) {
  ASSERT_EQ(host_.text("send_mouse_event", {{"type", 0}, {"button", 0}, {"x", 321}, {"y", 123}}), "true");
  EXPECT_EQ(host_.text("get_mouse_position"), R"({"x":321,"y":123})") << "the move has arrived when it answers";

  ASSERT_EQ(test::run_with_display(rig_.display().name(), "xdotool mousemove 455 377"), 0);
  auto position = host_.call("get_mouse_position");
  ASSERT_TRUE(position) << position.error().text();
  char expected[128];
  std::snprintf(expected, sizeof expected, "x:%d y:%d", (*position)["x"].get<int>(), (*position)["y"].get<int>());
  EXPECT_EQ(std::string(expected), "x:455 y:377");
  std::string located;
  FILE* p = ::popen(("DISPLAY=" + rig_.display().name() + " xdotool getmouselocation").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  if (std::fgets(buf, sizeof buf, p) != nullptr) located = buf;
  ::pclose(p);
  EXPECT_EQ(located.substr(0, located.find(" screen")), expected);
}

TEST_P(Mouse, AnswersTheFixedValues) {
  EXPECT_EQ(host_.text("get_screen_backing_scale_factor", {{"ignored", 1}}), "1.0");
  EXPECT_EQ(host_.text("get_foreground_window"), "null");
}

INSTANTIATE_TEST_SUITE_P(Both, Mouse, ::testing::Values(Transport::InProcess, Transport::NativeMessaging),
                         test::transport_name);

const std::string kPointerNotAnswered =
    "input_failed: no X11 display for the pointer query: the X server did not answer within 15s";

// The pointer asked of a server that takes connections and answers nothing
// (stopped): the query gives up at the limit that every other wait on the
// server has, on a connection made before the stop (the failsafe's poll) as
// on one it makes.
TEST(PointerOfAStoppedServer, GivesUpAtTheLimit) {
  test::PrivateDisplay display(320, 240);
  ASSERT_TRUE(display.ok());
  set_capture_worker_limit(std::chrono::milliseconds(300));
  struct Restore {
    ~Restore() { set_capture_worker_limit(kCaptureWorkerLimit); }
  } restore;
  for (const bool connected_before : {false, true}) {
    SCOPED_TRACE(connected_before ? "connected before the stop" : "connecting to the stopped server");
    if (connected_before) {
      auto position = host_dispatch("get_mouse_position", Json::object());
      ASSERT_TRUE(position) << position.error().text();
    }
    test::StoppedProcess halted(display.server().pid());
    auto answered = std::async(std::launch::async, [] { return host_dispatch("get_mouse_position", Json::object()); });
    // Bounded only so that a query that never ends fails the test.
    const bool ended = answered.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    halted.resume();
    ASSERT_TRUE(ended) << "the query waits for the server";
    const HostReply reply = answered.get();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), kPointerNotAnswered);
  }
}

// A native host started without a browser, whose input ends while it asks
// a stopped server for the pointer: the end of its input waits for that
// answer, which comes at the limit, and the host then ends.
TEST(PointerOfAStoppedServer, ANativeHostWhoseInputEndedAnswersAtTheLimitAndEnds) {
  test::PrivateDisplay display(320, 240);
  ASSERT_TRUE(display.ok());
  test::NativeHostClient host;
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(host.call("get_mouse_position")) << host.stderr_text();
  test::StoppedProcess halted(display.server().pid());
  ASSERT_TRUE(
      host.send_body(to_compact_json(Json{{"id", 2}, {"method", "get_mouse_position"}, {"params", Json::object()}})));
  host.close_input();
  // The limit is 15 s; the bound only keeps a host that never answers from
  // holding up the suite.
  const auto body = host.read_body(60000);
  ASSERT_TRUE(body) << "no answer";
  EXPECT_EQ(*body, to_compact_json(Json{{"error", {{"message", kPointerNotAnswered}}}, {"id", 2}}));
  EXPECT_EQ(host.wait_exit(30000), 0);
}

}  // namespace
}  // namespace ostrel
