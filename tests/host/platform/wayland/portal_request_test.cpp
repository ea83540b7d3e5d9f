// Two-step portal requests against the fake portal on a private bus.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "platform/wayland/portal_request.h"
#include "support/portal_bus.h"

namespace ostrel {
namespace {

using Clock = std::chrono::steady_clock;
using test::PortalBus;

constexpr const char* kToken = "osrrdtesta";

class PortalRequest : public ::testing::Test {
 protected:
  void start(const Json& script) {
    std::string why;
    bus_ = PortalBus::start(script, &why);
    ASSERT_TRUE(bus_) << why;
    auto connection = open_session_bus();
    ASSERT_TRUE(connection) << connection.error().text();
    connection_ = *connection;
  }

  // CreateSession through portal_request, with only a handle_token;
  // `called` is set once the method call has returned.
  Result<PortalResponse> create_session(uint64_t timeout_seconds, std::promise<void>* called = nullptr,
                                        std::stop_token stop = {}) {
    OptionMap options;
    insert_option(options, "handle_token", g_variant_new_string(kToken));
    auto call = [&](const BusProxy& proxy, std::string_view method) -> Status {
      auto reply = proxy.call(method, g_variant_new("(@a{sv})", option_map_value(options)));
      if (called) called->set_value();
      if (!reply) return Error::wrap(ErrorKind::portal_input, std::string(method), reply.error());
      return {};
    };
    return portal_request(connection_, kRemoteDesktopInterface, "CreateSession", call, kToken, timeout_seconds,
                          std::move(stop));
  }

  std::string my_request_path() { return request_path_for(unique_name(connection_.get()), kToken); }

  std::unique_ptr<PortalBus> bus_;
  BusConnection connection_;
};

TEST(PortalRequestPath, JoinsTheEscapedUniqueNameAndTheToken) {
  EXPECT_EQ(request_path_for(":1.42", "osrrd4711c"), "/org/freedesktop/portal/desktop/request/1_42/osrrd4711c");
  EXPECT_EQ(request_path_for("::2.7.1", "t"), "/org/freedesktop/portal/desktop/request/2_7_1/t");
}

TEST_F(PortalRequest, AnswersComeBackWhateverTheirCode) {
  start({{"answers",
          {{"CreateSession",
            {{{"code", 0}, {"results", "{'session_handle': <'/s/1'>, 'count': <uint32 7>}"}},
             {{"code", 1}}}}}}});
  auto accepted = create_session(10);
  ASSERT_TRUE(accepted) << accepted.error().text();
  EXPECT_EQ(accepted->code, 0u);
  auto handle = results_get(accepted->results, "session_handle");
  ASSERT_TRUE(handle);
  EXPECT_EQ(value_to_string(*handle), "/s/1");
  EXPECT_FALSE(results_get(accepted->results, "missing"));
  // The portal derived the same request object from our name and the token.
  EXPECT_EQ(bus_->calls()[0]["request_path"], my_request_path());

  auto cancelled = create_session(10);
  ASSERT_TRUE(cancelled) << cancelled.error().text();
  EXPECT_EQ(cancelled->code, 1u);
  EXPECT_TRUE(cancelled->results.empty());
}

TEST_F(PortalRequest, AnAnswerAfterTheDeadlineIsDroppedAndTheListenerEnds) {
  start({{"answers", {{"CreateSession", {{{"hold", true}}}}}}});
  auto late = create_session(1);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "portal_input: no response to CreateSession within 1s (consent dialog not answered?)");

  // No listener lingers with a reference: once the caller lets go, the
  // connection closes although no Response ever came.
  const std::string name = unique_name(connection_.get());
  connection_.reset();
  EXPECT_TRUE(bus_->wait_name_gone(name));
  EXPECT_EQ(bus_->release("CreateSession"), 1u);
}

// The caller that gives up closes the request, so that no dialog outlives
// the wait, without waiting for the Close's answer, which a portal whose back
// end is stuck never sends; a request that was answered is left alone.
TEST_F(PortalRequest, ARequestGivenUpIsClosed) {
  start({{"answers", {{"CreateSession", {{{"respond", false}}, {{"code", 0}}}}}}, {"close_unanswered", true}});
  const auto before = Clock::now();
  auto unanswered = create_session(1);
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().text(), "portal_input: no response to CreateSession within 1s (consent dialog not answered?)");
  // The bound and the Close's sending, far below the 10 s a call may wait for its reply.
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(6));
  ASSERT_TRUE(create_session(10));
  const Json calls = bus_->wait_calls(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1]["interface"], "org.freedesktop.portal.Request");
  EXPECT_EQ(calls[1]["method"], "Close");
  EXPECT_EQ(calls[1]["request_path"], my_request_path());
  EXPECT_EQ(calls[1]["sender"], unique_name(connection_.get()));
  EXPECT_EQ(calls[2]["method"], "CreateSession");
}

// A stop during a consent dialog ends the wait at once instead of after its
// bound, and closes the request as giving up does; a stop before the call
// makes none.
TEST_F(PortalRequest, AStopEndsTheWaitAndClosesTheRequest) {
  start({{"answers", {{"CreateSession", {{{"respond", false}}}}}}, {"close_unanswered", true}});
  std::stop_source stop;
  std::promise<void> called;
  auto pending = std::async(std::launch::async, [&] { return create_session(120, &called, stop.get_token()); });
  called.get_future().wait();
  const auto stopped_at = Clock::now();
  stop.request_stop();
  auto response = pending.get();
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().is(ErrorKind::stopped));
  // At once, however long the portal takes to answer the Close (never, here).
  EXPECT_LT(Clock::now() - stopped_at, std::chrono::seconds(5));
  const Json calls = bus_->wait_calls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]["interface"], "org.freedesktop.portal.Request");
  EXPECT_EQ(calls[1]["method"], "Close");
  EXPECT_EQ(calls[1]["request_path"], my_request_path());

  auto refused = create_session(120, nullptr, stop.get_token());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::stopped));
  EXPECT_EQ(bus_->calls().size(), 2u);
}

TEST_F(PortalRequest, ABodyOfAnotherShapeIsADecodeError) {
  start({{"answers", {{"CreateSession", {{{"body", "('zero', @a{sv} {})"}}}}}}});
  auto response = create_session(10);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text(), "portal_input: response decode: expected body (ua{sv}), got (sa{sv})");
}

TEST_F(PortalRequest, AResponseFromAnotherClientIsIgnored) {
  start({{"answers", {{"CreateSession", {{{"hold", true}, {"results", "{'session_handle': <'/real'>}"}}}}}}});
  auto pending = std::async(std::launch::async, [&] { return create_session(30); });
  bus_->wait_calls(1);

  // Another client sends a Response on our request object, addressed to us
  // and to everybody, before the portal answers.
  const std::string path = my_request_path();
  const std::string me = unique_name(connection_.get());
  for (const char* destination : {me.c_str(), static_cast<const char*>(nullptr)}) {
    ASSERT_TRUE(g_dbus_connection_emit_signal(bus_->client(), destination, path.c_str(),
                                              "org.freedesktop.portal.Request", "Response",
                                              g_variant_new_parsed("(uint32 0, {'session_handle': <'/forged'>})"),
                                              nullptr));
  }
  // The release goes out after the forgeries on the same connection, so the
  // bus hands them to us first.
  EXPECT_EQ(bus_->release("CreateSession"), 1u);

  auto response = pending.get();
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(value_to_string(*results_get(response->results, "session_handle")), "/real");
}

TEST_F(PortalRequest, AFailedCallReturnsItsErrorWithoutWaiting) {
  struct Case {
    const char* message;
    const char* text;
  } cases[] = {
      {"boom", "portal_input: CreateSession: org.freedesktop.portal.Error.Failed: boom"},
      {"", "portal_input: CreateSession: org.freedesktop.portal.Error.Failed: no details"},
  };
  Json answers = Json::array();
  for (const auto& c : cases) answers.push_back({{"error", {"org.freedesktop.portal.Error.Failed", c.message}}});
  start({{"answers", {{"CreateSession", answers}}}});
  for (const auto& c : cases) {
    const auto before = Clock::now();
    auto response = create_session(120);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().text(), c.text);
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(60));
  }
}

TEST_F(PortalRequest, AClosedConnectionEndsTheWait) {
  start({{"answers", {{"CreateSession", {{{"hold", true}}}}}}});
  std::promise<void> called;
  auto pending = std::async(std::launch::async, [&] { return create_session(120, &called); });
  called.get_future().wait();
  g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
  auto response = pending.get();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text(), "portal_input: response stream closed");
}

TEST_F(PortalRequest, DescriptorsInAReplyAreHandedOver) {
  start(Json::object());
  BusProxy screen_cast(connection_, std::string(kPortalDestination), std::string(kPortalDesktopPath),
                       std::string(kScreenCastInterface));
  auto reply = screen_cast.call_with_fds("OpenPipeWireRemote", g_variant_new_parsed("(objectpath '/s', @a{sv} {})"));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->body.type(), "(h)");
  ASSERT_EQ(reply->fds.size(), 1u);
  char text[32] = {};
  EXPECT_EQ(::read(reply->fds[0].get(), text, sizeof text - 1), 14);
  EXPECT_STREQ(text, "fake-pipewire\n");
}

TEST(PortalOptions, OneValuePerNameTheLastOneWins) {
  OptionMap options;
  insert_option(options, "types", g_variant_new_uint32(1));
  insert_option(options, "handle_token", g_variant_new_string("t"));
  insert_option(options, "types", g_variant_new_uint32(3));
  Variant sent = Variant::take(option_map_value(options));
  EXPECT_EQ(sent.type(), "a{sv}");
  gchar* text = g_variant_print(sent.get(), TRUE);
  EXPECT_STREQ(text, "{'handle_token': <'t'>, 'types': <uint32 3>}");
  g_free(text);
}

TEST(PortalOptions, OnlyADBusStringReadsAsText) {
  struct Case {
    const char* value;
    std::optional<std::string> text;
  } cases[] = {
      {"'token'", "token"},
      {"uint32 3", std::nullopt},
      {"true", std::nullopt},
      {"objectpath '/a/b'", std::nullopt},
      {"<'nested'>", std::nullopt},
      {"['a']", std::nullopt},
  };
  for (const auto& c : cases) {
    Variant value = Variant::take(g_variant_parse(nullptr, c.value, nullptr, nullptr, nullptr));
    ASSERT_TRUE(value) << c.value;
    EXPECT_EQ(value_to_string(value), c.text) << c.value;
  }
}

TEST(PortalProxy, RefusesPathsAndInterfacesThatAreNotDBusSyntax) {
  BusConnection none;
  EXPECT_TRUE(build_portal_proxy(none, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.ScreenCast"));
  auto bad_path = build_portal_proxy(none, "/org/freedesktop/portal/desktop/request/1_2/bad-token",
                                     "org.freedesktop.portal.Request");
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.error().text(),
            "'/org/freedesktop/portal/desktop/request/1_2/bad-token' is not a valid D-Bus object path");
  EXPECT_FALSE(build_portal_proxy(none, "/org/freedesktop/portal/desktop", "ScreenCast"));
}

}  // namespace
}  // namespace ostrel
