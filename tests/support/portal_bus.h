#pragma once
// A private session bus (dbus-daemon) with the fake desktop portal of
// fake_portal_service.py on it, for one test. While the object lives,
// DBUS_SESSION_BUS_ADDRESS names the private bus, so nothing reaches the
// user's own session bus. The script format is described in the service.

#include <sys/types.h>

#include <gio/gio.h>

#include <memory>
#include <string>

#include "common/json.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace ostrel::test {

class PortalBus {
 public:
  // Starts the bus and the portal with `script`; nullptr (and the reason in
  // *why) when either cannot start.
  static std::unique_ptr<PortalBus> start(const Json& script = Json::object(), std::string* why = nullptr);
  ~PortalBus();
  PortalBus(const PortalBus&) = delete;
  PortalBus& operator=(const PortalBus&) = delete;

  const std::string& address() const { return address_; }
  // The unique name of the fake portal.
  const std::string& portal_name() const { return portal_name_; }
  // A connection of the test's own on the bus.
  GDBusConnection* client() const { return client_; }

  // Every portal call recorded so far, as a JSON array of records.
  Json calls();
  // The records once at least `count` calls are there; fails the test after 10 s.
  Json wait_calls(size_t count);
  // Sends the held Responses of `method`; answers their number.
  uint32_t release(const std::string& method);
  // Replaces the script.
  void set_script(const Json& script);
  // Waits until `name` has left the bus; false after 10 s.
  bool wait_name_gone(const std::string& name);
  // Stops the portal's process (SIGSTOP), as a portal front end that hangs:
  // it keeps its name and answers no call, Introspect included, until the
  // object goes.
  void freeze_portal();
  // Ends the portal's process: the bus has no portal from then on, and
  // starts none.
  void end_portal();

 private:
  PortalBus() = default;
  Json control(const char* method, GVariant* body);

  TempDir dir_;
  ScopedEnv env_;
  pid_t daemon_pid_ = 0;
  pid_t portal_pid_ = 0;
  std::string address_;
  std::string portal_name_;
  GDBusConnection* client_ = nullptr;
};

}  // namespace ostrel::test
