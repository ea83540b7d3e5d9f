// A host that a browser started (its arguments say so) keeps every reply
// within the browser's limit on a message, past which the browser would drop
// the port: run_process cuts its output to fit, any other answer too long
// becomes an error that names its size and the limit, and the port goes on.
// Started with "--native-host" alone, the host answers in full.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/base64.h"
#include "dispatch/native_host_loop.h"
#include "support/native_client.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// 409,600 ESC bytes on each stream: each is written as \u001b, six bytes.
const Json kEscapeFlood{{"fileName", "sh"},
                        {"arguments",
                         "-c 'head -c 409600 /dev/zero | tr \"\\0\" \"\\033\"; "
                         "head -c 409600 /dev/zero | tr \"\\0\" \"\\033\" >&2'"},
                        {"waitForExit", true}};

// Sends one request and answers the reply's body; fails the test when none comes.
std::string reply_body(test::NativeHostClient& host, const Json& request) {
  EXPECT_TRUE(host.send_body(to_compact_json(request)));
  auto body = host.read_body();
  EXPECT_TRUE(body) << host.stderr_text();
  return body.value_or("");
}

bool only(const Json& text, char c) {
  const auto& s = text.get_ref<const std::string&>();
  return s.find_first_not_of(c) == std::string::npos;
}

TEST(BrowserStartedHost, KeepsEveryReplyWithinTheBrowsersLimit) {
  test::TempDir dir;
  const fs::path big = dir.path() / "big.bin";
  test::write_file(big, std::string(787000, 'b'));
  const std::vector<std::vector<std::string>> browser_starts = {
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/", "--parent-window=0"},
      {"/home/user/.mozilla/native-messaging-hosts/com.ostrel.desktop.json", "ostrel@example.org"},
  };
  for (const auto& args : browser_starts) {
    SCOPED_TRACE(args.front());
    test::NativeHostClient host(args);
    ASSERT_TRUE(host.started());

    const std::string flood = reply_body(host, {{"id", 1}, {"method", "run_process"}, {"params", kEscapeFlood}});
    EXPECT_LE(flood.size(), kBrowserMessageLimit);
    EXPECT_GT(flood.size(), kBrowserMessageLimit - 64) << "the cut keeps what fits";
    const Json cut = Json::parse(flood)["result"];
    EXPECT_EQ(cut["outputTruncated"], true);
    EXPECT_EQ(cut["exitCode"], 0);
    EXPECT_EQ(cut["stdout"].get<std::string>().size(), cut["stderr"].get<std::string>().size());
    EXPECT_TRUE(only(cut["stdout"], '\x1b') && only(cut["stderr"], '\x1b'));

    const Json read{{"id", 2}, {"method", "read_all_bytes"}, {"params", {{"path", big.string()}}}};
    const size_t full = to_compact_json(
        Json{{"id", 2}, {"result", {{"content", base64_encode(std::string(787000, 'b'))}, {"errorCode", 0}}}})
                            .size();
    EXPECT_EQ(reply_body(host, read),
              to_compact_json(Json{{"error",
                                    {{"message", "reply_too_large: the reply of " + std::to_string(full) +
                                                     " bytes is longer than the limit of 1048576 bytes"}}},
                                   {"id", 2}}));

    // The port goes on.
    EXPECT_EQ(reply_body(host, {{"id", 3}, {"method", "get_version"}}), R"({"id":3,"result":"2.1.41"})");
    host.close_input();
    EXPECT_EQ(host.wait_exit(), 0) << host.stderr_text();
  }
}

TEST(BrowserStartedHost, AHostStartedOtherwiseAnswersInFull) {
  test::NativeHostClient host({"--native-host"});
  ASSERT_TRUE(host.started());
  const Json full =
      Json::parse(reply_body(host, {{"id", 1}, {"method", "run_process"}, {"params", kEscapeFlood}}))["result"];
  EXPECT_EQ(full["stdout"], std::string(409600, '\x1b'));
  EXPECT_EQ(full["stderr"], std::string(409600, '\x1b'));
  EXPECT_EQ(full["outputTruncated"], false);
}

}  // namespace
}  // namespace ostrel
