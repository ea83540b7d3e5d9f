#pragma once
// Runs macros through start_macro_run on real SpiderMonkey and reads back
// what they logged.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/macro_run.h"
#include "shared/shared_state.h"
#include "support/scoped_env.h"
#include "support/wait.h"

namespace ostrel::test {

using namespace std::chrono_literals;

class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest();

  // Starts the macro; false when the start is refused.
  bool start(std::string source, std::string name = "test.d.js");
  bool start(RunRequest request, EngineConfig config = default_engine_config());
  // Waits for the active run to end (and fails the test after 30 s).
  void wait_for_end();
  // Starts the macro and waits for its end.
  RunOutcome run(std::string source, std::string name = "test.d.js");
  RunOutcome run(RunRequest request, EngineConfig config);
  // Waits until a log line has exactly this text.
  bool wait_for_line(const std::string& text, std::chrono::milliseconds timeout = 30s);

  RunRequest request(std::string source, std::string name = "test.d.js") const;
  std::vector<LogEntry> log() const;
  std::vector<std::string> texts() const;  // the log's texts, oldest first
  std::optional<LogEntry> line_with(const std::string& text) const;
  std::optional<LogEntry> last_line() const;
  RunOutcome outcome() const;

  ScopedEnv env_;
  std::shared_ptr<SharedState> state_ = std::make_shared<SharedState>(default_settings());
};

}  // namespace ostrel::test
