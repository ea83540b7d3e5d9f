#pragma once
// Which account owns a TCP socket on this machine, as the kernel's socket
// tables (/proc/net/tcp and /proc/net/tcp6) list it. Lets a loopback server
// tell connections of its own user from those of other local accounts.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.h"

namespace ostrel {

// An address and port; IPv4 addresses in their IPv4-mapped IPv6 form.
struct TcpEndpoint {
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;
  bool operator==(const TcpEndpoint&) const = default;
};

// The local and remote ends of a connected socket.
std::optional<TcpEndpoint> local_endpoint(int fd);
std::optional<TcpEndpoint> remote_endpoint(int fd);

// The owner of the socket listed in `table` (the text of /proc/net/tcp or
// /proc/net/tcp6) whose local end is `local` and whose remote end is
// `remote`; without `remote`, the listening socket at `local`.
std::optional<uid_t> find_socket_owner(std::string_view table, const TcpEndpoint& local,
                                       const std::optional<TcpEndpoint>& remote);

// The same, looked up in the kernel's tables (IPv4, then IPv6): nothing when
// no such socket is listed. Error: a table that cannot be read (its path and
// the system's words, "Too many open files" when no descriptor is left); a
// system without IPv6 has no IPv6 table, which counts as empty.
Result<std::optional<uid_t>> tcp_socket_owner(const TcpEndpoint& local, const std::optional<TcpEndpoint>& remote);

// The owner of the peer's socket of a connection accepted on this machine.
// Errors: not_found when the connection has no peer any more or the peer's
// socket is not listed (a loopback peer that has gone); a table that cannot
// be read, as above.
Result<uid_t> loopback_peer_uid(int connected_fd);

}  // namespace ostrel
