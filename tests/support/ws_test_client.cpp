#include "support/ws_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <mutex>
#include <random>

namespace ostrel::test {

namespace {

// The low end of the ports the system gives outgoing connections and port 0.
int outgoing_ports_low_end() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (!(range >> low) || low <= 0) low = 32768;
  return low;
}

}  // namespace

int listen_on_loopback_port(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t free_loopback_port() {
  static std::mt19937 random(std::random_device{}());
  static std::mutex random_mutex;
  const int high = std::max(outgoing_ports_low_end() - 1, 10'001);
  std::uniform_int_distribution<int> pick(10'001, high);
  for (int tries = 0; tries < 1000; ++tries) {
    uint16_t port = 0;
    {
      std::lock_guard lock(random_mutex);
      port = static_cast<uint16_t>(pick(random));
    }
    const int below = listen_on_loopback_port(static_cast<uint16_t>(port - 1));
    const int at = listen_on_loopback_port(port);
    if (below >= 0) ::close(below);
    if (at >= 0) ::close(at);
    if (below >= 0 && at >= 0) return port;
  }
  std::fprintf(stderr, "free_loopback_port: no free pair of ports below %d\n", outgoing_ports_low_end());
  return 0;
}

int connect_loopback(uint16_t port, std::optional<int> receive_buffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if ((receive_buffer &&
       ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &*receive_buffer, sizeof *receive_buffer) != 0) ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t local_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

std::optional<long> unsent_bytes_to(uint16_t remote_port, std::optional<uint16_t> local_port) {
  char remote[32], local[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", remote_port);
  std::snprintf(local, sizeof local, "0100007F:%04X", local_port.value_or(0));
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state, queues;
    fields >> slot >> from >> to >> state >> queues;
    if (to == remote && (!local_port || from == local)) {
      return std::stol(queues.substr(0, queues.find(':')), nullptr, 16);
    }
  }
  return std::nullopt;
}

WsTestClient::WsTestClient(int fd) : fd_(fd) {}

WsTestClient::~WsTestClient() { drop(); }

void WsTestClient::drop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void WsTestClient::send_raw(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

Status WsTestClient::handshake(const std::optional<std::string>& origin) {
  std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (origin) request += "Origin: " + *origin + "\r\n";
  request += "\r\n";
  send_raw(request);

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  size_t end = std::string::npos;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(buffer_.size() + 1, deadline)) return Error::general("no handshake response: " + buffer_);
  }
  const std::string head = buffer_.substr(0, end + 4);
  buffer_.erase(0, end + 4);
  if (head.rfind("HTTP/1.1 101", 0) != 0) return Error::general(head);
  // The accept key for the fixed request key above.
  if (head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") == std::string::npos) return Error::general("wrong accept key: " + head);
  return {};
}

void WsTestClient::send_frame(uint8_t opcode, std::string_view payload, bool fin) {
  std::string frame;
  frame += static_cast<char>((fin ? 0x80 : 0x00) | opcode);
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() <= 0xffff) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((payload.size() >> shift) & 0xff);
  }
  static thread_local std::mt19937 random{std::random_device{}()};
  char mask[4];
  for (char& m : mask) m = static_cast<char>(random());
  frame.append(mask, 4);
  for (size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  send_raw(frame);
}

WsTestClient::Received WsTestClient::receive_some(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Received::timed_out;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Received::timed_out;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Received::closed;
    buffer_.append(chunk, static_cast<size_t>(n));
    return Received::data;
  }
}

bool WsTestClient::fill(size_t wanted, std::chrono::steady_clock::time_point deadline) {
  while (buffer_.size() < wanted) {
    if (fd_ < 0 || receive_some(deadline) != Received::data) return false;
  }
  return true;
}

std::optional<WsTestClient::Frame> WsTestClient::next_frame(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Frame message;
  bool started = false;
  for (;;) {
    if (!fill(2, deadline)) return std::nullopt;
    const auto b0 = static_cast<uint8_t>(buffer_[0]);
    const auto b1 = static_cast<uint8_t>(buffer_[1]);
    size_t header = 2;
    uint64_t length = b1 & 0x7f;
    if (length == 126) header += 2;
    if (length == 127) header += 8;
    const bool masked = (b1 & 0x80) != 0;
    if (masked) header += 4;
    if (!fill(header, deadline)) return std::nullopt;
    if (length >= 126) {
      length = 0;
      for (size_t i = 2; i < header - (masked ? 4 : 0); ++i) length = (length << 8) | static_cast<uint8_t>(buffer_[i]);
    }
    if (!fill(header + length, deadline)) return std::nullopt;
    std::string payload = buffer_.substr(header, length);
    if (masked) {
      for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= buffer_[header - 4 + i % 4];
    }
    buffer_.erase(0, header + length);
    const uint8_t opcode = b0 & 0x0f;
    const bool fin = (b0 & 0x80) != 0;
    if (opcode >= 0x8) return Frame{opcode, std::move(payload)};
    if (!started) {
      message.opcode = opcode;
      started = true;
    }
    message.payload += payload;
    if (fin) return message;
  }
}

std::optional<Json> WsTestClient::next_json(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto frame = next_frame(left);
    if (!frame || frame->opcode == 0x8) return std::nullopt;
    if (frame->opcode != 0x1) continue;
    auto parsed = parse_json(frame->payload);
    if (parsed) return std::move(parsed.value());
  }
}

std::optional<Json> WsTestClient::next_of_type(std::string_view type, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto message = next_json(left);
    if (!message) return std::nullopt;
    if (message->value("type", "") == type) return message;
  }
}

bool WsTestClient::wait_closed(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    buffer_.clear();
    if (fd_ < 0) return true;
    switch (receive_some(deadline)) {
      case Received::data: break;
      case Received::closed: return true;
      case Received::timed_out: return false;
    }
  }
}

}  // namespace ostrel::test
