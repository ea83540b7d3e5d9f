#pragma once
// Native messaging: each frame is a 32-bit length in native byte order and
// that many bytes of UTF-8 JSON, in both directions.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostrel {

// What ends the host besides the end of its input, and what becomes of a
// method that does not end with it.
struct NativeHostEnd {
  // Readable once the host is to end (SIGTERM, SIGINT); -1: nothing.
  int stop_fd = -1;
  // How long the method in progress gets, once the end has come, to return.
  std::chrono::milliseconds method_grace{400};
  // Called, on the thread that watches for the end, when the method has not
  // returned within the grace: it waits on something that no stop reaches
  // (an X server that stopped answering). Nothing when null.
  void (*method_overdue)() = nullptr;
};

// Answers framed {"id", "method", "params"} requests read from `in_fd` with
// framed replies on `out_fd`, one at a time, until the input ends, a body is
// not readable JSON, a write fails, or the host's end comes: `end.stop_fd`
// becomes readable or, from the first method that may wait on something
// outside the host on, the input hangs up (its writer closed the pipe or
// socket, whatever it left unread). The end stops the method in progress
// too: a wait or a child process ends at once and its reply is not written
// (a method that returned all the same gets its reply), and no request after
// it runs. Reports nothing.
void native_host_loop(int in_fd, int out_fd, const NativeHostEnd& end = {});

// The frame for one body: length prefix plus the bytes.
std::string native_frame(std::string_view body);

// Reads one frame and answers its body; nothing when the input ends or fails
// before the frame is complete.
std::optional<std::string> read_native_frame(int fd);

// Writes one frame holding `body`; false when the write fails.
bool write_native_frame(int fd, std::string_view body);
// The same for a body in pieces, written in order without joining them.
bool write_native_frame(int fd, std::span<const std::string_view> body);

}  // namespace ostrel
