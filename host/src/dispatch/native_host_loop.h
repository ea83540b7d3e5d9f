#pragma once
// Native messaging: each frame is a 32-bit length in native byte order and
// that many bytes of UTF-8 JSON, in both directions.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostrel {

// Answers framed {"id", "method", "params"} requests read from `in_fd` with
// framed replies on `out_fd`, one at a time, until the input ends, a body is
// not readable JSON, a write fails, or `stop_fd` (unless -1) becomes
// readable. That stops the method in progress too: a wait or a child process
// ends at once, and its reply is not written. Reports nothing.
void native_host_loop(int in_fd, int out_fd, int stop_fd = -1);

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
