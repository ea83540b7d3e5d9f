#include "support/tcp_only_xvfb.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <xcb/xcb.h>

#include "support/xvfb.h"

namespace ostrel::test {
namespace {

// Binds the abstract socket name of local display `number`, which clients
// try first and servers take first: nobody else's server can listen there
// while the socket is held, and a client's connect there is refused, so it
// goes on to the socket file and then to TCP. -1 when someone holds it.
int reserve_local_name(int number) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, path.data(), path.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool answers_over_tcp(int number) {
  const std::string name = "127.0.0.1:" + std::to_string(number);
  xcb_connection_t* c = connect_display(name);
  const bool ok = xcb_connection_has_error(c) == 0;
  xcb_disconnect(c);
  return ok;
}

}  // namespace

std::unique_ptr<TcpOnlyXvfb> TcpOnlyXvfb::start(int width, int height, const std::vector<std::string>& extra_args,
                                                std::string* why) {
  // Numbers well above those the servers of -displayfd take (they count up
  // from 0), each tried in turn until a server starts on one.
  for (int number = 500; number < 700; ++number) {
    const int reservation = reserve_local_name(number);
    if (reservation < 0) continue;
    const std::string n = std::to_string(number);
    if (std::filesystem::exists("/tmp/.X11-unix/X" + n) || std::filesystem::exists("/tmp/.X" + n + "-lock")) {
      ::close(reservation);
      continue;
    }
    const std::string size = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> args = {":" + n,     "-screen", "0",         size,    "-listen", "tcp",
                                     "-nolisten", "unix",    "-nolisten", "local", "-noreset"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    pid_t pid = spawn_xvfb(args);
    if (pid == 0) {
      ::close(reservation);
      if (why) *why = "cannot start Xvfb (is the xvfb package installed?)";
      return nullptr;
    }
    // Up when it answers; gone at once when another program holds the port.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        exited = true;
        break;
      }
      if (answers_over_tcp(number)) return std::unique_ptr<TcpOnlyXvfb>(new TcpOnlyXvfb(pid, number, reservation));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(reservation);
    if (!exited) {
      stop_child(&pid);
      if (why) *why = "Xvfb did not answer over TCP";
      return nullptr;
    }
  }
  if (why) *why = "no display number was free for a TCP-only Xvfb";
  return nullptr;
}

TcpOnlyXvfb::~TcpOnlyXvfb() {
  stop_child(&pid_);
  ::close(reservation_);
}

}  // namespace ostrel::test
