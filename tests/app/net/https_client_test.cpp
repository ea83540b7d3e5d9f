#include "net/https_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "support/fake_http_server.h"
#include "support/timing.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpReply;
using test::FakeHttpServer;
using test::replies_in_order;

HttpPostRequest post_to(std::string url) {
  HttpPostRequest r;
  r.url = std::move(url);
  r.headers = {{"Content-Type", "application/json"}, {"X-First", "1"}, {"Authorization", "Bearer secret-key"}};
  r.body = R"({"hello":"world"})";
  return r;
}

HttpResponse response_of(const HttpOutcome& outcome) {
  if (const auto* failure = std::get_if<HttpFailure>(&outcome)) {
    ADD_FAILURE() << "request failed: " << failure->description;
    return {};
  }
  return std::get<HttpResponse>(outcome);
}

HttpFailure failure_of(const HttpOutcome& outcome) {
  if (const auto* failure = std::get_if<HttpFailure>(&outcome)) return *failure;
  ADD_FAILURE() << "request did not fail; status " << std::get<HttpResponse>(outcome).status;
  return {};
}

TEST(HttpPost, SendsHeadersInOrderAndBodyAndReadsTheResponse) {
  FakeHttpServer server(replies_in_order({{201, {{"X-Coord-Space", "absolute"}, {"X-Other", "a"}}, "answer"}}));
  const auto response = response_of(http_post(post_to(server.url("/v1/chat/completions?x=1"))));
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, "answer");
  EXPECT_EQ(response.header("x-coord-space"), "absolute");
  EXPECT_EQ(response.header("X-OTHER"), "a");
  EXPECT_FALSE(response.header("x-missing"));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/chat/completions?x=1");
  EXPECT_EQ(seen[0].body, R"({"hello":"world"})");
  std::vector<std::string> ours;
  for (const auto& [name, value] : seen[0].headers) {
    if (name == "Content-Type" || name.starts_with("X-") || name == "Authorization") ours.push_back(name + "=" + value);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"Content-Type=application/json", "X-First=1",
                                            "Authorization=Bearer secret-key"}));
  EXPECT_FALSE(seen[0].header("Expect"));
}

TEST(HttpPost, ErrorStatusKeepsItsBody) {
  FakeHttpServer server(replies_in_order({{429, {}, "slow down"}}));
  const auto response = response_of(http_post(post_to(server.url())));
  EXPECT_EQ(response.status, 429);
  EXPECT_EQ(response.body, "slow down");
  EXPECT_FALSE(response.body_over_cap);
}

TEST(HttpPost, BodyCap) {
  const std::string big(5000, 'b');
  {
    // An error body past the cap is dropped, the status stays.
    FakeHttpServer server(replies_in_order({{500, {}, big}}));
    auto request = post_to(server.url());
    request.max_body_bytes = 4096;
    const auto response = response_of(http_post(request));
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "");
    EXPECT_TRUE(response.body_over_cap);
  }
  {
    // A successful answer past the cap is no answer.
    FakeHttpServer server(replies_in_order({{200, {}, big}}));
    auto request = post_to(server.url());
    request.max_body_bytes = 4096;
    auto failure = failure_of(http_post(request));
    EXPECT_EQ(failure.kind, HttpFailureKind::Transport);
    EXPECT_EQ(failure.description, "the response body is larger than 4096 bytes");
  }
  {
    // Exactly at the cap is fine.
    FakeHttpServer server(replies_in_order({{200, {}, big}}));
    auto request = post_to(server.url());
    request.max_body_bytes = big.size();
    EXPECT_EQ(response_of(http_post(request)).body, big);
  }
}

TEST(HttpPost, RedirectWithinTheSameOriginIsFollowedWithTheSameHeaders) {
  FakeHttpServer server([](const test::SeenHttpRequest& r) {
    if (r.target == "/relative") return FakeHttpReply{307, {{"Location", "/absolute"}}, ""};
    // The same origin written in full.
    if (r.target == "/absolute") return FakeHttpReply{308, {{"Location", "HTTP://" + *r.header("Host") + "/end"}}, ""};
    return FakeHttpReply{200, {{"X-Final", "yes"}}, "final"};
  });
  const auto response = response_of(http_post(post_to(server.url("/relative"))));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "final");
  EXPECT_EQ(response.header("X-Final"), "yes");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].body, R"({"hello":"world"})");
    EXPECT_EQ(seen[i].header("Authorization"), "Bearer secret-key");
  }
  EXPECT_EQ(seen[2].target, "/end");
}

TEST(HttpPost, RedirectToAnotherOriginIsRefusedBeforeAnyContact) {
  FakeHttpServer other(replies_in_order({{200, {}, "stolen"}}));
  const std::string other_port = std::to_string(other.port());
  FakeHttpServer first([&](const test::SeenHttpRequest& r) {
    if (r.target == "/port") return FakeHttpReply{302, {{"Location", other.url("/v1")}}, ""};
    if (r.target == "/host") return FakeHttpReply{307, {{"Location", "http://localhost:" + other_port + "/v1"}}, ""};
    return FakeHttpReply{301, {{"Location", "https://127.0.0.1:" + other_port + "/v1"}}, ""};
  });
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/port", "http://127.0.0.1:" + other_port},
      {"/host", "http://localhost:" + other_port},
      {"/scheme", "https://127.0.0.1:" + other_port},
  };
  for (const auto& [path, origin] : cases) {
    SCOPED_TRACE(path);
    auto failure = failure_of(http_post(post_to(first.url(path))));
    EXPECT_EQ(failure.kind, HttpFailureKind::RedirectRefused);
    EXPECT_EQ(failure.description, "redirect to " + origin +
                                       " refused: redirects are followed only to the same scheme, host and port");
  }
  EXPECT_EQ(first.requests().size(), 3u);
  EXPECT_TRUE(other.requests().empty());
}

TEST(HttpPost, TransportFailures) {
  {
    test::RefusingPort refusing;
    auto failure = failure_of(http_post(post_to(refusing.url("/v1"))));
    EXPECT_EQ(failure.kind, HttpFailureKind::Transport);
    EXPECT_NE(failure.description.find("127.0.0.1"), std::string::npos) << failure.description;
  }
  {
    // Only HTTP and HTTPS are spoken, whatever the URL says.
    auto failure = failure_of(http_post(post_to("file:///etc/hostname")));
    EXPECT_EQ(failure.kind, HttpFailureKind::Transport);
    EXPECT_NE(failure.description.find("file"), std::string::npos) << failure.description;
  }
  {
    FakeHttpServer silent(replies_in_order({{200, {}, "", true}}));
    auto request = post_to(silent.url());
    request.timeout = 300ms;
    auto failure = failure_of(http_post(request));
    EXPECT_EQ(failure.kind, HttpFailureKind::Transport);
    EXPECT_NE(failure.description.find("timed out"), std::string::npos) << failure.description;
  }
}

// An option libcurl refuses fails the request before any contact, naming the option.
TEST(HttpPost, ARefusedOptionFailsTheRequestByName) {
  FakeHttpServer server(replies_in_order({{200, {}, "answer"}, {200, {}, "answer"}}));
  struct Case {
    std::string url_tail;  // libcurl takes no text option of 8,000,000 bytes or more
    long max_redirects;
    std::string option;
  } cases[] = {
      {"?q=" + std::string(8'000'000, 'a'), 5, "CURLOPT_URL"},
      {"", -2, "CURLOPT_MAXREDIRS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    auto request = post_to(server.url() + c.url_tail);
    request.max_redirects = c.max_redirects;
    auto failure = failure_of(http_post(request));
    EXPECT_EQ(failure.kind, HttpFailureKind::Transport);
    EXPECT_EQ(failure.description.rfind("cannot set " + c.option + ": ", 0), 0u) << failure.description;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpPost, CancelEndsAWaitingTransferPromptly) {
  SKIP_TIMING_TEST_UNDER_TSAN();
  FakeHttpServer silent(replies_in_order({{200, {}, "", true}}));
  std::atomic<bool> stop{false};
  auto request = post_to(silent.url());
  request.cancelled = [&] { return stop.load(); };
  auto pending = std::async(std::launch::async, [&] { return http_post(request); });
  ASSERT_TRUE(silent.wait_for_requests(1));
  const auto asked = std::chrono::steady_clock::now();
  stop = true;
  auto outcome = pending.get();
  const auto took = std::chrono::steady_clock::now() - asked;
  auto failure = failure_of(outcome);
  EXPECT_EQ(failure.kind, HttpFailureKind::Cancelled);
  EXPECT_EQ(failure.description, kHttpCancelledText);
  EXPECT_LT(took, 200ms * test::kSanitizerSlowdown);
  EXPECT_TRUE(silent.wait_for_held_close());
}

}  // namespace
}  // namespace ostrel
