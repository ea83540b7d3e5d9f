#include "config/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "config/macro_folder.h"
#include "datafiles/json_files.h"
#include "support/temp_home.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::TempHome;

Settings parsed(const char* json_text, Settings start = default_settings()) {
  auto value = parse_json(json_text);
  EXPECT_TRUE(value.ok()) << json_text;
  parse_settings_with_provider(start, *value);
  return start;
}

TEST(Settings, Defaults) {
  Settings s = default_settings();
  EXPECT_EQ(s.storageMode, "browser");
  EXPECT_EQ(s.aiProvider, "ostrel");
  EXPECT_EQ(s.ostrelTier, "free");
  EXPECT_EQ(s.failsafeCorner, "top-left");
  EXPECT_EQ(s.mcpBridgePort, 50888);
  EXPECT_TRUE(s.mcpBridgeEnabled);
  EXPECT_TRUE(s.desktopAppEnabled);
  EXPECT_TRUE(s.playDesktopAnimations);
  EXPECT_EQ(s.keys, ApiKeys{});
  EXPECT_TRUE(s.warnings.empty());
}

TEST(Settings, BridgePortTakesOnlyWholeNumbersInRange) {
  struct Case {
    const char* json;
    uint16_t port;
  } cases[] = {
      {R"({"mcpBridgePort": 0})", 50888},       {R"({"mcpBridgePort": -1})", 50888},
      {R"({"mcpBridgePort": 65536})", 50888},   {R"({"mcpBridgePort": 50888.5})", 50888},
      {R"({"mcpBridgePort": "50888"})", 50888}, {R"({"mcpBridgePort": 1e3})", 50888},
      {R"({"mcpBridgePort": 1})", 1},           {R"({"mcpBridgePort": 65535})", 65535},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.json).mcpBridgePort, c.port) << c.json;
}

TEST(Settings, FailsafeCorner) {
  Settings off = default_settings();
  off.failsafeCorner = "off";
  struct Case {
    const char* json;
    const char* corner;
  } cases[] = {
      {R"({"failsafeCorner": " off "})", "off"},          {R"({"failsafeCorner": "Off"})", "top-left"},
      {R"({"failsafeCorner": "bottom-right"})", "top-left"}, {R"({"failsafeCorner": ""})", "top-left"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.json, off).failsafeCorner, c.corner) << c.json;
  EXPECT_EQ(parsed(R"({"failsafeCorner": 3})", off).failsafeCorner, "off");
}

TEST(Settings, WrongTypesAndNonObjectsChangeNothing) {
  EXPECT_EQ(parsed("[]"), default_settings());
  EXPECT_EQ(parsed("5"), default_settings());
  EXPECT_EQ(parsed(R"({"storageMode": 1, "mcpBridgeEnabled": "false", "playDesktopAnimations": 0,
                       "keys": [1], "macroDir": null, "aiProvider": {"model": "m"}})"),
            default_settings());

  Settings s = parsed(R"({"storageMode": " tfile ", "macroDir": "\t/m ", "mcpBridgeEnabled": false,
                          "desktopAppEnabled": false, "playDesktopAnimations": false, "extVersion": " 3.1 ",
                          "aiLabel": "Mine", "unknown": 1})");
  EXPECT_EQ(s.storageMode, "tfile");
  EXPECT_EQ(s.macroDir, "/m");
  EXPECT_FALSE(s.mcpBridgeEnabled);
  EXPECT_FALSE(s.desktopAppEnabled);
  EXPECT_FALSE(s.playDesktopAnimations);
  EXPECT_EQ(s.extVersion, "3.1");
  EXPECT_EQ(s.aiLabel, "Mine");
}

TEST(Settings, KeysObjectReplacesOnlyTheNamedKeys) {
  Settings start = default_settings();
  start.keys = {"o", "r", "a", "l", "s"};
  Settings s = parsed(R"({"keys": {"anthropic": 5, "local": " new "}})", start);
  EXPECT_EQ(s.keys, (ApiKeys{"o", "r", "", "new", "s"}));
}

TEST(Settings, AiProviderObjects) {
  Settings start = default_settings();
  start.openRouterModel = "old/model";
  Settings s = parsed(R"({"aiProvider": {"provider": "openrouter", "model": "", "apiKey": "k"}})", start);
  EXPECT_EQ(s.aiProvider, "openrouter");
  EXPECT_EQ(s.keys.openrouter, "k");
  EXPECT_EQ(s.openRouterModel, "old/model");

  s = parsed(R"({"aiProvider": {"provider": "ostrel", "tier": "pro", "installId": " abc "}})");
  EXPECT_EQ(s.ostrelTier, "free");
  EXPECT_EQ(s.keys.ostrelAi, "kestrel-tier-open");
  EXPECT_EQ(s.installId, "abc");

  s = parsed(R"({"aiProvider": {"provider": "ostrel", "tier": "pro", "apiKey": "PRO-1", "label": "L"}})");
  EXPECT_EQ(s.ostrelTier, "pro");
  EXPECT_EQ(s.keys.ostrelAi, "PRO-1");
  EXPECT_EQ(s.aiLabel, "L");

  s = parsed(R"({"aiProvider": {"provider": "local", "model": "llama", "baseURL": "http://h:1/v1", "apiKey": "x",
                                "extVersion": "9"}})");
  EXPECT_EQ(s.localAIModel, "llama");
  EXPECT_EQ(s.localAIBaseURL, "http://h:1/v1");
  EXPECT_EQ(s.keys.local, "x");
  EXPECT_EQ(s.extVersion, "9");

  s = parsed(R"({"aiProvider": {"provider": "anthropic", "model": "claude", "baseURL": "ignored"}})");
  EXPECT_EQ(s.anthropicModel, "claude");
  EXPECT_EQ(s.localAIBaseURL, "");

  // Without a provider text the object is ignored whole; the text form still applies.
  EXPECT_EQ(parsed(R"({"aiProvider": {"provider": " ", "apiKey": "k"}})"), default_settings());
  EXPECT_EQ(parsed(R"({"aiProvider": " local "})").aiProvider, "local");
}

TEST(Settings, ToJsonHasThe13Keys) {
  Json j = settings_to_json(default_settings());
  EXPECT_EQ(to_compact_json(j),
            R"({"aiProvider":"ostrel","anthropicModel":"","desktopAppEnabled":true,"failsafeCorner":"top-left",)"
            R"("localAIBaseURL":"","localAIModel":"","macroDir":"","mcpBridgeEnabled":true,"mcpBridgePort":50888,)"
            R"("openRouterModel":"","ostrelTier":"free","playDesktopAnimations":true,"storageMode":"browser"})");
  EXPECT_EQ(to_compact_json(keys_to_json({"a", "b", "c", "d", "e"})),
            R"({"anthropic":"c","local":"d","ocrSpace":"e","openrouter":"b","ostrelAi":"a"})");
}

TEST(Settings, ParseKeysJson) {
  auto keys = parse_keys_json(*parse_json(R"({"ostrelAi": " abc ", "openrouter": 1, "ocrSpace": "o"})"));
  EXPECT_EQ(keys, (ApiKeys{"abc", "", "", "", "o"}));
  EXPECT_EQ(parse_keys_json(Json::array()), ApiKeys{});
}

TEST(Settings, SaveMergesBothFilesAndKeepsOtherKeys) {
  TempHome home;
  const fs::path dir = home.home() / "ostrel";
  fs::create_directories(dir);
  std::ofstream(dir / "settings.json") << R"({"extensionOnly": {"x": 1}, "mcpBridgePort": 1})";
  std::ofstream(dir / "keys.json") << R"({"_comment": "mine", "ostrelAi": "old"})";

  Settings s = default_settings();
  s.mcpBridgePort = 51000;
  s.macroDir = home.root().string() + "/mine";
  s.keys.anthropic = "sk-1";
  ASSERT_TRUE(save_settings(s).ok());

  auto settings = load_json_file(dir / "settings.json");
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(settings->size(), 14u);
  EXPECT_EQ((*settings)["extensionOnly"]["x"], 1);
  EXPECT_EQ((*settings)["mcpBridgePort"], 51000);
  auto keys = load_json_file(dir / "keys.json");
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ((*keys)["_comment"], "mine");
  EXPECT_EQ((*keys)["ostrelAi"], "");
  EXPECT_EQ((*keys)["anthropic"], "sk-1");
  struct stat st{};
  ASSERT_EQ(::stat((dir / "keys.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The macro folder follows the saved setting at once.
  EXPECT_EQ(macro_dir(), home.root() / "mine");
  set_macro_dir_override("");
}

TEST(Settings, SaveStopsAtABrokenSettingsFile) {
  TempHome home;
  const fs::path dir = home.home() / "ostrel";
  fs::create_directories(dir);
  std::ofstream(dir / "settings.json") << "{broken";
  auto saved = save_settings(default_settings());
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().text().find("invalid JSON in"), std::string::npos) << saved.error().text();
  EXPECT_FALSE(fs::exists(dir / "keys.json"));
}

}  // namespace
}  // namespace ostrel
