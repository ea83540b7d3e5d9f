#include "dispatch/native_host_loop.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/file_io.h"
#include "dispatch/host_dispatch.h"

namespace ostrel {
namespace {

// Waits until `fd` has input; false when `stop_fd` (unless -1) is readable first.
bool await_input(int fd, int stop_fd) {
  if (stop_fd < 0) return true;
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) >= 0) return fds[1].revents == 0;
    // Any other failure is left to the read to report.
    if (errno != EINTR) return true;
  }
}

// Reads exactly `n` bytes into `out`, straight into its storage. Room is
// reserved up to a bound and filled in as bytes arrive, so a length prefix
// that promises more than is sent costs little. False on end of input, a
// read error or a stop.
bool read_exact(int fd, size_t n, std::string& out, int stop_fd = -1) {
  constexpr size_t kChunk = 64 * 1024;
  constexpr size_t kReserveBound = size_t{64} << 20;
  out.clear();
  out.reserve(std::min(n, kReserveBound));
  size_t have = 0;
  while (have < n) {
    if (out.size() == have) out.resize(have + std::min(n - have, std::max(kChunk, have)));
    if (!await_input(fd, stop_fd)) return false;
    ssize_t got = ::read(fd, out.data() + have, out.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    have += static_cast<size_t>(got);
  }
  return true;
}

Json build_reply(Json request) {
  Json id = nullptr;
  std::string method;
  Json params = nullptr;
  if (request.is_object()) {
    // Taken, not copied: params may hold a picture of several megabytes.
    auto& members = request.get_ref<Json::object_t&>();
    if (auto it = members.find("id"); it != members.end()) id = std::move(it->second);
    if (auto it = members.find("method"); it != members.end() && it->second.is_string()) {
      method = std::move(it->second.get_ref<std::string&>());
    }
    if (auto it = members.find("params"); it != members.end()) params = std::move(it->second);
  }
  HostReply reply = host_dispatch(method, params);
  if (reply.ok()) return Json{{"id", std::move(id)}, {"result", std::move(reply.value())}};
  return Json{{"error", {{"message", reply.error()}}}, {"id", std::move(id)}};
}

}  // namespace

std::string native_frame(std::string_view body) {
  auto len = static_cast<uint32_t>(body.size());
  std::string frame(sizeof len, '\0');
  std::memcpy(frame.data(), &len, sizeof len);
  frame.append(body);
  return frame;
}

namespace {

std::optional<std::string> read_frame(int fd, int stop_fd) {
  std::string prefix;
  if (!read_exact(fd, sizeof(uint32_t), prefix, stop_fd)) return std::nullopt;
  uint32_t length = 0;
  std::memcpy(&length, prefix.data(), sizeof length);
  std::string body;
  if (!read_exact(fd, length, body, stop_fd)) return std::nullopt;
  return body;
}

}  // namespace

std::optional<std::string> read_native_frame(int fd) { return read_frame(fd, -1); }

bool write_native_frame(int fd, std::string_view body) { return write_native_frame(fd, std::span(&body, 1)); }

bool write_native_frame(int fd, std::span<const std::string_view> body) {
  uint32_t len = 0;
  for (auto piece : body) len += static_cast<uint32_t>(piece.size());
  if (!write_all(fd, &len, sizeof len)) return false;
  for (auto piece : body) {
    if (!write_all(fd, piece.data(), piece.size())) return false;
  }
  return true;
}

void native_host_loop(int in_fd, int out_fd, int stop_fd) {
  for (;;) {
    auto body = read_frame(in_fd, stop_fd);
    if (!body) return;
    auto request = parse_json_message(*body);
    if (!request) return;
    body.reset();
    const Json reply = build_reply(std::move(*request));
    const CompactJson text(reply);
    if (!write_native_frame(out_fd, text.pieces())) return;
  }
}

}  // namespace ostrel
