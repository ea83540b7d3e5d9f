// The Screenshot portal against the fake portal on a private bus: the shot
// file is read and deleted, and only the portal's own answer naming a regular
// file of ours is believed.
#include "platform/wayland/portal_screenshot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <stop_token>

#include "support/fake_portal.h"
#include "support/portal_bus.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::PortalBus;

const char* kDeclined =
    "portal_screenshot: request declined (code {}) — the desktop refused or the user dismissed the permission dialog";

std::string declined(int code) {
  std::string text = kDeclined;
  return text.replace(text.find("{}"), 2, std::to_string(code));
}

// The bound of shots the fake portal answers: never reached.
constexpr uint64_t kAnswered = 60;

// A Response that names `uri`.
Json uri_answer(const std::string& uri) { return {{"results", "{'uri': <'" + uri + "'>}"}}; }

class Screenshot : public ::testing::Test {
 protected:
  void start(const Json& answers) {
    std::string why;
    bus_ = PortalBus::start({{"answers", {{"Screenshot", answers}}}}, &why);
    ASSERT_TRUE(bus_) << why;
  }
  fs::path shot(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_.path() / name;
    test::write_file(path, bytes);
    return path;
  }
  std::string file_uri(const std::string& encoded_name) {
    return "file://" + dir_.path().string() + "/" + encoded_name;
  }

  test::TempDir dir_;
  std::unique_ptr<PortalBus> bus_;
};

TEST_F(Screenshot, HandsBackTheFileAndDeletesIt) {
  const std::string png = test::solid_png(4, 3, 10, 20, 30);
  start(Json::array({uri_answer(file_uri("shot%20one%2epng")), uri_answer(file_uri("two.png"))}));
  const fs::path one = shot("shot one.png", png);
  const fs::path two = shot("two.png", "second");

  auto quiet = portal_screenshot(false, kAnswered);
  ASSERT_TRUE(quiet) << quiet.error().text();
  EXPECT_EQ(*quiet, png);
  EXPECT_FALSE(fs::exists(one));
  auto asking = portal_screenshot(true, kAnswered);
  ASSERT_TRUE(asking) << asking.error().text();
  EXPECT_EQ(*asking, "second");
  EXPECT_FALSE(fs::exists(two));

  const Json calls = bus_->calls();
  ASSERT_EQ(calls.size(), 2u);
  const std::string token = "'ostrel" + std::to_string(::getpid()) + "'";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(calls[i]["interface"], "org.freedesktop.portal.Screenshot");
    EXPECT_EQ(calls[i]["signature"], "(sa{sv})");
    EXPECT_EQ(calls[i]["args"][0], "''");
    EXPECT_EQ(calls[i]["options"], (Json{{"handle_token", token}, {"interactive", i == 0 ? "false" : "true"}}));
  }
  EXPECT_NE(calls[0]["sender"], calls[1]["sender"]) << "a connection of its own for each shot";
}

TEST_F(Screenshot, RefusesAnswersThatNameNoFileOfOurs) {
  const fs::path victim = shot("victim.txt", "keep me");
  fs::create_symlink(victim, dir_.path() / "link.png");
  fs::create_directory(dir_.path() / "folder.png");
  const std::string uri_of_link = file_uri("link.png");
  struct Case {
    Json answer;
    std::string error;
  } cases[] = {
      {{{"code", 1}, {"results", "{'uri': <'" + file_uri("victim.txt") + "'>}"}}, declined(1)},
      {{{"code", 2}}, declined(2)},
      {Json::object(), "portal_screenshot: response carries no uri"},
      {{{"results", "{'uri': <objectpath '/a/b'>}"}}, "portal_screenshot: response carries no uri"},
      {{{"body", "('done', {'uri': <'file:///x'>})"}},
       "portal_screenshot: response decode: expected body (ua{sv}), got (sa{sv})"},
      {uri_answer("file:/"), "portal_screenshot: unexpected uri file:/"},
      {uri_answer("https://example.com/shot.png"), "portal_screenshot: unexpected uri https://example.com/shot.png"},
      {uri_answer(uri_of_link), "portal_screenshot: unexpected uri " + uri_of_link},
      {uri_answer(file_uri("folder.png")), "portal_screenshot: unexpected uri " + file_uri("folder.png")},
      {uri_answer(file_uri("")), "portal_screenshot: unexpected uri " + file_uri("")},
      // Not a path from the root: it would be looked up in the current folder.
      {uri_answer("file://victim.txt"), "portal_screenshot: unexpected uri file://victim.txt"},
      {uri_answer(file_uri("victim.txt%00.png")), "portal_screenshot: unexpected uri " + file_uri("victim.txt%00.png")},
      {uri_answer(file_uri("gone.png")),
       "portal_screenshot: read shot file: No such file or directory (os error 2)"},
  };
  Json answers = Json::array();
  for (const auto& c : cases) answers.push_back(c.answer);
  start(answers);
  for (const auto& c : cases) {
    auto shot = portal_screenshot(false, kAnswered);
    ASSERT_FALSE(shot) << c.error;
    EXPECT_EQ(shot.error().text(), c.error);
  }
  EXPECT_EQ(test::read_file(victim), "keep me");
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "link.png"));
  EXPECT_TRUE(fs::is_directory(dir_.path() / "folder.png"));
}

TEST_F(Screenshot, AFileOfAnotherUserIsNotTouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  const fs::path theirs = shot("theirs.png", "not ours");
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  start(Json::array({uri_answer(file_uri("theirs.png"))}));
  EXPECT_EQ(portal_screenshot(false, kAnswered).error().text(), "portal_screenshot: unexpected uri " + file_uri("theirs.png"));
  EXPECT_EQ(test::read_file(theirs), "not ours");
}

TEST_F(Screenshot, AnAnswerFromAnotherClientIsIgnored) {
  const fs::path victim = shot("victim.png", "keep me");
  start(Json::array({{{"hold", true}, {"code", 1}}}));
  auto pending = std::async(std::launch::async, [] { return portal_screenshot(false, kAnswered); });
  const Json calls = bus_->wait_calls(1);
  const std::string path = calls[0]["request_path"];
  const std::string sender = calls[0]["sender"];
  for (const char* destination : {sender.c_str(), static_cast<const char*>(nullptr)}) {
    const std::string forged = "(uint32 0, {'uri': <'" + file_uri("victim.png") + "'>})";
    ASSERT_TRUE(g_dbus_connection_emit_signal(bus_->client(), destination, path.c_str(),
                                              "org.freedesktop.portal.Request", "Response",
                                              g_variant_new_parsed(forged.c_str()), nullptr));
  }
  // Sent after the forgeries on the same connection, so it arrives after them.
  EXPECT_EQ(bus_->release("Screenshot"), 1u);
  EXPECT_EQ(pending.get().error().text(), declined(1));
  EXPECT_EQ(test::read_file(victim), "keep me");
}

TEST_F(Screenshot, ShotsTakenTogetherEachGetTheirAnswer) {
  Json delayed = uri_answer(file_uri("a.png"));
  delayed["delay_ms"] = 200;
  start(Json::array({delayed, uri_answer(file_uri("b.png"))}));
  shot("a.png", "first");
  shot("b.png", "second");
  auto first = std::async(std::launch::async, [] { return portal_screenshot(false, kAnswered); });
  bus_->wait_calls(1);  // the first is waiting for its late answer
  auto second = portal_screenshot(false, kAnswered);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, "second");
  auto late = first.get();
  ASSERT_TRUE(late) << late.error().text();
  EXPECT_EQ(*late, "first");
}

TEST_F(Screenshot, FailuresOfTheCallAndTheBusAreNamed) {
  start(Json::array({{{"error", {"org.freedesktop.portal.Error.NotAllowed", "screenshots are off"}}}}));
  EXPECT_EQ(portal_screenshot(false, kAnswered).error().text(),
            "portal_screenshot: Screenshot call: org.freedesktop.portal.Error.NotAllowed: screenshots are off");

  test::ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_.path() / "no-bus").string());
  auto unreachable = portal_screenshot(false, kAnswered);
  EXPECT_EQ(unreachable.error().text().rfind("portal_screenshot: session bus: ", 0), 0u) << unreachable.error().text();
}

// A shot nobody answers is given up at its bound, and its request closed so
// that no dialog outlives the wait. A portal whose back end is stuck answers
// neither the shot nor the Close: the Close holds nobody.
TEST_F(Screenshot, AnUnansweredShotIsClosedAtItsBound) {
  std::string why;
  bus_ = PortalBus::start({{"answers", {{"Screenshot", {{{"respond", false}}}}}}, {"close_unanswered", true}}, &why);
  ASSERT_TRUE(bus_) << why;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(portal_screenshot(false, 1).error().text(),
            "portal_screenshot: no response within 1s (permission dialog not answered?)");
  // The bound and the Close's sending, far below the 10 s a call may wait for its reply.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(6));
  const Json calls = bus_->wait_calls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]["interface"], "org.freedesktop.portal.Request");
  EXPECT_EQ(calls[1]["method"], "Close");
  EXPECT_EQ(calls[1]["request_path"], calls[0]["request_path"]);
  EXPECT_EQ(calls[1]["sender"], calls[0]["sender"]);
}

// A stop while the dialog of a shot is up ends the wait at once instead of
// at its bound, and closes the shot as giving up does; a stop before the
// call asks for nothing.
TEST_F(Screenshot, AStopEndsTheWaitAndClosesTheShot) {
  std::string why;
  bus_ = PortalBus::start({{"answers", {{"Screenshot", {{{"respond", false}}}}}}, {"close_unanswered", true}}, &why);
  ASSERT_TRUE(bus_) << why;
  std::stop_source stop;
  auto pending = std::async(std::launch::async, [&] { return portal_screenshot(true, 120, stop.get_token()); });
  bus_->wait_calls(1);  // the dialog is up
  const auto stopped_at = std::chrono::steady_clock::now();
  stop.request_stop();
  auto shot = pending.get();
  ASSERT_FALSE(shot);
  EXPECT_TRUE(shot.error().is(ErrorKind::stopped)) << shot.error().text();
  // At once, however long the portal takes to answer the Close (never, here).
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(5));
  const Json calls = bus_->wait_calls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]["method"], "Close");
  EXPECT_EQ(calls[1]["request_path"], calls[0]["request_path"]);

  auto refused = portal_screenshot(true, 120, stop.get_token());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::stopped));
  EXPECT_EQ(bus_->calls().size(), 2u);
}

}  // namespace
}  // namespace ostrel
