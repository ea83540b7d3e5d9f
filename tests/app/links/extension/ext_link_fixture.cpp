#include "ext_link_fixture.h"

#include "config/settings.h"
#include "shared/browser_calls.h"
#include "shared/run_results.h"

namespace ostrel::test {

using namespace std::chrono_literals;

ExtLinkTest::ExtLinkTest() : state(std::make_shared<SharedState>(default_settings())) {
  // The bridge port is set one below a port found free, and link_port derives the listening port
  // from it through extension_link_port.
  set_bridge_port(static_cast<uint16_t>(free_loopback_port() - 1));
  // The lambdas capture this, so the hooks are only valid while the fixture lives; the destructor
  // waits for the threads that use them.
  hooks.dispatch = [this](ExtConnection& c, const Json& m, const std::string& t) { return dispatch(c, m, t); };
  hooks.clock = &clock;
  hooks.keep_serving = [this] { return serving_.load(); };
  // Each connection thread's end bumps ended_ under the mutex and wakes wait_connections_ended.
  hooks.on_connection_end = [this] {
    std::lock_guard lock(mutex_);
    ++ended_;
    changed_.notify_all();
  };
}

WaitClock::time_point ExtLinkTest::LinkClock::now() {
  const int64_t tick = test_.tick_per_read_ms.load();
  // With no tick the shift is only read; with a tick each reading adds it first, e.g. tick 100
  // from shift 0 gives real+100 ms, then real+200 ms on the next reading.
  const int64_t shift = tick > 0 ? (test_.clock_shift_ms_ += tick) : test_.clock_shift_ms_.load();
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(shift);
}

ExtLinkTest::~ExtLinkTest() {
  // Releasing first lets a thread parked in "test_hold" return, or the waits below would never see
  // its connection end.
  release();
  serving_ = false;
  // joinable is false when the test never called start_server.
  if (server_.joinable()) server_.join();
  // Connection threads hold the shared state and read the private home:
  // they end before the home goes.
  EXPECT_TRUE(wait_connections_ended(connected_));
}

void ExtLinkTest::start_server() {
  server_ = std::thread([this] { run_ext_server(state, hooks); });
  // Being an ASSERT, a failure here returns from start_server early and the test stops at the next
  // fatal check.
  ASSERT_TRUE(wait_for_log("extension endpoint listening on ws://127.0.0.1:" + std::to_string(link_port()) + "/"));
}

uint16_t ExtLinkTest::link_port() const { return extension_link_port(state->settings.copy().mcpBridgePort); }

void ExtLinkTest::set_bridge_port(uint16_t port) { state->settings.lock()->mcpBridgePort = port; }

std::unique_ptr<WsTestClient> ExtLinkTest::connect(const std::optional<std::string>& origin) {
  const int fd = connect_loopback(link_port());
  EXPECT_GE(fd, 0);
  if (fd >= 0) {
    std::lock_guard lock(mutex_);
    // Only sockets that opened are counted, and the destructor waits for that many connection
    // ends.
    ++connected_;
  }
  auto client = std::make_unique<WsTestClient>(fd);
  Status shaken = client->handshake(origin);
  EXPECT_TRUE(shaken.ok()) << shaken.error().text();
  return client;
}

std::unique_ptr<WsTestClient> ExtLinkTest::admitted(Json hello) {
  auto client = connect();
  client->send_json(hello);
  // Replies are read strictly in order: "hello_ok" first, then "status".
  auto ok = client->next_json();
  EXPECT_TRUE(ok && (*ok)["type"] == "hello_ok") << (ok ? ok->dump() : "nothing");
  auto status = client->next_json();
  EXPECT_TRUE(status && (*status)["type"] == "status");
  return client;
}

void ExtLinkTest::wait_held() {
  std::unique_lock lock(mutex_);
  EXPECT_TRUE(changed_.wait_for(lock, 10s, [&] { return held_; }));
  // Clearing held_ makes the next wait_held wait for a fresh hold.
  held_ = false;
}

void ExtLinkTest::release() {
  std::lock_guard lock(mutex_);
  // "test_hold" clears released_ when it starts, so a release sent before the thread reaches the
  // hold is lost; call it after wait_held.
  released_ = true;
  changed_.notify_all();
}

bool ExtLinkTest::wait_until(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls every 5 ms on the real steady clock, so shift_clock neither shortens nor lengthens the
  // 10 s limit.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool ExtLinkTest::log_contains(const std::string& text) {
  auto entries = state->log_entries.lock();
  for (const LogEntry& entry : *entries) {
    if (entry.text.find(text) != std::string::npos) return true;
  }
  return false;
}

bool ExtLinkTest::wait_connections_ended(int count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, 20s, [&] { return ended_ >= count; });
}

Status ExtLinkTest::dispatch(ExtConnection& connection, const Json& message, const std::string& type) {
  if (type == "test_hold") {
    std::unique_lock lock(mutex_);
    held_ = true;
    released_ = false;
    changed_.notify_all();
    // wait gives up the mutex, so the test can take it in release while this connection thread
    // stays blocked.
    changed_.wait(lock, [&] { return released_; });
    return {};
  }
  if (type == "run_script") {
    bool expected = false;
    // Only the first request flips engine_running from false to true; while it stays true, a later
    // request gets an error carrying its own id.
    if (!state->engine_running.compare_exchange_strong(expected, true)) {
      return connection.send(Json{{"type", "error"}, {"id", message["id"]}, {"message", "a macro is already running"}});
    }
    const uint64_t serial = next_run_serial(*state);
    state->run.lock()->outcome = RunOutcome::none();
    last_run_serial = serial;
    connection.owe_run_done(message["id"], serial);
    return {};
  }
  if (type == "macro_call") {
    // A message without "id" is owed under the empty string.
    connection.owe_macro_call_done(message.value("id", ""));
    return {};
  }
  if (type == "browser_call_done") {
    store_browser_call_answer(*state, connection.client_id(), message);
    return {};
  }
  return reply_unknown_type(connection, message, type);
}

}  // namespace ostrel::test
