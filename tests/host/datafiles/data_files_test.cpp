#include "datafiles/folders.h"
#include "datafiles/free_tier_key.h"
#include "datafiles/json_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "common/text.h"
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

TEST(DataFolder, FollowsXdgDataHomeOnlyWhenAbsolute) {
  TempHome home;
  EXPECT_EQ(data_folder(), home.data_home() / "Ostrel RPA");
  ScopedEnv env;
  env.set("XDG_DATA_HOME", "relative/dir");
  EXPECT_EQ(data_folder(), home.home() / ".local/share/Ostrel RPA");
  env.unset("XDG_DATA_HOME");
  EXPECT_EQ(data_folder(), home.home() / ".local/share/Ostrel RPA");
}

TEST(HomeFolder, PointerDefaultAndDesktopDirectory) {
  TempHome home;
  const fs::path config = home.data_folder() / "config.json";
  EXPECT_EQ(resolve_home_dir(), home.home() / "ostrel");  // no config, no desktop entry

  write_file(home.home() / ".config/user-dirs.dirs", "# comment\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  EXPECT_EQ(default_home_dir(), home.home() / "Schreibtisch/ostrel");

  struct Case {
    const char* config;
    fs::path expected;
  } cases[] = {
      {R"({"homeDir": "  /srv/work  "})", "/srv/work"},
      {R"({"homeDir": "rel/dir"})", "rel/dir"},
      {R"({"homeDir": "   "})", home.home() / "Schreibtisch/ostrel"},
      {R"({"homeDir": 7})", home.home() / "Schreibtisch/ostrel"},
      {R"([1, 2])", home.home() / "Schreibtisch/ostrel"},
      {R"({"homeDir": )", home.home() / "Schreibtisch/ostrel"},
  };
  for (const auto& c : cases) {
    write_file(config, c.config);
    EXPECT_EQ(resolve_home_dir(), c.expected) << c.config;
  }
}

TEST(JsonFiles, LoadAcceptsByteOrderMarksAndReportsThreeFailures) {
  test::TempDir dir;
  const fs::path p = dir.path() / "a.json";
  EXPECT_EQ(load_json_file(p).error().text(), "missing");

  write_file(p, "\xef\xbb\xbf\xef\xbb\xbf{\"a\": 1}\n\t ");
  ASSERT_TRUE(load_json_file(p).ok());
  EXPECT_EQ(load_json_file(p).value(), Json::parse(R"({"a":1})"));

  write_file(p, "{\"a\": 1} x");
  std::string err = load_json_file(p).error().text();
  EXPECT_EQ(err.rfind("invalid JSON in " + p.string() + ": ", 0), 0u) << err;
  EXPECT_NE(err.find("line 1"), std::string::npos) << err;

  write_file(p, "{\"a\": \"\xff\"}");
  EXPECT_EQ(load_json_file(p).error().text(), "unreadable: stream did not contain valid UTF-8");

  EXPECT_EQ(load_json_file(dir.path()).error().text().rfind("unreadable: ", 0), 0u);
}

// The other end of a FIFO for a reader under test: a writer that opens it and
// closes it at once, so that a reader which waits for a writer gets an empty
// read instead of hanging; at the end a reader of its own releases the writer
// when nobody read.
class FifoPartner {
 public:
  explicit FifoPartner(const fs::path& fifo)
      : fifo_(fifo), writer_([this] {
          const int fd = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
          if (fd >= 0) ::close(fd);
        }) {}
  ~FifoPartner() {
    const int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer_.join();
    if (fd >= 0) ::close(fd);
  }

 private:
  fs::path fifo_;
  std::thread writer_;
};

TEST(JsonFiles, OnlyRegularFilesAreReadAndNothingWaits) {
  test::TempDir dir;
  const fs::path fifo = dir.path() / "settings.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    FifoPartner partner(fifo);
    EXPECT_EQ(load_json_file(fifo).error().text(), "unreadable: not a regular file");
  }
  // A link to it is refused the same way; a broken file behind it is never merged into.
  fs::create_symlink(fifo, dir.path() / "keys.json");
  {
    FifoPartner partner(fifo);
    EXPECT_EQ(merge_json_file(dir.path() / "keys.json", Json{{"a", 1}}).error().text(),
              "unreadable: " + (dir.path() / "keys.json").string() + ": not a regular file");
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(load_json_file(dir.path()).error().text(), "unreadable: Is a directory (os error 21)");
}

// Whatever stands at the name that a save's temporary file had before names
// were random (a link put there by someone else, or a file left by an earlier
// process of the same id) is never written through: it goes as a leftover,
// a link as a link.
TEST(JsonFiles, ASaveNeverWritesThroughWhatStandsAtItsTemporaryName) {
  test::TempDir dir;
  const fs::path target = dir.path() / "settings.json";
  const fs::path victim = dir.path() / "victim.txt";
  const fs::path old_name = dir.path() / ("settings.json." + std::to_string(::getpid()) + ".tmp");
  write_file(target, "{}\n");
  write_file(victim, "victim");
  fs::create_symlink(victim, old_name);
  ASSERT_TRUE(save_json_file(target, Json{{"a", 1}}).ok());
  EXPECT_EQ(read_file(victim), "victim");
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(target)));
  EXPECT_EQ(read_file(target), "{\n  \"a\": 1\n}\n");

  write_file(old_name, "left by an ended process");
  ASSERT_TRUE(save_json_file(target, Json{{"a", 2}}).ok());
  EXPECT_EQ(read_file(target), "{\n  \"a\": 2\n}\n");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"settings.json", "victim.txt"}));
}

// The files hold API keys, and their warnings reach log.txt, the window and
// the extension pages: a place and a kind, never the text that was read.
TEST(JsonFiles, InvalidJsonIsDescribedByPlaceAndKindAlone) {
  test::TempDir dir;
  const fs::path p = dir.path() / "keys.json";
  struct Case {
    std::string text;
    std::string description;
  } cases[] = {
      {R"({"anthropic": "sk-ant-SECRET-abcdef123456" x})", "line 1, column 44: invalid literal"},
      {"{\"anthropic\": \"sk-ant-SEC\x01RET\"}", "line 1, column 26: control character in a string"},
      {"{\n  \"anthropic\": \"sk-ant-SECRET\",\n}", "line 3, column 1: unexpected closing brace"},
      {R"({"anthropic": "sk-ant-SECRET" "openrouter": "x"})", "line 1, column 31: unexpected string"},
      {R"({"anthropic": "sk-ant-SECRET")", "line 1, column 30: unexpected end of input"},
      {R"({"anthropic": "sk-ant-SECRET)", "line 1, column 15: unterminated string"},
      {R"({"anthropic": "sk-ant-\SECRET"})", "line 1, column 23: invalid escape in a string"},
      {R"({"anthropic": "sk-\ud800SECRET"})", "line 1, column 19: invalid escape in a string"},
      {R"({"anthropic": "SECRET", "n": 01})", "line 1, column 30: invalid number"},
      {R"({"anthropic": "SECRET", "n": 1 2})", "line 1, column 32: unexpected number"},
      {R"({"anthropic": "SECRET", "on": tru})", "line 1, column 31: invalid literal"},
      {R"({"anthropic" "SECRET"})", "line 1, column 14: unexpected string"},
      {R"({"anthropic": "SECRET"}])", "line 1, column 24: unexpected closing bracket"},
      {"{\"é€\": \"SECRET\" #}", "line 1, column 17: unexpected character"},
      {"", "line 1, column 1: unexpected end of input"},
      {std::string(200, '[') + "\"SECRET\"", "line 1, column 128: arrays and objects nested too deeply"},
  };
  for (const auto& c : cases) {
    write_file(p, c.text);
    EXPECT_EQ(load_json_file(p).error().text(), "invalid JSON in " + p.string() + ": " + c.description) << c.text;
  }
}

TEST(JsonFiles, SaveWritesSortedPrettyTextAndCreatesFolders) {
  test::TempDir dir;
  const fs::path p = dir.path() / "new/sub/x.json";
  ASSERT_TRUE(save_json_file(p, Json{{"z", 1}, {"a", Json::object()}}).ok());
  EXPECT_EQ(read_file(p), "{\n  \"a\": {},\n  \"z\": 1\n}\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(p.parent_path()), {}), 1) << "a temporary file was left";

  // A target that is a folder cannot be replaced; the temporary file goes away.
  fs::create_directories(dir.path() / "taken.json" / "inside");
  auto r = save_json_file(dir.path() / "taken.json", Json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("cannot replace " + (dir.path() / "taken.json").string() + ": ", 0), 0u) << r.error().text();
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 2);
}

// The process id, then the process's token and a random part of the name's
// own: "settings.json.4711.0a1b2c3d.00112233445566ff.tmp".
TEST(JsonFiles, TemporaryNameReplacesTheLastExtension) {
  const std::string pid = std::to_string(::getpid());
  const std::regex random_part(R"(\.[0-9a-f]{8}\.[0-9a-f]{16}\.tmp)");
  struct Case {
    const char* target;
    std::string begins;
  } cases[] = {{"settings.json", "settings.json." + pid},
               {"state", "state.json." + pid},
               {"a.txt", "a.json." + pid},
               {"keys.json", "keys.json." + pid}};
  for (const auto& c : cases) {
    const std::string name = json_save_temporary_name(c.target);
    ASSERT_TRUE(name.starts_with(c.begins)) << name;
    EXPECT_TRUE(std::regex_match(name.substr(c.begins.size()), random_part)) << name;
    EXPECT_NE(json_save_temporary_name(c.target), name);
  }
}

TEST(JsonFiles, SecretFilesAreOwnerOnly) {
  test::TempDir dir;
  const fs::path p = dir.path() / "keys.json";
  ASSERT_TRUE(save_json_file(p, Json{{"k", "secret"}}, FileAccess::OwnerOnly).ok());
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(merge_json_file(p, Json{{"j", 1}}, FileAccess::OwnerOnly).ok());
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(JsonFiles, MergePatchesKeyByKey) {
  test::TempDir dir;
  const fs::path p = dir.path() / "m.json";
  const Json patch = Json::parse(R"({"b": null, "c": 2})");
  struct Case {
    const char* before;  // nullptr: no file
    const char* after;
  } cases[] = {
      {R"({"a": 1, "b": 3})", R"({"a":1,"c":2})"},
      {nullptr, R"({"c":2})"},
      {"[1, 2]", R"({"c":2})"},
      {R"({"c": {"x": 1}, "d": [1]})", R"({"c":2,"d":[1]})"},
  };
  for (const auto& c : cases) {
    fs::remove(p);
    if (c.before) write_file(p, c.before);
    auto merged = merge_json_file(p, patch);
    ASSERT_TRUE(merged.ok()) << merged.error().text();
    EXPECT_EQ(to_compact_json(*merged), c.after);
    EXPECT_EQ(to_compact_json(load_json_file(p).value()), c.after);
  }
  write_file(p, "{broken");
  auto r = merge_json_file(p, patch);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("invalid JSON in ", 0), 0u);
  EXPECT_EQ(read_file(p), "{broken");
}

TEST(JsonFiles, ConcurrentSavesNeverLeaveATornFile) {
  test::TempDir dir;
  const fs::path p = dir.path() / "settings.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        Json big = {{"writer", t}, {"round", i}, {"payload", std::string(static_cast<size_t>(1000 * (t + 1)), 'x')}};
        ASSERT_TRUE(i % 2 ? save_json_file(p, big).ok() : merge_json_file(p, big).ok());
        auto seen = load_json_file(p);
        ASSERT_TRUE(seen.ok()) << seen.error().text();
      }
    });
  }
  for (auto& th : threads) th.join();
  auto last = load_json_file(p);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ((*last)["payload"].get<std::string>().size(), 1000u * ((*last)["writer"].get<size_t>() + 1));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1) << "temporary files were left";
}

// The temporary files of "state" and "state.json" begin alike; saves of the
// two from different threads still never mix.
TEST(JsonFiles, SavesOfFilesWhoseTemporariesLookAlikeNeverMix) {
  test::TempDir dir;
  const fs::path targets[] = {dir.path() / "state", dir.path() / "state.json"};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const fs::path& p = targets[t % 2];
      for (int i = 0; i < 40; ++i) {
        Json value = {{"writer", t}, {"payload", std::string(static_cast<size_t>(4000 * (t + 1)), 'x')}};
        const Status saved = save_json_file(p, value);
        ASSERT_TRUE(saved.ok()) << saved.error().text();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const fs::path& p : targets) {
    auto last = load_json_file(p);
    ASSERT_TRUE(last.ok()) << last.error().text();
    const int writer = (*last)["writer"].get<int>();
    EXPECT_EQ(writer % 2, &p == &targets[0] ? 0 : 1) << "one file holds a save of the other";
    EXPECT_EQ((*last)["payload"].get<std::string>().size(), 4000u * static_cast<size_t>(writer + 1));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 2) << "temporary files were left";
}

// Merges of one path stay one step each, and no path's lock outlives its saves.
TEST(JsonFiles, MergesStayWholeAndPathLocksLastOnlyWhileHeld) {
  test::TempDir dir;
  for (int i = 0; i < 200; ++i) {
    const fs::path p = dir.path() / ("f" + std::to_string(i) + ".json");
    ASSERT_TRUE(save_json_file(p, Json{{"i", i}}).ok());
    ASSERT_TRUE(merge_json_file(p, Json{{"j", i}}).ok());
  }
  EXPECT_EQ(json_file_locks_in_use(), 0u);

  const fs::path shared = dir.path() / "shared.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        ASSERT_TRUE(merge_json_file(shared, Json{{std::to_string(t) + "." + std::to_string(i), i}}).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto merged = load_json_file(shared);
  ASSERT_TRUE(merged.ok()) << merged.error().text();
  EXPECT_EQ(merged->size(), 200u) << "a merge lost another's key";
  EXPECT_EQ(json_file_locks_in_use(), 0u);
}

// A save clears its folder of what ended writers left there, but a JSON save's
// temporary name proves nothing in a folder of the user's files: of those only
// the saved file's own go.
TEST(JsonFiles, SavesRemoveTheTemporaryFilesOfEndedProcesses) {
  test::TempDir dir;
  const std::string ended = std::to_string(test::ended_process_id());
  const std::string running = std::to_string(::getppid());
  const std::vector<std::string> stale = {"settings.json." + ended + ".tmp",
                                          // the marked ones of the program's other whole-file writes
                                          ".kf1.txt.ostrel-writing." + ended + ".2.tmp",
                                          ".name.js.ostrel-writing." + ended + ".15.tmp"};
  const std::vector<std::string> kept = {
      "settings.json." + running + ".tmp",  // a save of a running process
      ".kf1.txt.ostrel-writing." + running + ".4.tmp",
      "keys.json." + ended + ".tmp",  // another file's: not this save's to judge
      "export.json.20240101.tmp",     // names a user may give
      "data.json.4194305.2.tmp",
      ".notes.txt.99999999.3.tmp",
      "settings.json." + ended + ".7.tmp",
      ".kf1.txt." + ended + ".2.tmp",
      "settings.json.tmp",
      "keys.json",
  };
  for (const auto& name : stale) write_file(dir.path() / name, "{\"anthropic\": \"sk-");
  for (const auto& name : kept) write_file(dir.path() / name, "{}");

  ASSERT_TRUE(save_json_file(dir.path() / "settings.json", Json::object()).ok());
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
}

TEST(FileTimes, MissingFileHasNoTime) {
  test::TempDir dir;
  EXPECT_TRUE(file_mtime_ms(dir.path() / "nope").is_null());
  EXPECT_FALSE(file_modified_time(dir.path() / "nope").has_value());
  write_file(dir.path() / "f", "x");
  EXPECT_TRUE(file_mtime_ms(dir.path() / "f").is_number_unsigned());
}

TEST(FreeTierKey, BlankAndPlaceholderOnly) {
  struct Case {
    const char* key;
    bool free;
  } cases[] = {{"", true},
               {"  ", true},
               {"kestrel-tier-open", true},
               {" KESTREL-TIER-OPEN\t", true},
               {"kestrel-tier-open1", false},
               {"sk-abc", false}};
  for (const auto& c : cases) EXPECT_EQ(is_free_tier_key(c.key), c.free) << c.key;
}

TEST(Text, TrimAndUtf8) {
  EXPECT_EQ(trim_text("\u00a0 a b \u3000\n"), "a b");
  EXPECT_EQ(trim_text("   "), "");
  EXPECT_TRUE(is_valid_utf8("é€😀"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));
}

}  // namespace
}  // namespace ostrel
