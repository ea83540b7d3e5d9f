#pragma once
// Native messaging: each frame is a 32-bit length in native byte order and
// that many bytes of UTF-8 JSON, in both directions.

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/child_process.h"

namespace ostrel {

// What ends the host besides the end of its input, and what becomes of a
// method that does not end with it.
struct NativeHostEnd {
  // Readable once the host is to end (SIGTERM, SIGINT); -1: nothing.
  int stop_fd = -1;
  // The end of the input is the port's end, as for a host that a browser
  // started: Firefox closes only the host's input when the extension drops
  // the port (it reads the output on, and sends SIGTERM 3 s later), after a
  // one-shot message's reply too. Otherwise the end of the input is a
  // client's normal end, which has every request sent before it answered.
  bool input_end_is_the_ports = false;
  // How long the method in progress gets, once the end has come, to return:
  // long enough for a command line's process group, which gets SIGKILL only
  // kChildEndGrace after SIGTERM, to end on its own terms.
  std::chrono::milliseconds method_grace = kChildEndGrace + std::chrono::milliseconds(400);
  // Called, on the thread that watches for the end, when the method has not
  // returned within the grace: it waits on something that no stop reaches
  // (an X server that stopped answering, a FIFO nobody writes, a long copy).
  // Nothing when null.
  void (*method_overdue)() = nullptr;
};

// The longest message a browser takes from its native host (Chromium and
// Firefox alike); a longer one makes it drop the port.
inline constexpr size_t kBrowserMessageLimit = size_t{1} << 20;

// Answers framed {"id", "method", "params"} requests read from `in_fd` with
// framed replies on `out_fd`, one at a time and in order, until the input
// ends (every request read before its end is answered), a body is not
// readable JSON, a write fails, or the host's end comes: `end.stop_fd`
// becomes readable, the reader of `out_fd` has gone (the write end of a
// pipe or socket reports an error or a hang-up), so that no reply can be
// read any more, or, with `end.input_end_is_the_ports`, the writer of
// `in_fd` has closed it. The end stops the method in progress too: a wait
// or a child process ends at once and its reply is not written (a method
// that returned all the same gets its reply), and no request after it runs,
// read already or not. The end is watched from the first request on,
// whatever its method.
// With `max_reply_bytes`, no reply body is longer: a method's answer that
// would be is cut where the method allows it (run_process's output), and
// otherwise answered with the error "reply_too_large: ..." that names its
// size and the limit. Reports nothing.
void native_host_loop(int in_fd, int out_fd, const NativeHostEnd& end = {},
                      std::optional<size_t> max_reply_bytes = std::nullopt);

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
