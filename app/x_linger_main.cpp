// ostrel-x-linger: keeps an X connection open past the end of the program
// that started it, until the X server has carried out what that program
// wrote on it. A server drops what it has not read of a client that has
// gone, so the key releases the application sends at its end to a server
// that stopped answering reach it only this way.
//
// Started with the connection on descriptor 3 and the id of the program
// (its parent) as its argument; ends once the server has carried it all
// out, once the connection breaks, or after a minute at most.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnection = 3;
constexpr auto kLongest = std::chrono::minutes(1);
constexpr auto kLook = std::chrono::milliseconds(10);

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// Waits until the program has ended: until then it may still write on the
// connection itself.
bool wait_for_program_end(pid_t program, Clock::time_point deadline) {
  if (::getppid() != program) return true;  // already gone: this process was handed on
  const int end = static_cast<int>(::syscall(SYS_pidfd_open, program, 0));
  if (end < 0) {
    while (::getppid() == program) {
      if (Clock::now() >= deadline) return false;
      ::usleep(std::chrono::microseconds(kLook).count());
    }
    return true;
  }
  pollfd ended{end, POLLIN, 0};
  int r;
  do {
    r = ::poll(&ended, 1, milliseconds_until(deadline));
  } while (r < 0 && errno == EINTR);
  ::close(end);
  return r > 0;
}

// Writes a NoOperation request (in this machine's byte order, which the
// program's connection uses) and waits until the server has read it. The
// server reads more of a client only once it has carried out every request
// it read before, so once it has read the second one, all that came before
// the first is done. False when the connection broke or time ran out.
bool server_read_no_operation(Clock::time_point deadline) {
  struct {
    uint8_t opcode = 127;
    uint8_t unused = 0;
    uint16_t length = 1;  // in four-byte units
  } const no_operation;
  if (::send(kConnection, &no_operation, sizeof no_operation, MSG_NOSIGNAL) !=
      static_cast<ssize_t>(sizeof no_operation)) {
    return false;
  }
  for (;;) {
    int unread = 0;
    if (::ioctl(kConnection, SIOCOUTQ, &unread) != 0) return false;
    if (unread == 0) return true;
    // What the server sends back is left unread; only its end matters.
    pollfd gone{kConnection, POLLRDHUP, 0};
    const int r = ::poll(&gone, 1, std::min(milliseconds_until(deadline), static_cast<int>(kLook.count())));
    if (r > 0) return false;
    if (Clock::now() >= deadline) return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const auto deadline = Clock::now() + kLongest;
  const auto program = static_cast<pid_t>(std::strtol(argv[1], nullptr, 10));
  if (!wait_for_program_end(program, deadline)) return 1;
  for (int i = 0; i < 2; ++i) {
    if (!server_read_no_operation(deadline)) return 1;
  }
  return 0;
}
