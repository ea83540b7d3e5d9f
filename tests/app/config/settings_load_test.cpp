#include "config/settings_load.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>

#include "common/file_io.h"
#include "config/macro_folder.h"
#include "datafiles/folders.h"
#include "datafiles/json_files.h"
#include "support/scoped_env.h"
#include "support/process_state.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::write_file;
using test::read_file;
using test::ScopedEnv;
using test::TempHome;

mode_t file_mode(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

bool has_warning(const Settings& s, const std::string& text) {
  return std::find(s.warnings.begin(), s.warnings.end(), text) != s.warnings.end();
}

std::string warnings_text(const Settings& s) {
  std::string out;
  for (const auto& w : s.warnings) out += w + "\n";
  return out;
}

bool is_install_id(const std::string& id) {
  static const std::regex form("[ABCDEFGHJKLMNPQRSTUVWXYZabcdefghjkmnpqrstuvwxyz2-9]{8}7315"
                               "[ABCDEFGHJKLMNPQRSTUVWXYZabcdefghjkmnpqrstuvwxyz2-9]{8}");
  return std::regex_match(id, form);
}

struct SettingsLoad : ::testing::Test {
  TempHome home;
  fs::path dir = home.home() / "ostrel";
  fs::path config = home.data_folder() / "config.json";
  void SetUp() override { set_macro_dir_override(""); }
  void TearDown() override { set_macro_dir_override(""); }
};

TEST_F(SettingsLoad, FirstStartCreatesEverything) {
  Settings s = load_settings_at_start();

  // settings.json: generated from defaults (nothing to migrate).
  auto settings = load_json_file(dir / "settings.json");
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(*settings, settings_to_json(default_settings()));
  EXPECT_TRUE(has_warning(s, "created " + (dir / "settings.json").string() + " (migrated from the app's config.json)"))
      << warnings_text(s);

  // keys.json: owner-only, with the comment and the placeholder.
  const fs::path keys_path = dir / "keys.json";
  EXPECT_EQ(file_mode(keys_path), 0600u);
  EXPECT_EQ(read_file(keys_path),
            "{\n"
            "  \"_comment\": \"API keys for Ostrel (extension and desktop app). This file holds SECRETS: do not zip, "
            "sync or commit it. \\\"kestrel-tier-open\\\" = the Ostrel free tier (same as no key); replace it with "
            "your PRO key to move up.\",\n"
            "  \"anthropic\": \"\",\n"
            "  \"local\": \"\",\n"
            "  \"ocrSpace\": \"\",\n"
            "  \"openrouter\": \"\",\n"
            "  \"ostrelAi\": \"kestrel-tier-open\"\n"
            "}\n");
  EXPECT_EQ(s.keys.ostrelAi, "kestrel-tier-open");
  EXPECT_TRUE(has_warning(s, "created " + keys_path.string() + " with the free-tier placeholder"));

  // settings.example.json: twelve comment lines and the 13 keys with their defaults.
  auto example = load_json_file(dir / "settings.example.json");
  ASSERT_TRUE(example.ok());
  ASSERT_TRUE((*example)["_comment"].is_array());
  EXPECT_EQ((*example)["_comment"].size(), 12u);
  EXPECT_EQ((*example)["_comment"][3], "Secrets (API keys) never go here — see keys.json.");
  Json without_comment = *example;
  without_comment.erase("_comment");
  EXPECT_EQ(without_comment, settings_to_json(default_settings()));

  // Install id: new, in the service's format, stored, and without a warning.
  EXPECT_TRUE(is_install_id(s.installId)) << s.installId;
  auto cfg = load_json_file(config);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ((*cfg)["installId"], s.installId);
  for (const auto& w : s.warnings) EXPECT_EQ(w.find("install id"), std::string::npos) << w;

  // The files folder and the macro folder exist.
  EXPECT_TRUE(fs::is_directory(home.data_folder() / "files"));
  EXPECT_TRUE(fs::is_directory(dir / "macros"));
}

TEST_F(SettingsLoad, SecondLoadCreatesNothingAndKeepsTheId) {
  Settings first = load_settings_at_start();
  const auto stamps = settings_file_stamps();
  ASSERT_TRUE(stamps.settings_json && stamps.keys_json && stamps.config_json);
  write_file(dir / "settings.example.json", "{\"mine\": true}\n");

  Settings second = load_settings_at_start();
  EXPECT_TRUE(second.warnings.empty()) << warnings_text(second);
  EXPECT_EQ(second.installId, first.installId);
  EXPECT_EQ(settings_file_stamps(), stamps);
  EXPECT_EQ(read_file(dir / "settings.example.json"), "{\"mine\": true}\n");
}

TEST_F(SettingsLoad, MigratesTheDataFolderConfig) {
  const std::string m = (home.root() / "m").string();
  write_file(config, R"({"mcpBridgePort": 51000, "homeDir": "", "macroDir": ")" + m + "\"}");
  Settings s = load_settings_at_start();
  auto settings = load_json_file(dir / "settings.json");
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(settings->size(), 13u);
  EXPECT_EQ((*settings)["macroDir"], m);
  EXPECT_EQ((*settings)["mcpBridgePort"], 51000);
  EXPECT_EQ(s.macroDir, m);
  EXPECT_EQ(s.mcpBridgePort, 51000);
  EXPECT_TRUE(has_warning(s, "created " + (dir / "settings.json").string() + " (migrated from the app's config.json)"));
  // The config keeps its own keys next to the new install id.
  auto cfg = load_json_file(config);
  EXPECT_TRUE(cfg->contains("homeDir"));
  EXPECT_TRUE(cfg->contains("installId"));
}

TEST_F(SettingsLoad, BrokenSettingsFileIsLeftAloneAndKeysStillLoad) {
  write_file(dir / "settings.json", "{\"mcpBridgePort\": 1,");
  write_file(dir / "keys.json", R"({"ostrelAi": "  abc  ", "anthropic": "sk"})");
  Settings s = load_settings_at_start();
  EXPECT_EQ(read_file(dir / "settings.json"), "{\"mcpBridgePort\": 1,");
  EXPECT_EQ(s.mcpBridgePort, 50888);
  EXPECT_EQ(s.keys.ostrelAi, "abc");
  EXPECT_EQ(s.keys.anthropic, "sk");
  ASSERT_FALSE(s.warnings.empty());
  EXPECT_TRUE(std::regex_match(s.warnings[0], std::regex("invalid JSON in " + (dir / "settings.json").string() +
                                                           ": .* — keeping defaults until it is fixed")))
      << s.warnings[0];
}

TEST_F(SettingsLoad, NonObjectSettingsAndKeys) {
  for (const char* text : {"[]", "5"}) {
    write_file(dir / "settings.json", text);
    write_file(dir / "keys.json", "[]");
    Settings s = load_settings_at_start();
    EXPECT_EQ(s.warnings.at(0), (dir / "settings.json").string() + " is not a JSON object — using defaults");
    EXPECT_EQ(s.keys, ApiKeys{});
    EXPECT_EQ(s.warnings.size(), 1u) << warnings_text(s);  // keys.json [] is no problem
  }
}

TEST_F(SettingsLoad, BrokenKeysFileIsReportedAndKept) {
  write_file(dir / "keys.json", "{");
  Settings s = load_settings_at_start();
  EXPECT_EQ(read_file(dir / "keys.json"), "{");
  EXPECT_EQ(s.keys, ApiKeys{});
  bool found = false;
  for (const auto& w : s.warnings) found |= w.ends_with(" — keys unavailable until it is fixed");
  EXPECT_TRUE(found) << warnings_text(s);
}

TEST_F(SettingsLoad, WarningsNameThePlaceOfAFaultNeverTheText) {
  write_file(dir / "keys.json", R"({"anthropic": "sk-ant-SECRET-abcdef123456" x})");
  write_file(dir / "settings.json", "{\"keys\": {\"anthropic\": \"sk-ant-SEC\x01RET\"}}");
  Settings s = load_settings_at_start();
  EXPECT_TRUE(has_warning(s, "invalid JSON in " + (dir / "settings.json").string() +
                                 ": line 1, column 35: control character in a string — keeping defaults until it is "
                                 "fixed"))
      << warnings_text(s);
  EXPECT_TRUE(has_warning(s, "invalid JSON in " + (dir / "keys.json").string() +
                                 ": line 1, column 44: invalid literal — keys unavailable until it is fixed"))
      << warnings_text(s);
  EXPECT_EQ(warnings_text(s).find("SEC"), std::string::npos) << warnings_text(s);
}

// config.json names the home folder: one that cannot be used is reported as
// the settings files are (the place and kind of a JSON fault, never its
// text), and one that is not a regular file is refused without waiting.
TEST_F(SettingsLoad, AConfigFileThatCannotBeUsedIsReported) {
  const std::string meanwhile = " — using the default home folder until it is fixed";
  struct Case {
    std::function<void()> make;
    std::string warning;
  };
  const Case cases[] = {
      {[&] { write_file(config, "{\"homeDir\": \n  [1,2"); },
       "invalid JSON in " + config.string() + ": line 2, column 7: unexpected end of input" + meanwhile},
      {[&] { write_file(config, R"({"homeDir": "/home/u/SECRET-place" x})"); },
       "invalid JSON in " + config.string() + ": line 1, column 36: invalid literal" + meanwhile},
      {[&] { write_file(config, R"(["/home/u/elsewhere"])"); },
       config.string() + " is not a JSON object" + meanwhile},
      {[&] { ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0); },
       config.string() + ": unreadable: not a regular file" + meanwhile},
      {[&] { fs::create_directories(config); },
       config.string() + ": unreadable: Is a directory (os error 21)" + meanwhile},
  };
  for (const Case& c : cases) {
    fs::remove_all(config);
    c.make();
    const Settings s = load_settings_at_start();
    EXPECT_EQ(s.warnings.at(0), c.warning) << warnings_text(s);
    EXPECT_EQ(warnings_text(s).find("SECRET"), std::string::npos) << warnings_text(s);
    // The settings live in the default home folder meanwhile.
    EXPECT_TRUE(fs::exists(dir / "settings.json"));
  }
  fs::remove_all(config);
  const Settings fixed = load_settings_at_start();
  for (const auto& w : fixed.warnings) EXPECT_EQ(w.find("config.json"), std::string::npos) << w;
}

// What is not a regular file in place of a settings file is refused at once,
// and the warning says which file it is.
TEST_F(SettingsLoad, WarningsOfUnreadableFilesNameThem) {
  fs::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "settings.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "keys.json").c_str(), 0600), 0);
  Settings s = load_settings_at_start();
  EXPECT_EQ(s.warnings, (std::vector<std::string>{
                            (dir / "settings.json").string() +
                                ": unreadable: not a regular file — keeping defaults until it is fixed",
                            (dir / "keys.json").string() +
                                ": unreadable: not a regular file — keys unavailable until it is fixed",
                        }));
  s = reload_settings(s);
  EXPECT_EQ(s.warnings, (std::vector<std::string>{
                            (dir / "settings.json").string() +
                                ": unreadable: not a regular file — keeping the settings in force until it reads "
                                "well again",
                            (dir / "keys.json").string() +
                                ": unreadable: not a regular file — keeping the keys in force until it reads well "
                                "again",
                        }));
}

// The start removes what killed saves of the program's own files left in the
// home and data folders. The same names elsewhere, and other files' names that
// look alike, are the user's: the home folder may be any folder.
TEST_F(SettingsLoad, StartRemovesWhatCrashedSavesLeft) {
  (void)load_settings_at_start();
  const std::string ended = std::to_string(test::ended_process_id());
  const std::string self = std::to_string(::getpid());
  const fs::path files = home.data_folder() / "files";
  fs::create_directories(files);
  const fs::path stale[] = {dir / ("settings.json." + ended + ".tmp"),
                            dir / ("keys.json." + ended + ".tmp"),
                            dir / ("settings.example.json." + ended + ".tmp"),
                            dir / (".settings.json.ostrel-writing." + ended + ".3.tmp"),
                            home.data_folder() / ("config.json." + ended + ".tmp"),
                            home.data_folder() / (".selftest.json.ostrel-writing." + ended + ".1.tmp"),
                            // an earlier process's of this one's id (a container's start)
                            dir / ("keys.json." + self + ".tmp"),
                            home.data_folder() / (".selftest.json.ostrel-writing." + self + ".2.tmp")};
  const fs::path kept[] = {dir / json_save_temporary_name("keys.json"),  // a save under way
                           files / ("settings.json." + ended + ".tmp"),
                           files / ("config.json." + ended + ".tmp"),
                           dir / ("export.json." + ended + ".tmp"),
                           dir / ("settings.json." + ended + ".4.tmp"),
                           dir / ("data.json.4194305.2.tmp"),
                           home.data_folder() / ("notes.json." + ended + ".tmp")};
  for (const auto& p : stale) write_file(p, "{\"ostrelAi\": \"");
  for (const auto& p : kept) write_file(p, "{");

  // Nothing needs writing at this start.
  const auto stamps = settings_file_stamps();
  Settings s = load_settings_at_start();
  EXPECT_EQ(settings_file_stamps(), stamps);
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST_F(SettingsLoad, ProviderObjectInSettingsIsApplied) {
  write_file(dir / "settings.json",
             R"({"aiProvider": {"provider": "local", "model": "qwen", "installId": "ignored"}, "failsafeCorner": "off"})");
  Settings s = load_settings_at_start();
  EXPECT_EQ(s.aiProvider, "local");
  EXPECT_EQ(s.localAIModel, "qwen");
  EXPECT_EQ(s.failsafeCorner, "off");
  EXPECT_TRUE(is_install_id(s.installId));
}

TEST_F(SettingsLoad, InstallIdReplacement) {
  write_file(config, R"({"installId": "app-1234567890"})");
  Settings s = load_settings_at_start();
  ASSERT_TRUE(is_install_id(s.installId));
  EXPECT_TRUE(has_warning(s, "install id app-… replaced by " + s.installId.substr(0, 4) +
                                 "… (the AI proxy's free-tier format)"))
      << warnings_text(s);
  for (const auto& w : s.warnings) EXPECT_EQ(w.find(s.installId), std::string::npos) << w;
  EXPECT_EQ((*load_json_file(config))["installId"], s.installId);

  // Any other stored id is kept as it is, blanks included.
  write_file(config, R"({"installId": " custom id "})");
  s = load_settings_at_start();
  EXPECT_EQ(s.installId, " custom id ");

  // An empty id (or one that is not text) is replaced without a warning.
  write_file(config, R"({"installId": ""})");
  s = load_settings_at_start();
  EXPECT_TRUE(is_install_id(s.installId));
  for (const auto& w : s.warnings) EXPECT_EQ(w.find("install id"), std::string::npos) << w;
}

TEST(InstallId, FormatAndVariety) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = make_install_id();
    ASSERT_EQ(id.size(), 20u);
    EXPECT_EQ(id.substr(8, 4), "7315");
    for (size_t k = 0; k < id.size(); ++k) {
      if (k >= 8 && k < 12) continue;
      EXPECT_NE(kInstallIdAlphabet.find(id[k]), std::string_view::npos) << id;
    }
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(masked_install_id("Ab3dEFGH7315xyzwxyzw"), "Ab3d…");
  EXPECT_EQ(masked_install_id("ab"), "ab…");
}

TEST_F(SettingsLoad, CopiesTheOldMacroFolderOnce) {
  const fs::path old_dir = home.data_folder() / "macros";
  write_file(old_dir / "a.js", "1");
  write_file(old_dir / ".hidden.js", "2");
  write_file(old_dir / "sub" / "b.d.js", "3");
  Settings s = load_settings_at_start();
  const fs::path current = dir / "macros";
  EXPECT_EQ(read_file(current / "a.js"), "1");
  EXPECT_EQ(read_file(current / ".hidden.js"), "2");
  EXPECT_EQ(read_file(current / "sub" / "b.d.js"), "3");
  EXPECT_TRUE(fs::exists(old_dir / "a.js"));
  EXPECT_TRUE(has_warning(s, "copied 3 macro files from " + old_dir.string() + " to " + current.string() +
                                 " (the old folder is kept)"))
      << warnings_text(s);

  // The current folder now holds macros: nothing is copied again.
  write_file(old_dir / "c.js", "4");
  s = load_settings_at_start();
  EXPECT_FALSE(fs::exists(current / "c.js"));
  for (const auto& w : s.warnings) EXPECT_FALSE(w.starts_with("copied")) << w;
}

TEST(CopyMacroTree, LinkLoopsEnd) {
  test::TempDir tmp;
  const fs::path src = tmp.path() / "old";
  write_file(src / "a.js", "a");
  write_file(src / "sub" / "b.js", "b");
  fs::create_directory_symlink(src, src / "sub" / "loop");    // back to the top
  fs::create_directory_symlink("..", src / "sub" / "up");     // to its parent
  fs::create_directory_symlink(src / "sub", src / "again");   // the same folder twice
  const fs::path dst = tmp.path() / "new";
  uint64_t copied = 0;
  copy_macro_tree(src, dst, copied);
  EXPECT_EQ(copied, 2u);
  EXPECT_EQ(read_file(dst / "a.js"), "a");
  EXPECT_TRUE(fs::exists(dst / "sub" / "b.js") != fs::exists(dst / "again" / "b.js"));
}

TEST(CopyMacroTree, StopsSixLevelsDownAndSkipsATargetInsideTheSource) {
  test::TempDir tmp;
  const fs::path src = tmp.path() / "src";
  fs::path deep = src;
  for (int level = 1; level <= 7; ++level) {
    deep /= "d" + std::to_string(level);
    write_file(deep / ("m" + std::to_string(level) + ".js"), "x");
  }
  const fs::path dst = src / "copy";  // inside the source
  uint64_t copied = 0;
  copy_macro_tree(src, dst, copied);
  EXPECT_EQ(copied, 6u);
  EXPECT_TRUE(fs::exists(dst / "d1/d2/d3/d4/d5/d6/m6.js"));
  EXPECT_FALSE(fs::exists(dst / "d1/d2/d3/d4/d5/d6/d7"));
  EXPECT_FALSE(fs::exists(dst / "copy"));
}

TEST(FolderHasJsFiles, Rules) {
  test::TempDir tmp;
  EXPECT_FALSE(folder_has_js_files(tmp.path() / "missing"));
  write_file(tmp.path() / ".js", "");
  write_file(tmp.path() / "x.JS", "");
  write_file(tmp.path() / "sub" / "deep.js", "");
  EXPECT_FALSE(folder_has_js_files(tmp.path()));
  write_file(tmp.path() / ".hidden.js", "");
  EXPECT_TRUE(folder_has_js_files(tmp.path()));
}

TEST(McpToken, ReadsTheTrimmedTokenFile) {
  TempHome home;
  EXPECT_EQ(read_mcp_token(), "");
  write_file(home.home() / ".ostrel_mcp_token", "  tok-123\n");
  EXPECT_EQ(read_mcp_token(), "tok-123");
  write_file(home.home() / ".ostrel_mcp_token", "\xff\xfe");
  EXPECT_EQ(read_mcp_token(), "");
  EXPECT_EQ(read_mcp_token_file().problem, "not UTF-8 text");
}

// A token is a line: a file of 4,096 bytes is read, one byte more is refused
// without being read to its end; an absent file is no problem.
TEST(McpToken, AFileLongerThanALineIsNoTokenFile) {
  TempHome home;
  const auto path = home.home() / ".ostrel_mcp_token";
  EXPECT_EQ(read_mcp_token_file().problem, "");
  write_file(path, std::string(kMcpTokenFileLimit, 't'));
  EXPECT_EQ(read_mcp_token(), std::string(kMcpTokenFileLimit, 't'));
  write_file(path, std::string(kMcpTokenFileLimit + 1, 't'));
  const McpTokenFile file = read_mcp_token_file();
  EXPECT_EQ(file.token, "");
  EXPECT_EQ(file.path, path);
  EXPECT_EQ(file.problem, "longer than 4096 bytes");
}

}  // namespace
}  // namespace ostrel
