#include "links/extension/status_message.h"

#include <gtest/gtest.h>

#include "config/settings.h"
#include "shared/shared_state.h"
#include "support/temp_home.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

struct StatusMessageTest : ::testing::Test {
  test::TempHome home;
  SharedState state{default_settings()};
};

TEST_F(StatusMessageTest, BeforeAnyRun) {
  const Json status = build_status_message(state);
  EXPECT_EQ(status["type"], "status");
  EXPECT_EQ(status["appVersion"], "2.1.41");
  EXPECT_EQ(status["hostVersion"], "2.1.41");
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["engineRunning"], false);
  EXPECT_EQ(status["runName"], "");
  EXPECT_EQ(status["runtimeS"], 0.0);
  EXPECT_EQ(status["lastResult"], "");
  EXPECT_EQ(status["mcp"], (Json{{"status", "off"}, {"tool", ""}}));
  EXPECT_EQ(status["settings"], settings_to_json(default_settings()));
  EXPECT_EQ(status["editor"], (Json{{"name", ""}, {"dirty", false}}));
  EXPECT_TRUE(status["permissions"].is_object());
  const std::string home_dir = status["homeDir"];
  EXPECT_EQ(status["settingsPath"], home_dir + "/settings.json");
  EXPECT_EQ(status["keysPath"], home_dir + "/keys.json");
  EXPECT_EQ(status["dataDir"], home.data_folder().string());
  EXPECT_TRUE(std::filesystem::is_directory(status["macroDir"].get<std::string>()));
}

TEST_F(StatusMessageTest, AfterRunsAndWhileTheBrowserPlays) {
  // Ten seconds after a two-second run.
  state.run.lock()->name = "demo.d.js";
  state.run.lock()->started_at = std::chrono::steady_clock::now() - 12s;
  state.run.lock()->outcome = RunOutcome::failed("whatever it said");
  Json status = build_status_message(state);
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["runName"], "demo.d.js");
  EXPECT_EQ(status["lastResult"], "failed");
  EXPECT_NEAR(status["runtimeS"].get<double>(), 12.0, 1.0);

  state.run.lock()->outcome = RunOutcome::succeeded("");
  EXPECT_EQ(build_status_message(state)["lastResult"], "ok");

  state.browser_run.replace(BrowserRun{"app-1", "page.js", 1});
  status = build_status_message(state);
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["engineRunning"], false);

  state.engine_running = true;
  state.mcp_status.replace("connected");
  state.mcp_calls.lock()->calls = {ActiveToolCall{1, "Claude: run_macro"}, ActiveToolCall{2, "Claude: list_macros"}};
  status = build_status_message(state);
  EXPECT_EQ(status["engineRunning"], true);
  EXPECT_EQ(status["mcp"], (Json{{"status", "connected"}, {"tool", "Claude: run_macro · Claude: list_macros"}}));
}

TEST(StatusSignature, FourValuesOnly) {
  const Json status = {{"running", true}, {"lastResult", "ok"}, {"mcp", {{"status", "off"}, {"tool", "x"}}},
                       {"editor", {{"name", "a|b"}, {"dirty", true}}}, {"runtimeS", 3.5}};
  EXPECT_EQ(status_signature(status), R"(true|"ok"|"off"|"a|b")");
  EXPECT_EQ(status_signature(Json::object()), "null|null|null|null");
}

// The status push compares cheap signatures on idle passes; they must be the
// signatures of the messages that would be built.
TEST_F(StatusMessageTest, CurrentSignatureIsTheBuiltMessagesSignature) {
  const auto same = [&] { return current_status_signature(state) == status_signature(build_status_message(state)); };
  EXPECT_TRUE(same());
  state.editor_state.replace(EditorState{"é \"quoted\".js", "", false});
  state.mcp_status.replace("connected");
  state.run.lock()->outcome = RunOutcome::failed("x");
  EXPECT_TRUE(same());
  state.browser_run.replace(BrowserRun{"app-1", "page.js", 1});
  EXPECT_TRUE(same());
  state.run.lock()->outcome = RunOutcome::succeeded("");
  state.engine_running = true;
  EXPECT_TRUE(same());
}

}  // namespace
}  // namespace ostrel
