// A native host against a portal whose back end has stopped answering: the
// portal still takes calls, but no request ever gets its Response and no
// Request.Close its reply. Captures keep to their bound, and SIGTERM ends the
// host at once whichever portal wait it is in.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "support/timing.h"
#include "wayland_host.h"

namespace ostrel {
namespace {

using StuckClock = std::chrono::steady_clock;
using test::granting_answers;

constexpr const char* kNoAnswer = R"({"respond": false})";

// The script of a portal that hands out sessions but whose back end is stuck
// at `method`.
Json stuck_at(const std::string& method) {
  return {{"answers", granting_answers({{method, {Json::parse(kNoAnswer)}}})}, {"close_unanswered", true}};
}

long long ms_since(StuckClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(StuckClock::now() - start).count();
}

class StuckPortal : public test::WaylandHost {};

// The shot's own bound of 10 s; the Close sent then adds nothing.
TEST_F(StuckPortal, ACaptureAnswersWithinItsBound) {
  start_bus(stuck_at("Screenshot"));
  start_host();
  const auto before = StuckClock::now();
  EXPECT_EQ(call("capture_desktop", Json::object()),
            "error: capture_failed: Wayland capture failed. Portal: portal_screenshot: no response within the "
            "capture's 10s (permission dialog not answered?) — grant screen capture in Ostrel Settings > Desktop "
            "Automation ('Request access'), or use an X11/Xorg session");
  const long long took = ms_since(before);
  std::printf("[ measured ] capture_desktop answered after %lld ms\n", took);
  EXPECT_LT(took, 16000 * test::kSanitizerSlowdown);
  const Json calls = bus_->wait_calls(2);
  EXPECT_EQ(calls[1]["method"], "Close");
  // The next request is not held by the unanswered Close.
  const auto next = StuckClock::now();
  EXPECT_EQ(call("get_version", Json::object()).rfind("\"", 0), 0u);
  EXPECT_LT(ms_since(next), 2000 * test::kSanitizerSlowdown);
}

// Every method that may wait for the portal takes the host's stop: SIGTERM,
// or both pipes closed (Chromium dropping the port), ends the host within
// about a second, and the request waited for is closed.
TEST_F(StuckPortal, TheHostsEndEndsAnyPortalWait) {
  struct Case {
    const char* name;
    const char* method;
    Json params;
    Json script;
    size_t waiting;  // the calls made once the host waits
  } cases[] = {
      {"consent dialog", "request_permission", {{"kind", "accessibility"}}, stuck_at("Start"), 4},
      {"screen-capture dialog",
       "request_permission",
       {{"kind", "screenRecording"}},
       {{"answers", {{"Screenshot", {{{"code", 2}}, Json::parse(kNoAnswer)}}}}, {"close_unanswered", true}},
       2},
      {"capture", "capture_desktop", Json::object(), stuck_at("Screenshot"), 1},
      {"colour search", "find_color_regions", {{"color", "123456"}}, stuck_at("Screenshot"), 1},
      {"permission probe", "get_permission_status", Json::object(), stuck_at("Screenshot"), 1},
      {"input making its session", "send_text", {{"text", "a"}}, stuck_at("CreateSession"), 1},
  };
  for (const bool by_signal : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (by_signal ? ", SIGTERM" : ", pipes closed"));
      host_.reset();
      bus_.reset();  // its environment goes before the next one's comes
      start_bus(c.script);
      start_host();
      const Json request{{"id", 1}, {"method", c.method}, {"params", c.params}};
      ASSERT_TRUE(host_->send_body(to_compact_json(request)));
      const Json calls = bus_->wait_calls(c.waiting);
      const auto signalled = StuckClock::now();
      if (by_signal) {
        ASSERT_EQ(::kill(host_->pid(), SIGTERM), 0);
      } else {
        host_->close_input();
        host_->close_output();
      }
      EXPECT_EQ(host_->wait_exit(30000), 0) << host_->stderr_text();
      const long long took = ms_since(signalled);
      std::printf("[ measured ] %s during %s: the host ended after %lld ms\n", by_signal ? "SIGTERM" : "pipes closed",
                  c.name, took);
      EXPECT_LT(took, 5000 * test::kSanitizerSlowdown);
      const Json closed = bus_->wait_calls(c.waiting + 1);
      ASSERT_EQ(closed.size(), c.waiting + 1);
      EXPECT_EQ(closed[c.waiting]["method"], "Close");
      EXPECT_EQ(closed[c.waiting]["request_path"], calls[c.waiting - 1]["request_path"]);
    }
  }
}

}  // namespace
}  // namespace ostrel
