// The native host's end while a method is in progress: the input's hang-up
// (the browser dropped the port) and SIGTERM stop the method and end the
// host promptly, even when the method waits on an X server that stopped
// answering.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/native_client.h"
#include "support/private_display.h"
#include "support/process_state.h"
#include "support/temp_home.h"
#include "support/thread_names.h"
#include "support/wait.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The goals are about half a second and a second; this only keeps a host
// that does not end from holding up the suite.
constexpr int kEndBoundMs = 10000;

// Whether the process holds a socket: the host has none before it first
// connects to the X server.
bool holds_a_socket(pid_t pid) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (fs::read_symlink(fd.path(), ec).string().starts_with("socket:")) return true;
  }
  return false;
}


// The browser drops the port: the command line that run_process waits for
// ends with the host, long before its own end. Quick calls before it start
// no thread to watch for the end.
TEST(NativeHostMethodEnd, TheInputsHangUpEndsTheMethodInProgress) {
  test::TempDir dir;
  const fs::path pid_file = dir.path() / "pid";
  test::NativeHostClient host;
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(host.call("get_version")) << host.stderr_text();
  EXPECT_EQ(test::threads_named("host-stop", host.pid()), 0u);

  const Json params{{"fileName", "sh"},
                    {"arguments", "-c 'echo $$ > \"" + pid_file.string() + "\"; exec sleep 300'"},
                    {"waitForExit", true}};
  ASSERT_TRUE(host.send_body(to_compact_json(Json{{"id", 2}, {"method", "run_process"}, {"params", params}})));
  ASSERT_TRUE(test::wait_until([&] { return test::pid_written_to(pid_file) > 0; }, 30s));
  const pid_t child = test::pid_written_to(pid_file);

  host.close_input();
  EXPECT_EQ(host.wait_exit(kEndBoundMs), 0) << host.stderr_text();
  EXPECT_FALSE(host.read_body(100)) << "a stopped method is not answered";
  EXPECT_TRUE(test::wait_until([&] { return test::process_ended(child); }, 30s));
}

// A client that closes its side after its last request and reads on (a
// shell pipeline) still gets the answer of a method that returned, but
// nothing after the end runs.
TEST(NativeHostMethodEnd, AMethodThatReturnsAfterTheHangUpIsAnswered) {
  test::PrivateDisplay display(320, 240);
  ASSERT_TRUE(display.ok());
  test::NativeHostClient host;
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(host.send_body(R"({"id":1,"method":"get_mouse_position","params":{}})"));
  ASSERT_TRUE(host.send_body(R"({"id":2,"method":"get_version","params":{}})"));
  host.close_input();
  const auto first = host.read_body(kEndBoundMs);
  ASSERT_TRUE(first) << host.stderr_text();
  const Json reply = Json::parse(*first);
  EXPECT_EQ(reply["id"], 1);
  EXPECT_TRUE(reply.contains("result")) << *first;
  EXPECT_FALSE(host.read_body(100)) << "nothing runs after the end";
  EXPECT_EQ(host.wait_exit(kEndBoundMs), 0) << host.stderr_text();
}

// SIGTERM ends the host whatever request waits on a server that stopped
// answering: the query on the calling thread, and the capture on its worker.
TEST(NativeHostMethodEnd, SigtermEndsTheHostWhileTheXServerHangs) {
  for (const char* method : {"get_mouse_position", "get_display_list", "capture_desktop"}) {
    SCOPED_TRACE(method);
    test::PrivateDisplay display(320, 240);
    ASSERT_TRUE(display.ok());
    test::StoppedProcess halted(display.server().pid());
    test::NativeHostClient host;
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(host.send_body(to_compact_json(Json{{"id", 1}, {"method", method}, {"params", Json::object()}})));
    // Connected, and so waiting for the server's answer.
    ASSERT_TRUE(test::wait_until([&] { return holds_a_socket(host.pid()); }, 30s)) << host.stderr_text();

    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    EXPECT_EQ(host.wait_exit(kEndBoundMs), 0) << host.stderr_text();
  }
}

}  // namespace
}  // namespace ostrel
