#include "dispatch/native_host_loop.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/file_io.h"
#include "dispatch/host_dispatch.h"

namespace ostrel {
namespace {

// Reads exactly `n` bytes and appends them to `out`, growing the buffer only
// as bytes arrive, so a length prefix that promises more than is sent costs
// nothing. False on end of input or a read error.
bool read_exact(int fd, size_t n, std::string& out) {
  constexpr size_t kChunk = 64 * 1024;
  char buf[kChunk];
  while (n > 0) {
    ssize_t got = ::read(fd, buf, n < kChunk ? n : kChunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out.append(buf, static_cast<size_t>(got));
    n -= static_cast<size_t>(got);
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

std::optional<std::string> read_native_frame(int fd) {
  std::string prefix;
  if (!read_exact(fd, sizeof(uint32_t), prefix)) return std::nullopt;
  uint32_t length = 0;
  std::memcpy(&length, prefix.data(), sizeof length);
  std::string body;
  if (!read_exact(fd, length, body)) return std::nullopt;
  return body;
}

bool write_native_frame(int fd, std::string_view body) {
  const auto len = static_cast<uint32_t>(body.size());
  return write_all(fd, &len, sizeof len) && write_all(fd, body.data(), body.size());
}

void native_host_loop(int in_fd, int out_fd) {
  for (;;) {
    auto body = read_native_frame(in_fd);
    if (!body) return;
    auto request = parse_json_message(*body);
    if (!request) return;
    body.reset();
    if (!write_native_frame(out_fd, to_compact_json(build_reply(std::move(*request))))) return;
  }
}

}  // namespace ostrel
