// Both ends of this program's WebSocket connections where the descriptor
// table has no room for the library's own descriptors (an epoll instance, a
// timerfd and an eventfd per connection): an error that names the cause, the
// socket closed, and nothing thrown. A throw there, on a connection's thread,
// ended the program.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/net/descriptor_table.h"
#include "net/websocket_client.h"
#include "net/websocket_connection.h"
#include "net/websocket_server.h"
#include "support/fake_mcp_bridge.h"
#include "support/ws_test_client.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// With no place free the library's first descriptor cannot be had, with one
// its second; the third (a timerfd) it does without.
struct Case {
  size_t free;
  std::string cause;
};
const Case kCases[] = {
    {0, "eventfd_select_interrupter: Too many open files"},
    {1, "epoll: Too many open files"},
};

TEST(NoDescriptorLeft, TheServerEndAnswersAnErrorAndClosesTheSocket) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.free);
    auto listener = LoopbackListener::open(0, 4);
    ASSERT_TRUE(listener.ok());
    const int client = test::connect_loopback(listener->port());
    ASSERT_GE(client, 0);
    auto accepted = listener->accept_within(10s);
    ASSERT_TRUE(accepted.fd.has_value());
    {
      test::FullDescriptorTable full(c.free);
      Result<std::unique_ptr<WebSocketConnection>> adopted = Error::general("not tried");
      EXPECT_NO_THROW(adopted = WebSocketConnection::adopt(*accepted.fd));
      ASSERT_FALSE(adopted.ok());
      EXPECT_EQ(adopted.error().text(), "cannot set up the connection: " + c.cause);
    }
    // The peer sees the end of the connection.
    char byte = 0;
    EXPECT_EQ(::recv(client, &byte, 1, 0), 0);
    ::close(client);
  }
}

TEST(NoDescriptorLeft, TheClientEndAnswersAnError) {
  test::FakeMcpBridge bridge;
  WebSocketClientOptions options;
  options.handshake_limit = 10s;
  const std::string url = "ws://127.0.0.1:" + std::to_string(bridge.port()) + "/";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.free);
    test::FullDescriptorTable full(c.free + 1);  // one for its socket
    Result<std::unique_ptr<WebSocketClient>> connected = Error::general("not tried");
    EXPECT_NO_THROW(connected = WebSocketClient::connect(url, options));
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error().text(), "cannot set up the connection: " + c.cause);
    // Its socket and what the library had made are closed again.
    std::vector<int> places;
    for (size_t i = 0; i < c.free + 1; ++i) places.push_back(::dup(STDERR_FILENO));
    for (int fd : places) {
      EXPECT_GE(fd, 0);
      if (fd >= 0) ::close(fd);
    }
  }
}

}  // namespace
}  // namespace ostrel
