#pragma once
// The extension endpoint with its real request handlers, real runs on
// SpiderMonkey (with no X server: host calls of a run fail at once) and a
// private macro folder.

#include <filesystem>
#include <string>
#include <vector>

#include "ext_link_fixture.h"
#include "support/scoped_env.h"

namespace ostrel::test {

class ExtRequestsTest : public ExtLinkTest {
 protected:
  ExtRequestsTest();
  ~ExtRequestsTest() override;

  // Writes a macro into the macro folder.
  void put_macro(const std::string& name, const std::string& text);
  std::string read_file(const std::filesystem::path& path);

  // Sends "ping" and reads up to its "pong": every request sent before has
  // been handled once it returns. Answers the messages that came first.
  std::vector<Json> handled(WsTestClient& client);

  // The texts of the "log" messages up to the first message of `type`, which
  // goes into *last.
  std::vector<std::string> log_texts_until(WsTestClient& client, const std::string& type, Json* last);

  // Waits for the active run to end.
  void wait_run_ended();

  // An admitted client that cannot play browser macros.
  std::unique_ptr<WsTestClient> viewer() { return admitted(Json{{"type", "hello"}, {"browser", "Viewer"}}); }

  ScopedEnv env_;
  std::filesystem::path macros_;
};

}  // namespace ostrel::test
