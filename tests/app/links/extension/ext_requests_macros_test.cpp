// Requests that read and write the macro folder and the settings files,
// over a real loopback connection, checked on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/macro_folder.h"
#include "datafiles/folders.h"
#include "datafiles/json_files.h"
#include "ext_requests_fixture.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;

// The reply to one request.
Json ask(WsTestClient& client, const Json& request, const std::string& reply_type) {
  client.send_json(request);
  auto reply = client.next_of_type(reply_type);
  EXPECT_TRUE(reply) << request;
  return reply ? *reply : Json();
}

TEST_F(ExtRequestsTest, GetMacroReadsByFolderRelativeName) {
  put_macro("x.js", "osr.log('x');\n");
  put_macro("sub/y.d.js", "osr.log('y');\n");
  put_macro("bytes.js", "\xff\xfe");
  start_server();
  auto client = admitted();
  const std::pair<std::string, std::string> found[] = {
      {"x.js", "osr.log('x');\n"}, {"../x.js", "osr.log('x');\n"}, {"sub\\y.d.js", "osr.log('y');\n"}};
  for (const auto& [name, script] : found) {
    client->send_json({{"type", "get_macro"}, {"name", name}, {"id", 3}});
    auto reply = client->next_json();
    while (reply && (*reply)["type"] != "macro" && (*reply)["type"] != "error") reply = client->next_json();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Json{{"type", "macro"}, {"name", name}, {"script", script}}));
  }
  const std::pair<Json, std::string> failed[] = {
      {Json{{"type", "get_macro"}}, "get_macro : Is a directory (os error 21)"},
      {Json{{"type", "get_macro"}, {"name", "nope.js"}}, "get_macro nope.js: No such file or directory (os error 2)"},
      {Json{{"type", "get_macro"}, {"name", "bytes.js"}}, "get_macro bytes.js: the file is not valid UTF-8 text"},
      {Json{{"type", "get_macro"}, {"name", std::string("x.js\0.txt", 9)}},
       std::string("get_macro x.js\0.txt: Invalid argument (os error 22)", 51)},
  };
  for (const auto& [request, message] : failed) {
    EXPECT_EQ(ask(*client, request, "error"), (Json{{"type", "error"}, {"message", message}}));
  }
}

TEST_F(ExtRequestsTest, SaveMacroWritesDirectlyInTheFolder) {
  put_macro("keep.js", "old");
  start_server();
  auto client = admitted();
  struct Case {
    Json request;
    std::string saved;
    std::string content;
  };
  const Case cases[] = {
      {Json{{"name", "a/b\\x"}, {"script", "one"}}, "a_b_x.js", "one"},
      {Json{{"name", "a.JS"}, {"script", "two"}}, "a.JS.js", "two"},
      {Json{{"name", "keep.js"}, {"script", "new"}}, "keep.js", "new"},
      {Json{{"name", "../up.js"}}, ".._up.js", ""},
      {Json{{"script", "nameless"}}, ".js", "nameless"},
  };
  for (const Case& c : cases) {
    Json request = c.request;
    request["type"] = "save_macro";
    const Json reply = ask(*client, request, "macros");
    EXPECT_EQ(reply["saved"], c.saved);
    EXPECT_EQ(read_file(macros_ / c.saved), c.content) << c.saved;
  }
  // The list skips names beginning with "."; nothing was written outside.
  const Json listed = ask(*client, {{"type", "list_macros"}}, "macros");
  EXPECT_EQ(listed, (Json{{"type", "macros"},
                          {"names", {"a.JS.js", "a_b_x.js", "keep.js"}},
                          {"dir", macros_.string()}}));
  EXPECT_FALSE(fs::exists(macros_.parent_path() / "up.js"));

  // A NUL would end the name early at the system: "x.js" must not be written.
  const Json nul = ask(*client, {{"type", "save_macro"}, {"name", std::string("x.js\0.sh", 8)}}, "error");
  EXPECT_EQ(nul["message"], "save_macro: Invalid argument (os error 22)");
  EXPECT_FALSE(fs::exists(macros_ / "x.js"));
}

TEST_F(ExtRequestsTest, FailedSaveLeavesNoPartialFile) {
  fs::create_directories(macros_ / "taken.js" / "inside");
  start_server();
  auto client = admitted();
  const Json reply = ask(*client, {{"type", "save_macro"}, {"name", "taken"}, {"script", "x"}}, "error");
  EXPECT_EQ(reply["message"].get<std::string>().rfind("save_macro: ", 0), 0u) << reply;
  EXPECT_TRUE(fs::is_directory(macros_ / "taken.js" / "inside"));
  for (const auto& entry : fs::directory_iterator(macros_)) {
    EXPECT_EQ(entry.path().filename(), "taken.js") << "left behind: " << entry.path();
  }
}

TEST_F(ExtRequestsTest, GetSettingsAndStatus) {
  {
    auto live = state->settings.lock();
    live->keys.anthropic = "sk-ant-test";
    live->installId = "ABCD7315EFGH";
    live->failsafeCorner = "off";
  }
  start_server();
  auto client = admitted();
  const Json reply = ask(*client, {{"type", "get_settings"}}, "settings");
  EXPECT_EQ(reply["settings"]["failsafeCorner"], "off");
  EXPECT_EQ(reply["keys"], (Json{{"ostrelAi", ""}, {"openrouter", ""}, {"anthropic", "sk-ant-test"}, {"local", ""},
                                 {"ocrSpace", ""}}));
  EXPECT_EQ(reply["installId"], "ABCD7315EFGH");
  ASSERT_TRUE(reply["paths"].is_object()) << reply;
  EXPECT_EQ(reply["paths"]["settingsPath"], (resolve_home_dir() / "settings.json").string());

  const Json status = ask(*client, {{"type", "get_status"}}, "status");
  EXPECT_EQ(status["settings"]["failsafeCorner"], "off");
  EXPECT_EQ(status["macroDir"], macros_.string());
}

TEST_F(ExtRequestsTest, SetSettingsMergesIntoTheFilesOnDisk) {
  const fs::path home = resolve_home_dir();
  const uint16_t port = state->settings.copy().mcpBridgePort;
  fs::create_directories(home);
  std::ofstream(home / "settings.json") << R"({"extra": 1, "mcpBridgePort": 4})";
  std::ofstream(home / "keys.json") << R"({"other": "kept"})";
  const fs::path other_macros = macros_.parent_path() / "other macros";
  fs::create_directories(other_macros);
  std::ofstream(other_macros / "there.js") << "x";

  start_server();
  auto client = admitted();
  client->send_json({{"type", "set_settings"},
                     {"settings",
                      {{"mcpBridgePort", 0},
                       {"failsafeCorner", "bottom-right"},
                       {"macroDir", "  " + other_macros.string() + " \n"},
                       {"keys", {{"anthropic", " sk-ant-secret "}}},
                       {"unknownKey", 5}}}});
  auto ok = client->next_of_type("set_settings_ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (Json{{"type", "set_settings_ok"}}));
  auto status = client->next_json();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["type"], "status");

  auto settings = load_json_file(home / "settings.json");
  ASSERT_TRUE(settings.ok()) << settings.error().text();
  EXPECT_EQ((*settings)["mcpBridgePort"], port);
  EXPECT_EQ((*settings)["failsafeCorner"], "top-left");
  EXPECT_EQ((*settings)["macroDir"], other_macros.string());
  EXPECT_EQ((*settings)["extra"], 1);
  EXPECT_FALSE(settings->contains("unknownKey"));
  auto keys = load_json_file(home / "keys.json");
  ASSERT_TRUE(keys.ok()) << keys.error().text();
  EXPECT_EQ((*keys)["anthropic"], "sk-ant-secret");
  EXPECT_EQ((*keys)["other"], "kept");
  EXPECT_EQ(state->settings.copy().keys.anthropic, "sk-ant-secret");

  EXPECT_TRUE(log_contains("settings updated by the browser extension"));
  EXPECT_FALSE(log_contains("sk-ant-secret"));
  const Json listed = ask(*client, {{"type", "list_macros"}}, "macros");
  EXPECT_EQ(listed["dir"], other_macros.string());
  EXPECT_EQ(listed["names"], (Json{"there.js"}));
}

TEST_F(ExtRequestsTest, SetSettingsThatCannotBeSavedStillAnswersTheStatus) {
  const fs::path home = resolve_home_dir();
  fs::create_directories(home / "settings.json" / "inside");
  start_server();
  auto client = admitted();
  client->send_json({{"type", "set_settings"}, {"settings", {{"failsafeCorner", "off"}}}});
  auto error = client->next_of_type("error");
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["message"].get<std::string>().rfind("settings not saved: ", 0), 0u) << *error;
  auto status = client->next_json();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["type"], "status");
  // The change stays in the live settings.
  EXPECT_EQ((*status)["settings"]["failsafeCorner"], "off");
  EXPECT_FALSE(log_contains("settings updated by the browser extension"));
}

}  // namespace
}  // namespace ostrel::test
