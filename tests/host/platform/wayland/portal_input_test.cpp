// Input under Wayland through the host methods: the RemoteDesktop
// notifications that reach the fake portal on a private bus, byte for byte.
#include <gtest/gtest.h>

#include <chrono>

#include "backend/input_backend.h"
#include "desktop/wheel_remainder.h"
#include "dispatch/host_dispatch.h"
#include "platform/wayland/portal.h"
#include "platform/wayland/portal_service.h"
#include "support/fake_portal.h"
#include "support/manual_clock.h"
#include "wayland_host.h"

namespace ostrel {
namespace {

using test::granting_answers;
using Lines = std::vector<std::string>;

std::string key(uint32_t keysym, int state) {
  return "NotifyKeyboardKeysym (oa{sv}iu) " + std::to_string(keysym) + " uint32 " + std::to_string(state);
}
Lines tap(uint32_t keysym) { return {key(keysym, 1), key(keysym, 0)}; }
std::string button(int code, int state) {
  return "NotifyPointerButton (oa{sv}iu) " + std::to_string(code) + " uint32 " + std::to_string(state);
}
std::string move(const char* x, const char* y) {
  return std::string("NotifyPointerMotionAbsolute (oa{sv}udd) uint32 57 ") + x + " " + y;
}
std::string notch(int axis, int steps) {
  return "NotifyPointerAxisDiscrete (oa{sv}ui) uint32 " + std::to_string(axis) + " " + std::to_string(steps);
}
Lines join(std::initializer_list<Lines> parts) {
  Lines out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

using test::kCreation;

// ---- Through a host process of its own ----

using WaylandInput = test::WaylandHost;

TEST_F(WaylandInput, KeysTextClicksAndWheelBecomeNotifications) {
  start_bus({{"answers", granting_answers()}});
  start_host();
  ASSERT_EQ(call("send_text", {{"text", "${KEY_UP}"}}), "true");
  ASSERT_EQ(call("send_text", {{"text", "aé€\n"}}), "true");
  // No frame and no display to ask: one stream unit a pixel, kept inside the stream.
  ASSERT_EQ(call("send_mouse_event", {{"type", 3}, {"button", 0}, {"x", 5000}, {"y", -20}}), "true");
  ASSERT_EQ(call("send_mouse_event", {{"type", 3}, {"button", 2}, {"x", 10}, {"y", 20}}), "true");
  // Notches: deltaX is the vertical wheel here; none for 0.
  ASSERT_EQ(call("send_mouse_wheel_event", {{"deltaX", -3}, {"deltaY", 0}}), "true");
  // Pixels: 100 to a notch, the rest carried to the next scroll.
  for (auto [dx, dy] : {std::pair{0, 150}, {0, 50}, {0, -250}, {30, 0}, {70, 50}, {250, 250}}) {
    ASSERT_EQ(call("send_mouse_wheel_event", {{"unit", "pixel"}, {"deltaX", dx}, {"deltaY", dy}}), "true");
  }

  // One session serves every batch.
  EXPECT_EQ(calls_from(0),
            join({
                kCreation,
                tap(0xff52),
                tap(0x61), tap(0xe9), tap(0x10020ac), tap(0x100000a),
                {move("1919.0", "0.0"), button(0x110, 1), button(0x110, 0)},
                {move("10.0", "20.0"), button(0x112, 1), button(0x112, 0)},
                {notch(0, -1), notch(0, -1), notch(0, -1)},
                {notch(0, 1)},                // 150: one, half carried
                {notch(0, 1)},                // 50: the half makes one more
                {notch(0, -1), notch(0, -1)}, // -250: two, -0.5 carried
                {},                           // 30 across: 0.3 carried
                {notch(1, 1)},                // 70 across meets the 0.3; 50 down meets the -0.5
                {notch(1, 1), notch(1, 1), notch(0, 1), notch(0, 1)},  // across first
            }));
}

TEST_F(WaylandInput, ABatchCutShortLetsGoOfWhatItPressedAndDropsTheSession) {
  const std::string failed = "error: portal_input: NotifyKeyboardKeysym: org.freedesktop.DBus.Error.Failed: "
                             "scripted failure";
  struct Case {
    const char* what;
    int fail_call;  // counted from the batch's first call
    std::string method;
    Json params;
    std::string error;
    Lines sent;  // the calls of the batch, the failed one included
  } cases[] = {
      {"the third call, a key press, fails",
       3,
       "send_text",
       {{"text", "${KEY_CTRL+KEY_SHIFT+KEY_A}x"}},
       failed,
       {key(0xffe3, 1), key(0xffe1, 1), key(0x61, 1), key(0xffe1, 0), key(0xffe3, 0)}},
      {"the fourth call, a button release, fails",
       4,
       "send_mouse_event",
       {{"type", 5}, {"button", 1}, {"x", 3}, {"y", 4}},
       "error: portal_input: NotifyPointerButton: org.freedesktop.DBus.Error.Failed: scripted failure",
       {move("3.0", "4.0"), key(0xffe3, 1), button(0x111, 1), button(0x111, 0), button(0x111, 0), key(0xffe3, 0)}},
  };
  start_bus({{"answers", granting_answers()}});
  start_host();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(call("send_text", {{"text", "1"}}), "true");  // a session is in place
    size_t before = bus_->calls().size();
    bus_->set_script({{"answers", granting_answers()}, {"fail_call", c.fail_call}});
    EXPECT_EQ(call(c.method, c.params), c.error);
    EXPECT_EQ(calls_from(before), c.sent) << "nothing after the failure but the releases";

    // The session was dropped: the next batch makes a new one first.
    before = bus_->calls().size();
    ASSERT_EQ(call("send_text", {{"text", "2"}}), "true");
    EXPECT_EQ(calls_from(before), join({kCreation, tap(0x32)}));
    bus_->set_script({{"answers", granting_answers()}});
  }
}

// ---- In this process, where frames and the clock can be set ----

class WaylandInputHere : public test::WaylandHost {
 protected:
  void SetUp() override {
    WaylandHost::SetUp();
    test::reset_portal_values();
    restore_wheel_remainder({});
    install_portal_service(std::make_shared<WaylandPortalService>());
  }
  void TearDown() override {
    install_portal_service(nullptr);
    set_portal_clock(nullptr);
    test::reset_portal_values();
    restore_wheel_remainder({});
  }
  static std::string here(std::string_view method, const Json& params) {
    HostReply r = host_dispatch(method, params);
    return r ? to_compact_json(*r) : "error: " + r.error().text();
  }
};

TEST_F(WaylandInputHere, PointerMovesFollowTheFrameWidth) {
  start_bus({{"answers", granting_answers()}});
  const Json move_to = {{"type", 0}, {"button", 0}, {"x", 1001}, {"y", 500}};
  // The last frame of a stopped stream, then the running stream's own frame.
  set_last_cast_frame(CastFrame{{}, 0, 3840, 2160, 1});
  ASSERT_EQ(here("send_mouse_event", move_to), "true");
  auto slot = std::make_shared<CastFrameSlot>();
  slot->store(CastFrame{{}, 0, 1920, 1080, 2});
  set_active_stream_slot(slot);
  ASSERT_EQ(here("send_mouse_event", move_to), "true");
  const Lines calls = calls_from(4);
  EXPECT_EQ(calls, (Lines{move("500.5", "250.0"), move("1001.0", "500.0")}));
}

TEST_F(WaylandInputHere, AFailedWheelNotchPutsTheRemainderBack) {
  start_bus({{"answers", granting_answers()}, {"fail_call", 6}, {"fail_error", {"org.example.Error.Gone", ""}}});
  restore_wheel_remainder({0, 0.25});
  EXPECT_EQ(here("send_mouse_wheel_event", {{"unit", "pixel"}, {"deltaX", 0}, {"deltaY", 250}}),
            "error: portal_input: NotifyPointerAxisDiscrete: org.example.Error.Gone: no details");
  EXPECT_EQ(calls_from(4), (Lines{notch(0, 1), notch(0, 1)})) << "the first notch stays delivered";
  EXPECT_EQ(current_wheel_remainder().y, 0.25);
  std::lock_guard lock(portal_session_mutex());
  EXPECT_FALSE(session_cache());
}

TEST_F(WaylandInputHere, AfterAFailedSilentSessionInputWaitsAMinute) {
  start_bus({{"answers", granting_answers({{"Start", {{{"code", 1}}, {{"results", test::kGrantedStart}}}}})}});
  test::ManualClock clock;
  set_portal_clock(&clock);
  const Json text = {{"text", "a"}};

  EXPECT_EQ(here("send_text", text),
            "error: portal_input: Start declined (code 1) — consent needed — use Settings > Desktop Automation > "
            "Request access");
  clock.sleep_for(std::chrono::seconds(59));
  // The refusal's own words say where consent is given.
  const std::string blocked =
      "error: portal_input: session unavailable (recent attempt failed: Start declined (code 1) — consent needed — "
      "use Settings > Desktop Automation > Request access)";
  EXPECT_EQ(here("send_text", text), blocked);
  EXPECT_EQ(here("send_mouse_event", {{"type", 3}, {"button", 0}, {"x", 1}, {"y", 1}}), blocked);
  EXPECT_EQ(bus_->calls().size(), 4u) << "nothing sent while blocked";

  clock.sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(here("send_text", text), "true");
  EXPECT_EQ(calls_from(4), join({kCreation, tap(0x61)}));
}

}  // namespace
}  // namespace ostrel
