/*
 * Starts a private dbus-daemon from a config written into the object's temporary folder and reads
 * its address from a pipe. It then points DBUS_SESSION_BUS_ADDRESS at that bus and starts the
 * Python fake portal with the script file, waiting for its "ready" line. Both waits share one
 * deadline. A GDBus client connection on the bus then carries control calls to the fake portal's
 * test interface, and their replies are turned into Json. The destructor closes the client before
 * stopping the portal and then the daemon.
 */
#include "support/portal_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "support/test_files.h"
#include "support/timing.h"
#include "support/xvfb.h"

extern char** environ;

namespace ostrel::test {
namespace {

using Clock = std::chrono::steady_clock;

// start() takes one deadline from kStartLimit and both read_line calls use it, so it bounds both
// programs together; both limits grow with kSanitizerSlowdown.
constexpr auto kStartLimit = std::chrono::seconds(20 * kSanitizerSlowdown);
constexpr auto kWaitLimit = std::chrono::seconds(10 * kSanitizerSlowdown);

// @DIR@ becomes the object's temporary folder, so the bus listens on a socket there; the default
// policy lets any connection own any name and send anywhere.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@DIR@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Starts `args` with descriptor 3 (or stdout when `on_stdout`) writing into a
// new pipe; answers the pid and the read end, or pid 0.
std::pair<pid_t, int> spawn_with_pipe(std::vector<std::string> args, bool on_stdout) {
  // With O_CLOEXEC on both ends, only the descriptor that the dup2 file action makes survives exec
  // in the child.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {0, -1};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dbus-daemon writes its address to descriptor 3 (--print-address=3), while the portal prints
  // its ready line on stdout.
  posix_spawn_file_actions_adddup2(&actions, fds[1], on_stdout ? 1 : 3);
  if (!on_stdout) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // dbus-daemon warns when it cannot raise its descriptor limit.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] must be a full path.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return {0, -1};
  }
  return {pid, fds[0]};
}

// The first line the descriptor delivers before the deadline; empty when none.
std::string read_line(int fd, Clock::time_point deadline) {
  std::string line;
  while (Clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    // A remaining time under 1 ms rounds to 0; the max makes poll wait at least 1 ms instead of
    // returning at once. A timeout or error only loops back to the deadline check.
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1))) <= 0) continue;
    char c;
    // End of file or a read error before a newline gives up, and the partial line is dropped.
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return {};
}

struct NameWatch {
  bool gone = false;
};

void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* body,
                      gpointer data) {
  const gchar* new_owner = nullptr;
  // The NameOwnerChanged body is (name, old owner, new owner); an empty new owner means the name
  // has left the bus.
  g_variant_get(body, "(&s&s&s)", nullptr, nullptr, &new_owner);
  if (new_owner[0] == '\0') static_cast<NameWatch*>(data)->gone = true;
}

}  // namespace

std::unique_ptr<PortalBus> PortalBus::start(const Json& script, std::string* why) {
  auto fail = [&](const std::string& reason) -> std::unique_ptr<PortalBus> {
    if (why) *why = reason;
    return nullptr;
  };
  std::unique_ptr<PortalBus> bus(new PortalBus());
  const auto deadline = Clock::now() + kStartLimit;

  std::string config = kBusConfig;
  // 5 is the length of "@DIR@".
  config.replace(config.find("@DIR@"), 5, bus->dir_.path().string());
  write_file(bus->dir_.path() / "bus.conf", config);
  write_file(bus->dir_.path() / "script.json", to_compact_json(script));

  auto [daemon, daemon_out] = spawn_with_pipe({"/usr/bin/dbus-daemon", "--config-file=" + (bus->dir_.path() / "bus.conf").string(),
                                               "--nofork", "--nopidfile", "--print-address=3"},
                                              false);
  if (daemon == 0) return fail("cannot start dbus-daemon (is the dbus-daemon package installed?)");
  bus->daemon_pid_ = daemon;
  bus->address_ = read_line(daemon_out, deadline);
  ::close(daemon_out);
  if (bus->address_.empty()) return fail("dbus-daemon did not print its address");
  // Set before the portal is spawned, so the portal inherits the private address through environ.
  bus->env_.set("DBUS_SESSION_BUS_ADDRESS", bus->address_);

  auto [portal, portal_out] =
      spawn_with_pipe({"/usr/bin/python3", std::string(OSTREL_SOURCE_DIR) + "/tests/support/fake_portal_service.py",
                       (bus->dir_.path() / "script.json").string()},
                      true);
  if (portal == 0) return fail("cannot start the fake portal (python3 with python3-gi)");
  bus->portal_pid_ = portal;
  std::string ready = read_line(portal_out, deadline);
  ::close(portal_out);
  // The portal announces itself as "ready <unique name>"; substr(6) keeps the name.
  if (!ready.starts_with("ready ")) return fail("the fake portal did not start: " + ready);
  bus->portal_name_ = ready.substr(6);

  GError* error = nullptr;
  // These flags make the connection authenticate as a client and register with the bus, so it gets
  // a unique name and can call other peers.
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  bus->client_ = g_dbus_connection_new_for_address_sync(bus->address_.c_str(), flags, nullptr, nullptr, &error);
  if (bus->client_ == nullptr) {
    std::string text = error->message;
    g_error_free(error);
    return fail("cannot connect to the private bus: " + text);
  }
  return bus;
}

PortalBus::~PortalBus() {
  if (client_ != nullptr) {
    g_dbus_connection_close_sync(client_, nullptr, nullptr);
    g_object_unref(client_);
  }
  // A frozen portal takes SIGTERM only once it runs again.
  if (portal_pid_ > 0) ::kill(portal_pid_, SIGCONT);
  stop_child(&portal_pid_);
  stop_child(&daemon_pid_);
}

// Returns once the portal has stopped: a loaded machine may run it a while
// after the signal, long enough to answer a call.
void PortalBus::freeze_portal() {
  ASSERT_EQ(::kill(portal_pid_, SIGSTOP), 0);
  int status = 0;
  // WUNTRACED makes waitpid report the stop itself, so the call returns only once the process has
  // stopped.
  ASSERT_EQ(::waitpid(portal_pid_, &status, WUNTRACED), portal_pid_);
}

void PortalBus::end_portal() { stop_child(&portal_pid_); }

Json PortalBus::control(const char* method, GVariant* body) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(client_, "org.freedesktop.portal.Desktop", "/org/ostrel/test/FakePortal",
                                                "org.ostrel.test.FakePortal", method, body, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    ADD_FAILURE() << "fake portal " << method << ": " << error->message;
    g_error_free(error);
    return nullptr;
  }
  Json out;
  // A string reply is parsed as JSON, and a uint32 reply becomes a number. Any other reply type
  // leaves `out` as null Json.
  if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(s)"))) {
    const gchar* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    out = Json::parse(text);
  } else if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(u)"))) {
    guint32 n = 0;
    g_variant_get(reply, "(u)", &n);
    out = n;
  }
  g_variant_unref(reply);
  return out;
}

Json PortalBus::calls() { return control("Calls", nullptr); }

Json PortalBus::wait_calls(size_t count) {
  // The portal gets the limit in milliseconds; with a slowdown of 1 that is 10000.
  const auto ms = static_cast<guint32>(std::chrono::duration_cast<std::chrono::milliseconds>(kWaitLimit).count());
  return control("WaitCalls", g_variant_new("(uu)", static_cast<guint32>(count), ms));
}

uint32_t PortalBus::release(const std::string& method) {
  Json n = control("Release", g_variant_new("(s)", method.c_str()));
  // A failed call yields null Json, and this answers 0 for it.
  return n.is_number() ? n.get<uint32_t>() : 0;
}

void PortalBus::set_script(const Json& script) {
  control("SetScript", g_variant_new("(s)", to_compact_json(script).c_str()));
}

bool PortalBus::wait_name_gone(const std::string& name) {
  // The private context, pushed as thread default, receives the subscription's callbacks, so they
  // run only while this function iterates it.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  NameWatch watch;
  // Filtering on arg0 limits the callback to changes of this one name.
  guint id = g_dbus_connection_signal_subscribe(client_, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                                "NameOwnerChanged", "/org/freedesktop/DBus", name.c_str(),
                                                G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, &watch, nullptr);
  // Asked after subscribing, so a departure in between is seen either way.
  GVariant* has = g_dbus_connection_call_sync(client_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner",
                                              g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  // If NameHasOwner fails, only the signal or the timeout can end the wait.
  if (has != nullptr) {
    gboolean owned = TRUE;
    g_variant_get(has, "(b)", &owned);
    if (!owned) watch.gone = true;
    g_variant_unref(has);
  }
  GSource* limit = g_timeout_source_new(static_cast<guint>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kWaitLimit).count()));
  bool expired = false;
  g_source_set_callback(
      limit, [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  g_source_attach(limit, context);
  while (!watch.gone && !expired) g_main_context_iteration(context, TRUE);
  g_source_destroy(limit);
  g_source_unref(limit);
  g_dbus_connection_signal_unsubscribe(client_, id);
  // Dispatches whatever is still pending on the context before it is popped and released.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return watch.gone;
}

}  // namespace ostrel::test
