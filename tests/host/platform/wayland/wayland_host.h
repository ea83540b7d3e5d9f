#pragma once
// What the Wayland tests of the host share: a Wayland session without an X
// display, a private home and bus with the fake portal, and a portal that
// grants a 1920 x 1080 stream on node 57.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/native_client.h"
#include "support/portal_bus.h"
#include "support/scoped_backend.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace ostrel::test {

inline constexpr const char* kGrantedStart = "{'streams': <[(uint32 57, {'size': <(1920, 1080)>})]>}";

// The portal calls that set up a session, in order.
inline const std::vector<std::string> kCreation = {"CreateSession (a{sv})", "SelectDevices (oa{sv})",
                                                   "SelectSources (oa{sv})", "Start (osa{sv})"};

// The answers of a portal that hands out sessions, with `more` added.
inline Json granting_answers(const Json& more = Json::object()) {
  Json answers = {{"CreateSession", {{{"results", "{'session_handle': <'{session}'>}"}}}},
                  {"Start", {{{"results", kGrantedStart}}}}};
  for (const auto& [method, list] : more.items()) answers[method] = list;
  return answers;
}

class WaylandHost : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("XDG_SESSION_TYPE", "wayland");
    env_.unset("WAYLAND_DISPLAY");
    env_.unset("DISPLAY");
  }
  void start_bus(const Json& script) {
    std::string why;
    bus_ = PortalBus::start(script, &why);
    ASSERT_TRUE(bus_) << why;
  }
  // A host process of its own, answering over native messaging.
  void start_host() {
    host_ = std::make_unique<NativeHostClient>();
    ASSERT_TRUE(host_->started());
  }
  // The result of a host method, or "error: {message}".
  std::string call(const std::string& method, const Json& params) {
    auto reply = host_->call(method, params);
    if (!reply) return "no reply";
    if (reply->contains("error")) return "error: " + (*reply)["error"]["message"].get<std::string>();
    return to_compact_json((*reply)["result"]);
  }
  // The recorded calls from `first` on as "Method signature", followed for a
  // RemoteDesktop notification by its arguments after the session handle and
  // the options, which must be the caller's session and an empty map.
  std::vector<std::string> calls_from(size_t first) {
    Json calls = bus_->calls();
    std::vector<std::string> out;
    for (size_t i = first; i < calls.size(); ++i) {
      const Json& c = calls[i];
      const std::string method = c["method"];
      std::string line = method + " " + c["signature"].get<std::string>();
      if (method.starts_with("Notify")) {
        std::string sender = c["sender"].get<std::string>().substr(1);
        for (char& ch : sender) ch = ch == '.' ? '_' : ch;
        EXPECT_EQ(c["args"][0], "objectpath '/org/freedesktop/portal/desktop/session/" + sender + "/osrrds" +
                                    std::to_string(session_pid()) + "'");
        EXPECT_EQ(c["args"][1], "@a{sv} {}");
        for (size_t a = 2; a < c["args"].size(); ++a) line += " " + c["args"][a].get<std::string>();
      }
      out.push_back(line);
    }
    return out;
  }
  // The process whose pid names the session objects.
  pid_t session_pid() const { return host_ ? host_->pid() : ::getpid(); }

  ScopedEnv env_;
  // What the start-up choice makes of a Wayland session, for calls in this process.
  ScopedBackend backend_{make_portal_backend()};
  TempHome home_;
  std::unique_ptr<PortalBus> bus_;
  std::unique_ptr<NativeHostClient> host_;
};

}  // namespace ostrel::test
