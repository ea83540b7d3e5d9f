// Which names the clean-up after interrupted writes takes for the program's own
// temporary files, and which it must leave to the user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "support/process_state.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// Leaves `names` as files in `folder`, runs the clean-up and answers which of
// them are gone.
std::vector<std::string> removed_by_cleanup(const fs::path& folder, const std::vector<std::string>& names,
                                            std::span<const std::string_view> json_files = {}) {
  for (const std::string& name : names) test::write_file(folder / name, "x");
  remove_stale_save_files(folder, json_files);
  std::vector<std::string> gone;
  for (const std::string& name : names) {
    if (!fs::exists(folder / name)) gone.push_back(name);
  }
  return gone;
}

TEST(StaleSaves, OnlyMarkedTemporariesOfEndedWritersGo) {
  test::TempDir dir;
  const std::string ended = std::to_string(test::ended_process_id());
  const std::string self = std::to_string(::getpid());
  const std::string parent = std::to_string(::getppid());
  const std::vector<std::string> stale = {
      ".kf1.txt.ostrel-writing." + ended + ".2.tmp",
      ".Demo.d.js.ostrel-writing." + ended + ".15.tmp",
      "..ostrel-writing." + ended + ".1.tmp",  // an empty target's
  };
  const std::vector<std::string> kept = {
      // the user's, whatever process numbers their names seem to hold
      "export.json.20240101.tmp",
      "data.json.4194305.2.tmp",
      ".notes.txt.99999999.3.tmp",
      "report.json.1.tmp",
      "settings.json." + ended + ".tmp",
      "keys.json." + ended + ".12.tmp",
      ".kf1.txt." + ended + ".2.tmp",
      "kf1.txt.ostrel-writing." + ended + ".2.tmp",  // no leading dot
      ".kf1.txt.ostrel-writing." + ended + ".tmp",   // no count
      ".kf1.txt.ostrel-writing." + ended + ".x.tmp",
      ".kf1.txt.ostrel-writing.0.2.tmp",
      ".ostrel-writing." + ended + ".1.tmp",
      ".kf1.txt.ostrel-writing." + ended + ".2.tmp.bak",
      // writes under way
      ".kf1.txt.ostrel-writing." + self + ".3.tmp",
      ".kf1.txt.ostrel-writing." + parent + ".4.tmp",
  };
  std::vector<std::string> names = stale;
  names.insert(names.end(), kept.begin(), kept.end());
  EXPECT_EQ(removed_by_cleanup(dir.path(), names), stale);
}

TEST(StaleSaves, JsonSaveTemporariesGoOnlyForTheFilesNamed) {
  test::TempDir dir;
  const std::string ended = std::to_string(test::ended_process_id());
  const std::string self = std::to_string(::getpid());
  const std::vector<std::string> stale = {"settings.json." + ended + ".tmp", "state.json." + ended + ".tmp",
                                          ".keys.json.ostrel-writing." + ended + ".1.tmp"};
  const std::vector<std::string> kept = {
      "settings.json." + self + ".tmp",      // a save under way
      "keys.json." + ended + ".tmp",         // a file not named
      "settings.json." + ended + ".3.tmp",   // not a JSON save's name
      "my.settings.json." + ended + ".tmp",
      "settings.json." + ended + "x.tmp",
      "settings.json..tmp",
  };
  std::vector<std::string> names = stale;
  names.insert(names.end(), kept.begin(), kept.end());
  const std::string_view saved_here[] = {"settings.json", "state"};
  EXPECT_EQ(removed_by_cleanup(dir.path(), names, saved_here), stale);
}

TEST(StaleSaves, TheProgramsNamesCarryItsMarkAndFitOneFileName) {
  std::string accented = "d";
  for (int i = 0; i < 127; ++i) accented += "\xc3\xa9";
  for (const std::string& target : {std::string("notes.txt"), std::string(255, 'a'), accented}) {
    const std::string name = temporary_name_beside(target);
    SCOPED_TRACE(name);
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(name.starts_with("." + target.substr(0, 8))) << name;
    EXPECT_EQ(temporary_file_owner(name), ::getpid());
  }
  EXPECT_NE(temporary_name_beside("a"), temporary_name_beside("a"));
  EXPECT_EQ(json_save_temporary_name("settings.json", 4711), "settings.json.4711.tmp");
  EXPECT_EQ(json_save_temporary_name("state", 4711), "state.json.4711.tmp");
  EXPECT_EQ(json_save_temporary_name("a.txt", 4711), "a.json.4711.tmp");
}

}  // namespace
}  // namespace ostrel
