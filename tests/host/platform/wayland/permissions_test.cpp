// The permission methods of a host process under Wayland, against the fake
// portal: what is asked, when, and what is remembered; and under X11, that
// nothing reaches the bus at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <stop_token>

#include "dispatch/host_dispatch.h"
#include "platform/wayland/portal_files.h"
#include "platform/wayland/portal_service.h"
#include "support/fake_portal.h"
#include "support/private_display.h"
#include "support/test_files.h"
#include "wayland_host.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::granting_answers;
using test::kCreation;
using test::mode_of;
using Lines = std::vector<std::string>;

// The process's file-creation mask for one test; children inherit it.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

class Permissions : public test::WaylandHost {
 protected:
  std::string status() { return call("get_permission_status", Json::object()); }
  std::string request(const std::string& kind) { return call("request_permission", {{"kind", kind}}); }
  static std::string answer(const std::string& kind, bool granted) {
    return to_compact_json(Json{{"granted", granted}, {"kind", kind}});
  }
  // The interactive flags of the Screenshot calls from `first` on.
  Json screenshot_modes(size_t first) {
    Json calls = bus_->calls();
    Json modes = Json::array();
    for (size_t i = first; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i]["method"], "Screenshot");
      modes.push_back(calls[i]["options"]["interactive"]);
    }
    return modes;
  }
};

TEST_F(Permissions, AccessibilityAsksWithTheDialogEvenWhileSilentSessionsWait) {
  start_bus({{"answers", granting_answers({{"Start", {{{"code", 1}}, {{"results", test::kGrantedStart}}}},
                                            {"Screenshot", {{{"code", 2}}}}})}});
  start_host();
  // No consent yet: screen capture is probed once with a quiet screenshot.
  EXPECT_EQ(status(), R"({"accessibility":false,"screenRecording":false})");
  EXPECT_EQ(screenshot_modes(0), Json({"false"}));

  EXPECT_EQ(request("accessibility"), answer("accessibility", false));  // the dialog was dismissed
  EXPECT_EQ(calls_from(1), kCreation);
  EXPECT_EQ(status(), R"({"accessibility":false,"screenRecording":false})");
  EXPECT_EQ(bus_->calls().size(), 5u) << "the probe's answer is remembered";
  // Silent sessions are blocked for a minute now; an explicit request still asks.
  EXPECT_EQ(call("send_text", {{"text", "a"}}).rfind("error: portal_input: session unavailable", 0), 0u);
  EXPECT_EQ(request("accessibility"), answer("accessibility", true));
  EXPECT_EQ(calls_from(5), kCreation);

  EXPECT_EQ(status(), R"({"accessibility":true,"screenRecording":true})");
  // Input uses the session the request made.
  EXPECT_EQ(call("send_text", {{"text", "a"}}), "true");
  EXPECT_EQ(calls_from(9), (Lines{"NotifyKeyboardKeysym (oa{sv}iu) 97 uint32 1",
                                  "NotifyKeyboardKeysym (oa{sv}iu) 97 uint32 0"}));
}

TEST_F(Permissions, ScreenRecordingAsksQuietlyFirstThenWithTheDialog) {
  test::TempDir shots;
  auto shot_answer = [&](const std::string& name) {
    test::write_file(shots.path() / name, "png bytes");
    return Json{{"results", "{'uri': <'file://" + (shots.path() / name).string() + "'>}"}};
  };
  start_bus({{"answers",
              {{"Screenshot",
                {shot_answer("quiet.png"), {{"code", 2}}, shot_answer("asked.png"), {{"code", 1}}}}}}});
  start_host();

  EXPECT_EQ(request("screenRecording"), answer("screenRecording", true));
  EXPECT_EQ(screenshot_modes(0), Json({"false"}));
  EXPECT_EQ(request("screenRecording"), answer("screenRecording", true));
  EXPECT_EQ(screenshot_modes(1), Json({"false", "true"}));
  EXPECT_FALSE(fs::exists(shots.path() / "quiet.png"));
  EXPECT_FALSE(fs::exists(shots.path() / "asked.png"));
  EXPECT_EQ(status(), R"({"accessibility":false,"screenRecording":true})");

  EXPECT_EQ(request("screenRecording"), answer("screenRecording", false));
  EXPECT_EQ(screenshot_modes(3), Json({"false", "true"}));
  EXPECT_EQ(status(), R"({"accessibility":false,"screenRecording":false})");
  EXPECT_EQ(bus_->calls().size(), 5u) << "the status reads what the request stored";

  // Other kinds, spelling included, are granted without asking.
  for (const char* kind : {"Accessibility", "camera"}) EXPECT_EQ(request(kind), answer(kind, true));
  EXPECT_EQ(bus_->calls().size(), 5u);
}

TEST_F(Permissions, ConsentFromAnEarlierRunCountsWithoutAsking) {
  start_bus({{"answers", granting_answers()}});
  test::write_file(consent_marker_path(), "granted");
  start_host();
  EXPECT_EQ(status(), R"({"accessibility":true,"screenRecording":true})");
  EXPECT_EQ(bus_->calls(), Json::array());
}

TEST_F(Permissions, UnderX11NothingReachesTheBus) {
  start_bus({{"answers", granting_answers()}});
  test::PrivateDisplay display(320, 240);
  ASSERT_TRUE(display.ok());
  start_host();
  EXPECT_EQ(status(), R"({"accessibility":true,"screenRecording":true})");
  for (const char* kind : {"accessibility", "screenRecording"}) EXPECT_EQ(request(kind), answer(kind, true));
  EXPECT_EQ(call("send_text", {{"text", "${KEY_UP}a"}}), "true");
  EXPECT_EQ(call("send_mouse_event", {{"type", 3}, {"button", 0}, {"x", 5}, {"y", 5}}), "true");
  host_->close_input();
  EXPECT_EQ(host_->wait_exit(), 0);
  EXPECT_EQ(bus_->calls(), Json::array());
}

// Neither consent file is waited on or written into when something other
// than a regular file stands in its place: a FIFO reads as no token, and both
// files are then written afresh.
TEST_F(Permissions, AFifoInPlaceOfTheConsentFilesIsNoFile) {
  const std::string start =
      "{'streams': <[(uint32 57, {'size': <(1920, 1080)>})]>, 'restore_token': <'new-token'>}";
  start_bus({{"answers", granting_answers({{"Start", {{{"results", start}}}}})}});
  fs::create_directories(restore_token_path().parent_path());
  ASSERT_EQ(::mkfifo(restore_token_path().c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(consent_marker_path().c_str(), 0600), 0);
  start_host();

  EXPECT_EQ(request("accessibility"), answer("accessibility", true));
  EXPECT_EQ(calls_from(0), kCreation);
  EXPECT_FALSE(bus_->calls()[1]["options"].contains("restore_token"));
  // The next method is answered: nothing is left waiting.
  EXPECT_EQ(status(), R"({"accessibility":true,"screenRecording":true})");
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(restore_token_path())));
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(consent_marker_path())));
  EXPECT_EQ(test::read_file(restore_token_path()), "new-token");
  EXPECT_EQ(test::read_file(consent_marker_path()), "granted");
}

// The marker is written as the token is: owner-only whatever the umask, and
// never through a link planted in its place.
TEST_F(Permissions, TheMarkerIsOwnerOnlyAndNeverWrittenThroughALink) {
  start_bus({{"answers", granting_answers()}});
  const fs::path victim = home_.root() / "victim.txt";
  test::write_file(victim, "keep me");
  fs::create_directories(consent_marker_path().parent_path());
  fs::create_symlink(victim, consent_marker_path());
  const ScopedUmask umask(022);
  start_host();

  EXPECT_EQ(request("accessibility"), answer("accessibility", true));
  EXPECT_EQ(test::read_file(victim), "keep me");

  fs::remove(consent_marker_path());
  EXPECT_EQ(request("accessibility"), answer("accessibility", true));
  EXPECT_EQ(test::read_file(consent_marker_path()), "granted");
  EXPECT_EQ(mode_of(consent_marker_path()), 0600u);
}

// Quiet shots (the status probe, the first step of a screen-recording
// request) give up at their own bound, far below that of a shot that may ask
// the user; each shot given up is closed. In this process, with the bounds
// made short.
TEST_F(Permissions, AQuietShotGivesUpLongBeforeOneThatAsks) {
  test::reset_portal_values();
  test::TempDir shots;
  test::write_file(shots.path() / "asked.png", "png bytes");
  const Json asked = {{"hold", true}, {"results", "{'uri': <'file://" + (shots.path() / "asked.png").string() + "'>}"}};
  start_bus({{"answers", {{"Screenshot", {{{"respond", false}}, {{"respond", false}}, asked}}}}});
  SessionTimeouts bounds;
  bounds.screenshot_quiet = 1;
  bounds.screenshot_interactive = 60;
  install_portal_service(std::make_shared<WaylandPortalService>(bounds));

  auto probed = host_dispatch("get_permission_status", Json::object());
  ASSERT_TRUE(probed) << probed.error().text();
  EXPECT_EQ(to_compact_json(*probed), R"({"accessibility":false,"screenRecording":false})");

  auto requested = std::async(std::launch::async,
                              [] { return host_dispatch("request_permission", {{"kind", "screenRecording"}}); });
  bus_->wait_calls(5);  // the shot that asks is waiting
  EXPECT_EQ(bus_->release("Screenshot"), 1u);
  auto granted = requested.get();
  ASSERT_TRUE(granted) << granted.error().text();
  EXPECT_EQ(to_compact_json(*granted), answer("screenRecording", true));

  Lines seen;
  for (const auto& c : bus_->calls()) {
    seen.push_back(c["method"].get<std::string>() +
                   (c.contains("options") ? " " + c["options"]["interactive"].get<std::string>() : ""));
  }
  EXPECT_EQ(seen, (Lines{"Screenshot false", "Close", "Screenshot false", "Close", "Screenshot true"}));
  install_portal_service(nullptr);
  test::reset_portal_values();
}

// A stop while the dialog of a permission request is up ends the request at
// once with the stop, closes the dialog, and leaves what was known as it was.
TEST_F(Permissions, AStopEndsARequestAndClosesItsDialog) {
  struct Case {
    const char* kind;
    Json answers;
    size_t asking;  // the calls made once the dialog is up
  } cases[] = {
      {"accessibility", granting_answers({{"Start", {{{"respond", false}}}}}), 4},
      {"screenRecording", {{"Screenshot", {{{"code", 2}}, {{"respond", false}}}}}, 2},
  };
  for (const auto& c : cases) {
    test::reset_portal_values();
    bus_.reset();  // its environment goes before the next one's comes
    start_bus({{"answers", c.answers}});
    install_portal_service(std::make_shared<WaylandPortalService>());  // the dialogs' bounds: 120 s
    set_screen_recording_flag(true);  // as an earlier capture found it
    std::stop_source stop;
    auto requested = std::async(std::launch::async, [&] {
      return host_dispatch_stoppable("request_permission", {{"kind", c.kind}}, stop.get_token());
    });
    const Json calls = bus_->wait_calls(c.asking);
    stop.request_stop();
    auto reply = requested.get();
    ASSERT_FALSE(reply) << c.kind;
    EXPECT_TRUE(reply.error().is(ErrorKind::stopped)) << c.kind << ": " << reply.error().text();
    const Json closed = bus_->wait_calls(c.asking + 1);
    ASSERT_EQ(closed.size(), c.asking + 1) << c.kind;
    EXPECT_EQ(closed[c.asking]["method"], "Close") << c.kind;
    EXPECT_EQ(closed[c.asking]["request_path"], calls[c.asking - 1]["request_path"]) << c.kind;
    EXPECT_EQ(screen_recording_flag(), PermissionFlag::granted) << c.kind;
    EXPECT_EQ(input_consent_flag(), PermissionFlag::unknown) << c.kind;
  }
  install_portal_service(nullptr);
  test::reset_portal_values();
}

}  // namespace
}  // namespace ostrel
