#include "net/peer_uid.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/file_io.h"

namespace ostrel {
namespace {

constexpr std::string_view kListenState = "0A";
// Sockets in TIME_WAIT are listed without an owner (uid 0).
constexpr std::string_view kTimeWaitState = "06";

std::optional<TcpEndpoint> endpoint_of(const sockaddr_storage& storage) {
  TcpEndpoint endpoint;
  if (storage.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
    endpoint.address[10] = 0xff;
    endpoint.address[11] = 0xff;
    std::memcpy(endpoint.address.data() + 12, &v4.sin_addr, 4);
    endpoint.port = ntohs(v4.sin_port);
    return endpoint;
  }
  if (storage.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
    std::memcpy(endpoint.address.data(), &v6.sin6_addr, 16);
    endpoint.port = ntohs(v6.sin6_port);
    return endpoint;
  }
  return std::nullopt;
}

std::optional<uint32_t> parse_hex32(std::string_view text) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6). The kernel
// prints each 32-bit word of the address as the number it holds in memory.
std::optional<TcpEndpoint> parse_table_endpoint(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view address = text.substr(0, colon);
  const auto port = parse_hex32(text.substr(colon + 1));
  if (!port || *port > 0xffff || (address.size() != 8 && address.size() != 32)) return std::nullopt;

  TcpEndpoint endpoint;
  endpoint.port = static_cast<uint16_t>(*port);
  const size_t words = address.size() / 8;
  const size_t first_byte = words == 1 ? 12 : 0;
  if (words == 1) {
    endpoint.address[10] = 0xff;
    endpoint.address[11] = 0xff;
  }
  for (size_t i = 0; i < words; ++i) {
    const auto word = parse_hex32(address.substr(i * 8, 8));
    if (!word) return std::nullopt;
    std::memcpy(endpoint.address.data() + first_byte + i * 4, &*word, 4);
  }
  return endpoint;
}

std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

Result<std::string> read_table(const char* path) {
  int error_number = 0;
  auto text = read_file_string(path, &error_number);
  if (text) return std::move(*text);
  if (error_number == ENOENT) return std::string();
  return Error::system_call(std::string(path) + ": " + text.error().text());
}

}  // namespace

std::optional<TcpEndpoint> local_endpoint(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
  return endpoint_of(storage);
}

std::optional<TcpEndpoint> remote_endpoint(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
  return endpoint_of(storage);
}

std::optional<uid_t> find_socket_owner(std::string_view table, const TcpEndpoint& local,
                                       const std::optional<TcpEndpoint>& remote) {
  // Columns: sl, local_address, rem_address, st, tx_queue:rx_queue, tr:tm->when, retrnsmt, uid, ...
  size_t start = 0;
  while (start < table.size()) {
    size_t end = table.find('\n', start);
    if (end == std::string_view::npos) end = table.size();
    const auto fields = split_blanks(table.substr(start, end - start));
    start = end + 1;
    if (fields.size() < 8 || fields[3] == kTimeWaitState) continue;
    const auto listed_local = parse_table_endpoint(fields[1]);
    if (!listed_local || *listed_local != local) continue;
    if (remote) {
      const auto listed_remote = parse_table_endpoint(fields[2]);
      if (!listed_remote || *listed_remote != *remote) continue;
    } else if (fields[3] != kListenState) {
      continue;
    }
    uid_t uid = 0;
    auto [p, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    if (ec != std::errc() || p != fields[7].data() + fields[7].size()) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

Result<std::optional<uid_t>> tcp_socket_owner(const TcpEndpoint& local, const std::optional<TcpEndpoint>& remote) {
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    OSTREL_TRY_ASSIGN(const std::string table, read_table(path));
    if (auto owner = find_socket_owner(table, local, remote)) return owner;
  }
  return std::optional<uid_t>();
}

Result<uid_t> loopback_peer_uid(int connected_fd) {
  // The peer's socket is listed with the ends the other way round.
  const auto ours = local_endpoint(connected_fd);
  const auto theirs = remote_endpoint(connected_fd);
  if (!ours || !theirs) return Error::not_found("the peer has gone");
  OSTREL_TRY_ASSIGN(const auto owner, tcp_socket_owner(*theirs, *ours));
  if (!owner) return Error::not_found("the peer has gone");
  return *owner;
}

}  // namespace ostrel
