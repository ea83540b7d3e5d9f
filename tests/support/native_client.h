#pragma once
// Drives `ostrel-app --native-host` over its standard input and output the way
// the browser does: framed requests in, framed replies out.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace ostrel::test {

class NativeHostClient {
 public:
  // Starts the program with these arguments; it inherits this process's
  // environment.
  explicit NativeHostClient(std::vector<std::string> args = {"--native-host"});
  ~NativeHostClient();
  NativeHostClient(const NativeHostClient&) = delete;
  NativeHostClient& operator=(const NativeHostClient&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes bytes as they are (no framing); false when the pipe is closed.
  bool send_raw(std::string_view bytes);
  // Writes one frame holding `body`.
  bool send_body(std::string_view body);
  // Reads one reply body; nothing on end of output or after the time limit.
  std::optional<std::string> read_body(int timeout_ms = 20000);
  // Sends {"id", "method", "params"} and answers the parsed reply.
  std::optional<Json> call(std::string_view method, const Json& params = Json::object(), const Json& id = 1);

  void close_input();
  // Stops reading the program's output, as a browser that went away.
  void close_output();
  // Waits for the program to end: its exit status, 128 + signal when killed by
  // one, or -1 after the time limit (it is then killed).
  int wait_exit(int timeout_ms = 20000);
  // What the program wrote to standard error so far.
  std::string stderr_text() const;

 private:
  bool read_exact(char* out, size_t n, int timeout_ms);
  pid_t pid_ = -1;
  int in_fd_ = -1;      // the program's standard input
  int out_fd_ = -1;     // the program's standard output
  int err_fd_ = -1;     // a memory file holding its standard error
  std::optional<int> exit_status_;
};

}  // namespace ostrel::test
