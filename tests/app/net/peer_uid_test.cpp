#include "net/peer_uid.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "app/net/descriptor_table.h"
#include "net/websocket_server.h"
#include "support/ws_test_client.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

TcpEndpoint v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  TcpEndpoint e;
  e.address[10] = 0xff;
  e.address[11] = 0xff;
  e.address[12] = a;
  e.address[13] = b;
  e.address[14] = c;
  e.address[15] = d;
  e.port = port;
  return e;
}

TEST(PeerUid, FindsTheOwnerInTheKernelTableText) {
  // As the kernel prints them: each 32-bit word of the address as the number
  // it holds in memory (little-endian here), ports in hexadecimal.
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:C64A 00000000:0000 0A 00000000:00000000 00:00000000 00000000   111        0 1 1\n"
      "   1: 0100007F:9C40 0100007F:C64A 01 00000000:00000000 00:00000000 00000000  1000        0 2 1\n"
      "   2: 0100007F:C64A 0100007F:9C40 01 00000000:00000000 00:00000000 00000000   111        0 3 1\n"
      "   3: 0100007F:9C42 0100007F:C64A 06 00000000:00000000 03:00001201 00000000     0        0 0 3\n";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st ...\n"
      "   0: 0000000000000000FFFF00000100007F:9C41 0000000000000000FFFF00000100007F:C64A 01 "
      "00000000:00000000 00:00000000 00000000  1001        0 4 1\n";

  const TcpEndpoint listener = v4(127, 0, 0, 1, 0xC64A);
  const TcpEndpoint client = v4(127, 0, 0, 1, 0x9C40);
  const TcpEndpoint mapped_client = v4(127, 0, 0, 1, 0x9C41);

  EXPECT_EQ(find_socket_owner(tcp, client, listener), 1000u);
  EXPECT_EQ(find_socket_owner(tcp, listener, client), 111u);
  EXPECT_EQ(find_socket_owner(tcp, listener, std::nullopt), 111u);  // the listening socket
  EXPECT_EQ(find_socket_owner(tcp6, mapped_client, listener), 1001u);
  EXPECT_EQ(find_socket_owner(tcp, mapped_client, listener), std::nullopt);
  EXPECT_EQ(find_socket_owner(tcp, v4(127, 0, 0, 1, 0x9C42), listener), std::nullopt);  // TIME_WAIT: no owner
  EXPECT_EQ(find_socket_owner(tcp, v4(127, 0, 0, 2, 0x9C40), listener), std::nullopt);
  EXPECT_EQ(find_socket_owner("garbage\n\n  0: zz:zz", client, listener), std::nullopt);
}

TEST(PeerUid, OwnerOfARealLoopbackPeerIsThisProcessUser) {
  auto listener = LoopbackListener::open(0, 4);
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  const int client = test::connect_loopback(listener->port());
  ASSERT_GE(client, 0);
  auto accepted = listener->accept_within(10s);
  ASSERT_TRUE(accepted.fd.has_value());

  auto peer = loopback_peer_uid(*accepted.fd);
  ASSERT_TRUE(peer.ok()) << peer.error().text();
  EXPECT_EQ(*peer, ::geteuid());
  auto listening = tcp_socket_owner(v4(127, 0, 0, 1, listener->port()), std::nullopt);
  ASSERT_TRUE(listening.ok()) << listening.error().text();
  EXPECT_EQ(*listening, ::geteuid());

  // With no descriptor left to read the kernel's tables, the check says so:
  // it does not take the peer for another user's, nor for one that has gone.
  {
    test::FullDescriptorTable full(0);
    peer = loopback_peer_uid(*accepted.fd);
    ASSERT_FALSE(peer.ok());
    EXPECT_FALSE(peer.error().is(ErrorKind::not_found));
    EXPECT_EQ(peer.error().text(), "/proc/net/tcp: Too many open files (os error 24)");
    listening = tcp_socket_owner(v4(127, 0, 0, 1, listener->port()), std::nullopt);
    ASSERT_FALSE(listening.ok());
    EXPECT_EQ(listening.error().text(), "/proc/net/tcp: Too many open files (os error 24)");
  }

  // A socket that is not listed is no error: nothing is known of it.
  auto unlisted = tcp_socket_owner(v4(127, 0, 0, 1, 1), v4(127, 0, 0, 1, listener->port()));
  ASSERT_TRUE(unlisted.ok()) << unlisted.error().text();
  EXPECT_EQ(*unlisted, std::nullopt);
  ::close(client);
  ::close(*accepted.fd);
}

}  // namespace
}  // namespace ostrel
