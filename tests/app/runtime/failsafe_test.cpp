// The failsafe corner with the real pointer of a private X server.
#include "runtime/failsafe.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "app/runtime/runtime_fixture.h"
#include "dispatch/host_dispatch.h"
#include "host/input/input_rig.h"
#include "support/wait.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

TEST(FailsafeCorner, PointAndTriggerBox) {
  using Displays = std::vector<DisplayRect>;
  EXPECT_FALSE(failsafe_corner_point(Displays{}));
  struct Case {
    Displays displays;
    double x, y;
  };
  const Case cases[] = {
      {{{1920, 0, 1920, 1080, 1}, {0, 0, 1920, 1080, 1}}, 0, 0},
      {{{1920, 0, 1920, 1080, 1}, {3840, 0, 1920, 1080, 1}}, 1920, 0},
      {{{-1280, -200, 1280, 1024, 1}}, -1280, -200},
  };
  for (const Case& c : cases) {
    auto point = failsafe_corner_point(c.displays);
    ASSERT_TRUE(point);
    EXPECT_EQ(point->x, c.x);
    EXPECT_EQ(point->y, c.y);
  }
  const ScreenPoint corner{100, 50};
  EXPECT_TRUE(in_failsafe_box({112, 62}, corner));
  EXPECT_TRUE(in_failsafe_box({88, 38}, corner));
  EXPECT_FALSE(in_failsafe_box({113, 50}, corner));
  EXPECT_FALSE(in_failsafe_box({100, 63}, corner));
}

// The runs' clock: real time, but it counts the pauses of the failsafe
// watch of the run named "second.d.js", which pauses only after its first
// look at the pointer.
class WatchPauses final : public WaitClock {
 public:
  time_point now() override { return steady_wait_clock().now(); }
  void sleep_for(duration d) override {
    char name[16] = {};
    const auto run = RunLogScope::current();
    if (run && run->run == "second.d.js" && ::pthread_getname_np(::pthread_self(), name, sizeof name) == 0 &&
        std::strcmp(name, "failsafe") == 0) {
      ++watch_pauses;
    }
    steady_wait_clock().sleep_for(d);
  }
  std::atomic<int> watch_pauses{0};
};

class FailsafeTest : public test::RuntimeTest {
 protected:
  // Outlives the fixture: a watch may still be in its last pause as a test ends.
  static WatchPauses& clock() {
    static auto* clock = new WatchPauses();
    return *clock;
  }

  void move_pointer(int x, int y) {
    ASSERT_TRUE(host_dispatch("send_mouse_event", Json{{"type", 0}, {"button", 0}, {"x", x}, {"y", y}}).ok());
  }
  size_t failsafe_lines() const {
    size_t n = 0;
    for (const std::string& text : texts()) n += text.starts_with("FAILSAFE:");
    return n;
  }
  test::InputRig rig_;  // after the fixture's environment: its display is the session's
};

TEST_F(FailsafeTest, PointerIntoTheCornerStopsTheRunAndReleasesHeldKeys) {
  ASSERT_TRUE(rig_.ok());
  state_->clock = &clock();
  move_pointer(400, 300);
  // The watch of a run that has just ended must not act in the next run.
  EXPECT_EQ(run("osr.log(__osr_get('!SCREEN_WIDTH', false).value + 'x' + __osr_get('!screen_height', false).value)",
                "first.d.js"),
            RunOutcome::succeeded(""));
  EXPECT_TRUE(line_with("800x600")) << "the screen size comes from the display";

  ASSERT_TRUE(host_dispatch("send_text", Json{{"text", "${KEY_SHIFT}"}, {"hold", true}}).ok());
  const int pauses_before = clock().watch_pauses.load();
  ASSERT_TRUE(start("osr.log('waiting'); osr.sleep(20000);", "second.d.js"));
  ASSERT_TRUE(wait_for_line("waiting"));
  // The watch's first look at the pointer must find it outside the corner;
  // it has looked once it pauses.
  ASSERT_TRUE(test::wait_until([&] { return clock().watch_pauses.load() > pauses_before; }, 10s));
  move_pointer(0, 0);
  wait_for_end();

  EXPECT_EQ(outcome(), RunOutcome::failed("stopped by the user (mouse moved into the top-left corner)"));
  auto failsafe = line_with("FAILSAFE: mouse moved into the top-left corner — run aborted, held keys released");
  ASSERT_TRUE(failsafe);
  EXPECT_EQ(failsafe->kind, "error");
  EXPECT_EQ(failsafe->color, "red");
  EXPECT_EQ(failsafe->run, "second.d.js");
  auto last = last_line();
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->text.starts_with(
      "second.d.js failed: stopped by the user (mouse moved into the top-left corner) (Runtime "))
      << last->text;

  // Released once by the watch, once more at the run's end; and one trigger only.
  auto events = rig_.settle(2);
  const std::string keys = test::key_trace(events);
  EXPECT_TRUE(keys.starts_with("+Shift_L")) << keys;
  EXPECT_NE(keys.find("-Shift_L"), std::string::npos) << keys;
  EXPECT_EQ(failsafe_lines(), 1u) << testing::PrintToString(texts());
}

}  // namespace
}  // namespace ostrel
