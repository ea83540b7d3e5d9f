#include "process/port_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace ostrel {
namespace {

constexpr int kProbeTimeoutMs = 300;

}  // namespace

std::optional<uint16_t> port_number(const Json* v) {
  if (v == nullptr || !(v->is_number_unsigned() || v->is_number_integer())) return std::nullopt;
  // Unsigned values are capped at 65536 before the cast, so a huge value such as 2^64-1 cannot
  // wrap into range and is rejected below.
  int64_t n = v->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(v->get<uint64_t>(), 65536))
                                      : v->get<int64_t>();
  if (n < 1 || n > 65535) return std::nullopt;
  return static_cast<uint16_t>(n);
}

HostReply probe_port_method(const Json& params) {
  auto port = port_number(json_member(params, "port"));
  if (!port) return Error::probe_port("port missing");
  bool open = false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(*port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      open = true;
    } else if (errno == EINPROGRESS) {
      using Clock = std::chrono::steady_clock;
      const auto deadline = Clock::now() + std::chrono::milliseconds(kProbeTimeoutMs);
      for (;;) {
        // The wait is measured against one deadline, so a poll cut short by a signal retries only
        // with the time that is left.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r > 0) {
          int so_error = 0;
          socklen_t len = sizeof so_error;
          // Writability only means the connect finished; SO_ERROR tells whether it succeeded or
          // was refused.
          open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error == 0;
        }
        break;
      }
    }
    ::close(fd);
  }
  return Json{{"open", open}, {"port", *port}};
}

}  // namespace ostrel
