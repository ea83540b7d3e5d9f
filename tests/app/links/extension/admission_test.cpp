#include "links/extension/admission.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "ext_link_fixture.h"
#include "support/extension_ids.h"
#include "support/test_files.h"
#include "support/thread_names.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

TEST(OriginRule, ListedChromeIdsAndAnyFirefoxOrigin) {
  ScopedListedExtensionIds listed({kTestExtensionId});
  const std::string chrome = "chrome-extension://";
  struct Case {
    std::string origin;
    bool allowed;
  };
  const Case cases[] = {
      {chrome + kTestExtensionId, true},
      {chrome + kTestExtensionId + "/", true},
      {chrome + kTestExtensionId + "//", true},
      {chrome + kTestExtensionId.substr(0, 31), false},
      {chrome + kTestExtensionId + "a", false},
      {chrome + kTestExtensionId + "/x", false},
      {chrome + "ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP", false},
      {chrome, false},
      {"moz-extension://x", true},
      {"moz-extension://", true},
      {"moz-extension:/x", false},
      {"https://" + kTestExtensionId, false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(origin_allowed(c.origin), c.allowed) << c.origin;
}

TEST(OriginRule, NoChromeIdIsListedByDefault) {
  EXPECT_TRUE(listed_extension_ids().empty());
  EXPECT_FALSE(origin_allowed("chrome-extension://" + kTestExtensionId));
}

struct AdmissionTest : ExtLinkTest {
  void write_token(const std::optional<std::string>& token) {
    const auto path = home.home() / ".ostrel_mcp_token";
    std::filesystem::remove(path);
    if (token) std::ofstream(path) << *token;
  }
  // How the connections ended, as logged.
  std::string ended_lines() {
    std::string lines;
    for (const LogEntry& entry : *state->log_entries.lock()) {
      if (entry.text.starts_with("extension connection ended")) lines += entry.text + "\n";
    }
    return lines;
  }
};

TEST_F(AdmissionTest, Matrix) {
  ScopedListedExtensionIds listed({kTestExtensionId});
  start_server();
  const Json firefox = {{"type", "hello"}, {"browser", "Firefox"}, {"version", "128"}};
  const auto with_token = [](Json hello, const std::string& token) {
    hello["token"] = token;
    return hello;
  };
  const Json dev = {{"type", "hello"}, {"devBrowser", true}, {"client", "ostrel-extension"}, {"token", "s3cret"}};
  struct Case {
    std::string what;
    std::optional<std::string> origin;
    std::optional<std::string> token_file;
    Json hello;
    std::string logged;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"listed id with trailing //", "chrome-extension://" + kTestExtensionId + "//", std::nullopt,
       {{"type", "hello"}, {"browser", "Chrome"}, {"version", "126"}, {"runner", true}},
       "browser extension connected (Chrome v126, side panel — can play browser macros)"},
      {"31-character id", "chrome-extension://" + kTestExtensionId.substr(1), std::nullopt, firefox, ""},
      {"33-character id", "chrome-extension://" + kTestExtensionId + "a", std::nullopt, firefox, ""},
      {"any Firefox origin, hello without names", "moz-extension://x", std::nullopt, {{"type", "hello"}},
       "browser extension connected (browser v?)"},
      {"token matches", std::nullopt, "s3cret\n", with_token(firefox, "s3cret"),
       "browser extension connected (token, Firefox v128)"},
      {"token wrong", std::nullopt, "s3cret", with_token(firefox, "guess"), ""},
      {"hello's token is not trimmed", std::nullopt, "s3cret", with_token(firefox, " s3cret"), ""},
      {"no token file", std::nullopt, std::nullopt, with_token(firefox, ""), ""},
      {"blank token file", "https://example.org", "  \n", with_token(firefox, ""), ""},
      {"dev browser with the token", std::nullopt, "s3cret", dev, "browser extension connected (dev browser, browser v?)"},
      {"dev browser without it", std::nullopt, std::nullopt, dev, ""},
      // An Origin with control bytes counts as none; it does not end the handshake.
      {"Origin with a control byte", "moz-extension://x\x01", std::nullopt, firefox, ""},
      {"Origin with DEL, and the token", "http://\x7f", "s3cret", with_token(firefox, "s3cret"),
       "browser extension connected (token, Firefox v128)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_token(c.token_file);
    auto client = connect(c.origin);
    client->send_json(c.hello);
    auto reply = client->next_json();
    ASSERT_TRUE(reply);
    if (c.logged.empty()) {
      EXPECT_EQ(*reply, (Json{{"type", "error"}, {"message", "not authorized: unknown origin and bad or missing token"}}));
      auto close = client->next_frame();
      ASSERT_TRUE(close);
      EXPECT_EQ(close->opcode, 0x8);
      EXPECT_EQ(close->payload, "");
    } else {
      EXPECT_EQ((*reply)["type"], "hello_ok");
      EXPECT_TRUE(wait_for_log(c.logged));
    }
  }
  EXPECT_TRUE(wait_for_log("extension connection ended: rejected (origin/token)"));
}

// Whatever lies at the token path, a connection goes on at once: a FIFO
// (whose open would wait for a writer), a link to a device that never ends
// and a file too long for a token are no token, said once in the log.
TEST_F(AdmissionTest, ATokenPathThatHoldsNoTokenFileIsNoToken) {
  start_server();
  const std::filesystem::path path = home.home() / ".ostrel_mcp_token";
  const std::string big(test::kOversizedTokenBytes, 't');
  const std::string logged_suffix = " — no token is used";
  const auto count_logged = [&](const std::string& text) {
    auto entries = state->log_entries.lock();
    return std::count_if(entries->begin(), entries->end(), [&](const LogEntry& e) { return e.text == text; });
  };
  for (const test::NoTokenFile& c : test::no_token_files(path)) {
    SCOPED_TRACE(c.what);
    write_token(std::nullopt);
    c.make();
    const std::string logged = "token file " + path.string() + ": " + c.why + logged_suffix;
    const auto before = count_logged(logged);
    // Twice: the file is read for every connection, and logged once.
    for (int round = 0; round < 2; ++round) {
      auto allowed = connect("moz-extension://x");
      allowed->send_json({{"type", "hello"}});
      auto ok = allowed->next_json();
      EXPECT_TRUE(ok && (*ok)["type"] == "hello_ok") << (ok ? ok->dump() : "nothing");
      // The file's content is no token either.
      auto with_token = connect(std::nullopt);
      with_token->send_json({{"type", "hello"}, {"token", c.what == "200 kB file" ? big : std::string()}});
      auto refused = with_token->next_json();
      EXPECT_TRUE(refused && (*refused)["type"] == "error") << (refused ? refused->dump() : "nothing");
      release_fifo_readers(path);
    }
    EXPECT_TRUE(wait_for_log(logged));
    EXPECT_EQ(count_logged(logged), before + 1);
    // A token file again: it is read and taken, and a later problem is logged anew.
    write_token("s3cret");
    auto client = connect(std::nullopt);
    client->send_json({{"type", "hello"}, {"token", "s3cret"}});
    auto ok = client->next_json();
    EXPECT_TRUE(ok && (*ok)["type"] == "hello_ok") << (ok ? ok->dump() : "nothing");
  }
}

// Any local account could send an allowed Origin, or learn the token; only
// the application's own user gets in, and the refusal says why. It is turned
// away before anything is set up for it: no handshake, no thread.
TEST_F(AdmissionTest, ConnectionOwnedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  write_token("s3cret");
  start_server();

  // A child process turns into "nobody", connects and hands the socket back.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const uint16_t port = link_port();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const uid_t nobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
        ::setresuid(nobody, nobody, nobody) != 0) {
      ::_exit(2);
    }
    const int fd = connect_loopback(port);
    if (fd < 0) ::_exit(3);
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &fd, sizeof fd);
    ::_exit(::sendmsg(pair[1], &msg, 0) == 1 ? 0 : 4);
  }
  ::close(pair[1]);
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ASSERT_EQ(::recvmsg(pair[0], &msg, 0), 1);
  ::close(pair[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&msg)), sizeof fd);
  ASSERT_GE(fd, 0);

  WsTestClient client(fd);
  Status shaken = client.handshake("moz-extension://x");
  ASSERT_FALSE(shaken.ok());
  EXPECT_TRUE(shaken.error().text().starts_with("HTTP/1.1 403 Forbidden\r\n")) << shaken.error().text();
  EXPECT_TRUE(client.wait_closed());
  EXPECT_TRUE(wait_connections_ended(1));
  EXPECT_TRUE(log_contains("extension connection refused: it comes from another user's process"));
  EXPECT_EQ(threads_named("ext-conn"), 0u);
  EXPECT_TRUE(state->ext_clients.copy().empty());
}

TEST_F(AdmissionTest, NoHelloWithinFiveSecondsEndsTheConnection) {
  start_server();
  auto client = connect();
  shift_clock(5001ms);
  auto close = client->next_frame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, 0x8);
  EXPECT_TRUE(client->wait_closed());
  EXPECT_TRUE(wait_for_log("extension connection ended: no hello"));
}

// Before its hello a peer has 5 s, whatever it sends meanwhile.
TEST_F(AdmissionTest, TextBeforeTheHelloDoesNotHoldOffTheDeadline) {
  start_server();
  auto client = connect();
  client->send_text("not a hello");
  shift_clock(5001ms);
  EXPECT_TRUE(wait_until([&] {
    client->send_json({{"type", "ping"}});
    return log_contains("extension connection ended: no hello");
  }));
}

// A socket to 127.0.0.1:port that takes in as little as the system allows.
int connect_with_small_receive_buffer(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int size = 1;  // raised to the system's minimum
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `frame` again and again, without ever blocking, until the socket
// has taken nothing for 300 ms: the peer has stopped reading.
void send_until_stalled(int fd, const std::string& frame) {
  size_t offset = 0;  // within the frame, so that frames stay whole
  for (;;) {
    const ssize_t n = ::send(fd, frame.data() + offset, frame.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      offset = (offset + static_cast<size_t>(n)) % frame.size();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 300) == 0) return;
  }
}

// A masked Ping frame with a payload of 125 bytes.
std::string ping_frame() {
  std::string frame = {static_cast<char>(0x89), static_cast<char>(0x80 | 125), 0, 0, 0, 0};
  frame += std::string(125, 'p');  // the zero mask leaves it as it is
  return frame;
}

// A peer that sends Pings and never reads leaves a Pong stuck: the write
// gives up at its limit and ends the connection, whether the link or the
// WebSocket library (for a Ping whose first bytes came apart) sent the Pong.
// A peer whose Pings stall before any Pong sticks is ended by the hello
// deadline.
TEST_F(AdmissionTest, PingsThatAreNeverReadDoNotHoldTheConnection) {
  hooks.write_limit = 200ms;
  start_server();
  WsTestClient client(connect_with_small_receive_buffer(link_port()));
  ASSERT_TRUE(client.handshake("moz-extension://x").ok());
  send_until_stalled(client.fd(), ping_frame());
  shift_clock(5001ms);
  EXPECT_TRUE(wait_until([&] {
    return log_contains("extension connection ended: no hello") ||
           log_contains("extension connection ended: Connection timed out");
  })) << ended_lines();
  EXPECT_TRUE(wait_connections_ended(1));
}

// The handshake too must be over by the deadline, however steadily its
// bytes come.
TEST_F(AdmissionTest, ADribbledHandshakeEndsAtTheHelloDeadline) {
  hooks.handshake_pause = 10s;
  start_server();
  WsTestClient client(connect_loopback(link_port()));
  client.send_raw("GET / HTTP/1.1\r\n");
  EXPECT_TRUE(wait_until([&] {
    client.send_raw("X");
    return log_contains("extension connection ended: handshake: timed out");
  }));
  EXPECT_TRUE(wait_connections_ended(1));
}

TEST_F(AdmissionTest, PeerLeavingBeforeTheHandshakeLeavesNoLogLine) {
  start_server();
  {
    const int fd = connect_loopback(link_port());
    ASSERT_GE(fd, 0);
    WsTestClient client(fd);
    client.send_raw("GET / HTTP/1.1\r\n");
  }
  ASSERT_TRUE(wait_connections_ended(1));
  EXPECT_FALSE(log_contains("extension connection ended"));
}

}  // namespace
}  // namespace ostrel::test
