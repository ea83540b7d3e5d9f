/*
 * Runs OverlayState with its overlay thread, a fake host and a fake clock, and checks what reaches
 * the host: the backlog limit that drops draw requests, hide-all dropping queued requests and
 * logging how many, host errors logged at most once every five seconds, the real host refusing a
 * null coordinate, and the banner's delayed hide. rig.host.hold() parks the thread inside its next
 * host call so that later requests pile up in the queue. release_hold() and drain() then let them
 * through, and overlay_lines() gives the overlay's log lines to check.
 */
#include <gtest/gtest.h>

#include <limits>

#include "overlay_fakes.h"

namespace ostrel {
namespace {

using test::ThreadRig;

const Json kArea{{"x", 10}, {"y", 20}, {"width", 300}, {"height", 200}};
const std::vector<MarkRect> kMarks = {{1, 2, 30, 40}};

// The first call has left the queue and is held in the host, so pending starts at 0.
TEST(OverlayThread, FullBacklogDropsOnlyDrawRequests) {
  ThreadRig rig;
  rig.host.hold();
  rig.overlay->show_display_border();
  ASSERT_TRUE(rig.host.wait_held());
  ASSERT_EQ(rig.overlay->pending(), 0u);

  for (int i = 0; i < 5; ++i) rig.overlay->show_input_cue("move", "#FF6A00", i, i);
  // A draw request (input cue, search area or marks) is queued only while at most 5 are pending,
  // so the three after this one are dropped.
  rig.overlay->show_search_area(kArea);  // the sixth still fits: at most 5 were pending
  ASSERT_EQ(rig.overlay->pending(), 6u);

  rig.overlay->show_search_area(Json{{"x", 0}, {"y", 0}, {"width", 5}, {"height", 5}});
  rig.overlay->show_match_marks(kMarks, "#2F80ED", 1500);
  rig.overlay->show_input_cue("click", "#FF6A00", 1, 1);
  EXPECT_EQ(rig.overlay->pending(), 6u);

  // Border, corner marker and banner still queue past the limit, so pending goes from 6 to 9.
  rig.overlay->show_display_border();
  rig.overlay->show_corner_marker("top-left");
  rig.overlay->show_banner("still shown", 60000);
  EXPECT_EQ(rig.overlay->pending(), 9u);

  rig.host.release_hold();
  rig.drain();
  EXPECT_EQ(rig.overlay->pending(), 0u);
  EXPECT_EQ(rig.host.methods(),
            (std::vector<std::string>{"show_display_border", "show_input_cue", "show_input_cue", "show_input_cue",
                                      "show_input_cue", "show_input_cue", "show_search_area", "show_display_border",
                                      "show_corner_marker", "show_banner"}));

  // The dropped search area and marks were remembered all the same.
  rig.clock->set_ms(100);
  // At 100 ms the same area is within 1800 ms of the dropped call and the marks are within 150 ms,
  // so both are skipped and the host still has 10 calls.
  rig.overlay->show_search_area(Json{{"x", 0}, {"y", 0}, {"width", 5}, {"height", 5}});
  rig.overlay->show_match_marks(kMarks, "#2F80ED", 1500);
  rig.drain();
  EXPECT_EQ(rig.host.calls().size(), 10u);
}

// The first hide_all drops the three draw requests queued behind the held call and logs the count
// as an info line with no colour. The second hide_all drops only the corner marker; the first
// hide_all's two hides still reach the host.
TEST(OverlayThread, HideAllDropsQueuedDrawRequestsAndSaysHowMany) {
  ThreadRig rig;
  rig.host.hold();
  rig.overlay->show_display_border();
  ASSERT_TRUE(rig.host.wait_held());

  rig.overlay->show_search_area(kArea);
  rig.overlay->show_match_marks(kMarks, "#2F80ED", 1500);
  rig.overlay->show_input_cue("click", "#FF6A00", 5, 5);
  rig.overlay->hide_all();
  rig.overlay->show_corner_marker("top-left");
  rig.overlay->hide_all();  // leaves the first hides, and the marker, a generation behind
  rig.host.release_hold();
  rig.drain();

  EXPECT_EQ(rig.host.methods(), (std::vector<std::string>{"show_display_border", "hide_display_border", "hide_banner",
                                                          "hide_display_border", "hide_banner"}));
  auto lines = rig.overlay_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "overlay: 3 queued draw request(s) dropped at hide");
  EXPECT_EQ(lines[0].kind, "info");
  EXPECT_EQ(lines[0].color, "");
  EXPECT_EQ(lines[1].text, "overlay: 1 queued draw request(s) dropped at hide");
}

// Each step makes two failing host calls, and only the first failure in a 5000 ms window is
// logged. The window opened at 0, so 4999 stays silent and 5000 logs. 9999 falls in 5000's window,
// while 10000 and 20000 each log.
TEST(OverlayThread, HostErrorsLoggedAtMostOncePerFiveSeconds) {
  ThreadRig rig;
  rig.host.fail_with("bad_params: refused");
  struct Step {
    int64_t at_ms;
    bool logged;
  } steps[] = {{0, true}, {0, false}, {1, false}, {4999, false}, {5000, true}, {9999, false}, {10000, true}, {20000, true}};
  size_t expected_lines = 0;
  for (const auto& step : steps) {
    rig.clock->set_ms(step.at_ms);
    rig.overlay->show_corner_marker("top-left");
    rig.overlay->show_display_border();
    rig.drain();
    if (step.logged) ++expected_lines;
    ASSERT_EQ(rig.overlay_lines().size(), expected_lines) << "at " << step.at_ms << " ms";
  }
  // The first line comes from step 0's first failing call, the corner marker.
  const LogEntry line = rig.overlay_lines().front();
  EXPECT_EQ(line.text, "overlay: show_corner_marker failed: bad_params: refused");
  EXPECT_EQ(line.kind, "error");
  EXPECT_EQ(line.color, "red");
}

// The NaN x reaches the host as null and the host refuses that request. The area and the cue are
// still sent, and only one error line is logged.
TEST(OverlayThread, RealHostRefusesAMarkWithNaN) {
  ThreadRig rig;
  rig.host.forward_to_real_host();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  rig.overlay->show_match_marks({{nan, 10, 20, 20}, {5, 5, 20, 20}}, "#2F80ED", 1500);
  rig.overlay->show_search_area(kArea);
  rig.overlay->show_input_cue("type", "#7C3AED", 400, 300);
  rig.drain();

  auto calls = rig.host.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].params["marks"][0]["x"].is_null());
  auto lines = rig.overlay_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "overlay: show_match_marks failed: bad_params: missing numeric 'marks[].x'");
  EXPECT_EQ(lines[0].color, "red");
}

// Each banner starts a sleeper for its hide, due 4000 ms after the banner is shown.
TEST(OverlayThread, NewerBannerOrHideAllCancelsTheDelayedHide) {
  ThreadRig rig;
  rig.overlay->show_banner("first", 4000);
  ASSERT_TRUE(rig.clock->wait_sleepers(1));
  rig.clock->set_ms(1000);
  rig.overlay->show_banner("second", 4000);
  ASSERT_TRUE(rig.clock->wait_sleepers(2));

  // The first banner's hide (due at 4000) wakes, but a newer banner has been shown since, so no
  // hide is sent; only the second banner's sleeper is left.
  rig.clock->set_ms(4999);  // the first banner's hide is due and cancelled
  ASSERT_TRUE(rig.clock->wait_sleepers(1));
  rig.drain();
  EXPECT_EQ(rig.host.methods(), (std::vector<std::string>{"show_banner", "show_banner"}));

  rig.clock->set_ms(5000);
  ASSERT_TRUE(rig.host.wait_calls(3));
  auto calls = rig.host.calls();
  EXPECT_EQ(calls[2].method, "hide_banner");
  EXPECT_EQ(calls[2].params, Json::object());
  EXPECT_EQ(calls[2].at_ms, 5000);

  rig.overlay->show_banner("third", 4000);
  ASSERT_TRUE(rig.clock->wait_sleepers(1));
  rig.drain();  // shown before the hide-all could make it stale
  // The third banner's hide would be due at 9000. hide_all cancels it, so at 9000 the sleeper ends
  // without sending a hide_banner of its own.
  rig.overlay->hide_all();
  rig.clock->set_ms(9000);
  ASSERT_TRUE(rig.clock->wait_sleepers(0));
  rig.drain();
  EXPECT_EQ(rig.host.methods(), (std::vector<std::string>{"show_banner", "show_banner", "hide_banner", "show_banner",
                                                          "hide_display_border", "hide_banner"}));
}

}  // namespace
}  // namespace ostrel
