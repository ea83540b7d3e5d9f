#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <xcb/xcb.h>

#include "platform/x11/connection.h"

extern char** environ;

namespace ostrel::test {

xcb_connection_t* connect_display(const std::string& display, int* screen) {
  const auto connecting = lock_x11_connects();
  return xcb_connect(display.c_str(), screen);
}

namespace {

bool server_answers(const std::string& display) {
  xcb_connection_t* c = connect_display(display);
  bool ok = xcb_connection_has_error(c) == 0;
  xcb_disconnect(c);
  return ok;
}

}  // namespace

std::unique_ptr<XvfbServer> XvfbServer::start(int width, int height, int depth,
                                              const std::vector<std::string>& extra_args, std::string* why,
                                              ServerReset reset) {
  auto fail = [&](const std::string& reason) -> std::unique_ptr<XvfbServer> {
    if (why) *why = reason;
    return nullptr;
  };
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe failed");

  // The server writes its display number to the descriptor named by -displayfd
  // once it is ready, which also picks a free number without races.
  const std::string size = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
  std::vector<std::string> args = {"-displayfd", "3", "-screen", "0", size, "-nolisten", "tcp"};
  if (reset == ServerReset::Never) args.push_back("-noreset");
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  const pid_t pid = spawn_xvfb(args, fds[1]);
  ::close(fds[1]);
  if (pid == 0) {
    ::close(fds[0]);
    return fail("cannot start Xvfb (is the xvfb package installed?)");
  }

  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[32];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
    if (number.find('\n') != std::string::npos) break;
  }
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
  std::unique_ptr<XvfbServer> server(new XvfbServer(pid, ":" + number));
  if (number.empty()) {
    server->stop();
    return fail("Xvfb did not report a display number");
  }
  while (std::chrono::steady_clock::now() < deadline) {
    if (server_answers(server->display_)) return server;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  server->stop();
  return fail("Xvfb did not answer");
}

pid_t spawn_xvfb(const std::vector<std::string>& args, int display_fd) {
  std::vector<std::string> all = {"Xvfb"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (display_fd >= 0) posix_spawn_file_actions_adddup2(&actions, display_fd, 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : 0;
}

void stop_child(pid_t* pid) {
  if (*pid <= 0) return;
  ::kill(*pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 250; ++i) {
    if (::waitpid(*pid, &status, WNOHANG) == *pid) {
      *pid = 0;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(*pid, SIGKILL);
  ::waitpid(*pid, &status, 0);
  *pid = 0;
}

void XvfbServer::stop() { stop_child(&pid_); }

XvfbServer::~XvfbServer() { stop(); }

int run_with_display(const std::string& display, const std::string& command) {
  std::string line = "DISPLAY='" + display + "' " + command;
  int status = std::system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace ostrel::test
