/*
 * Extends the link fixture with the real request dispatcher and a macro folder, for tests that run
 * actual macros over the link. The constructor clears the display variables and sets an X11
 * session type before swapping in dispatch_ext_request. The destructor stops any run still going,
 * waits for it to end and clears the macro folder override.
 */
#include "ext_requests_fixture.h"

#include <fstream>

#include "config/macro_folder.h"
#include "links/extension/ext_requests.h"

namespace ostrel::test {

ExtRequestsTest::ExtRequestsTest() {
  env_.unset("DISPLAY");
  env_.unset("WAYLAND_DISPLAY");
  env_.set("XDG_SESSION_TYPE", "x11");
  hooks.dispatch = dispatch_ext_request;
  macros_ = macro_dir();
}

ExtRequestsTest::~ExtRequestsTest() {
  if (state->engine_running.load()) request_stop(*state, "the test is over");
  wait_run_ended();
  set_macro_dir_override("");
}

void ExtRequestsTest::put_macro(const std::string& name, const std::string& text) {
  // Parent folders are created first, so names with subfolders work.
  std::filesystem::create_directories((macros_ / name).parent_path());
  std::ofstream(macros_ / name, std::ios::binary) << text;
}

std::string ExtRequestsTest::read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::vector<Json> ExtRequestsTest::handled(WsTestClient& client) {
  // A ping works as a barrier: the link answers it after the earlier messages, so everything
  // before the pong is returned.
  client.send_json({{"type", "ping"}});
  std::vector<Json> before;
  for (;;) {
    auto message = client.next_json();
    EXPECT_TRUE(message) << "no pong";
    if (!message || (*message)["type"] == "pong") return before;
    before.push_back(std::move(*message));
  }
}

std::vector<std::string> ExtRequestsTest::log_texts_until(WsTestClient& client, const std::string& type, Json* last) {
  std::vector<std::string> texts;
  for (;;) {
    auto message = client.next_json(30s);
    EXPECT_TRUE(message) << "no " << type;
    if (!message) return texts;
    if ((*message)["type"] == type) {
      *last = std::move(*message);
      return texts;
    }
    // Only "log" texts are collected; other messages before the awaited type are dropped.
    if ((*message)["type"] == "log") texts.push_back((*message)["text"]);
  }
}

void ExtRequestsTest::wait_run_ended() {
  EXPECT_TRUE(wait_until([&] { return !state->engine_running.load(); })) << "the run did not end";
}

}  // namespace ostrel::test
