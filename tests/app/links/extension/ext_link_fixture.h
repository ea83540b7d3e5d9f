#pragma once
// The extension endpoint running on a free loopback port in a private home,
// with a request dispatcher that stands in for the request handlers:
//  - "test_hold" keeps the connection's thread inside the handler until
//    release(), so a test can change the shared state between two passes;
//  - "run_script" admits a run as the runtime does (serial, run-active flag)
//    and owes its "run_done";
//  - "macro_call" owes the "macro_call_done" of the given id;
//  - "browser_call_done" stores the answer of the pending browser call;
//  - every other type gets the link's own unknown-type reply.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "links/extension/ext_server.h"
#include "shared/shared_state.h"
#include "support/temp_home.h"
#include "support/ws_test_client.h"

namespace ostrel::test {

class ExtLinkTest : public ::testing::Test {
 protected:
  ExtLinkTest();
  ~ExtLinkTest() override;

  // Starts the endpoint on the extension port of the settings.
  void start_server();
  uint16_t link_port() const;
  void set_bridge_port(uint16_t port);

  // A client that has completed the handshake (with the given Origin).
  std::unique_ptr<WsTestClient> connect(const std::optional<std::string>& origin = "moz-extension://test");
  // A connected client that said hello and read "hello_ok" and the first "status".
  std::unique_ptr<WsTestClient> admitted(Json hello = Json{{"type", "hello"}, {"browser", "Firefox"}, {"version", "1"},
                                                           {"runner", true}});

  // Waits until the connection thread is inside "test_hold", and lets it go.
  void wait_held();
  void release();

  // Waits (up to 10 s) until `condition` holds.
  static bool wait_until(const std::function<bool()>& condition);
  bool log_contains(const std::string& text);
  bool wait_for_log(const std::string& text) {
    return wait_until([&] { return log_contains(text); });
  }
  // Waits until `count` connection threads have ended.
  bool wait_connections_ended(int count);

  // The time the link sees: the real clock plus a shift the test adds to;
  // while `tick_per_read` is set, every reading moves it on by that much.
  void shift_clock(std::chrono::milliseconds by) { clock_shift_ms_ += by.count(); }
  std::atomic<int64_t> tick_per_read_ms{0};

  // The link's clock: the shifted time above, with real pauses (the sockets'
  // own deadlines keep real time).
  class LinkClock final : public WaitClock {
   public:
    explicit LinkClock(ExtLinkTest& test) : test_(test) {}
    time_point now() override;
    void sleep_for(duration d) override { std::this_thread::sleep_for(d); }

   private:
    ExtLinkTest& test_;
  };

  TempHome home;
  std::shared_ptr<SharedState> state;
  LinkClock clock{*this};
  ExtLinkHooks hooks;
  // Serial of the last run the stand-in "run_script" admitted.
  std::atomic<uint64_t> last_run_serial{0};

 private:
  Status dispatch(ExtConnection& connection, const Json& message, const std::string& type);

  std::atomic<int64_t> clock_shift_ms_{0};
  std::atomic<bool> serving_{true};
  std::thread server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
  int ended_ = 0;
  int connected_ = 0;
};

}  // namespace ostrel::test
