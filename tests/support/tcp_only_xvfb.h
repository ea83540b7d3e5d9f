#pragma once
// A private Xvfb that listens only on TCP port 6000 + N, as an X server on
// another machine or in a container is reached, on a display number whose
// local socket names nobody else holds: ":N" then reaches it over TCP, as
// libxcb falls back to it, and never another server's socket.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace ostrel::test {

class TcpOnlyXvfb {
 public:
  // Starts Xvfb with one screen of the given size and waits until it answers
  // over TCP. Answers nullptr (with the reason in *why) when it cannot start.
  static std::unique_ptr<TcpOnlyXvfb> start(int width = 640, int height = 480,
                                            const std::vector<std::string>& extra_args = {},
                                            std::string* why = nullptr);
  ~TcpOnlyXvfb();
  TcpOnlyXvfb(const TcpOnlyXvfb&) = delete;
  TcpOnlyXvfb& operator=(const TcpOnlyXvfb&) = delete;

  // The display name, ":N".
  std::string display() const { return ":" + std::to_string(number_); }
  int number() const { return number_; }
  pid_t pid() const { return pid_; }

 private:
  TcpOnlyXvfb(pid_t pid, int number, int reservation) : pid_(pid), number_(number), reservation_(reservation) {}
  pid_t pid_;
  int number_;
  int reservation_;  // the socket that holds the display's abstract socket name
};

}  // namespace ostrel::test
