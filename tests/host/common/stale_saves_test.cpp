// Which names the clean-up after interrupted writes takes for the program's own
// temporary files, and which it must leave to the user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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

// The same name with another process token in it: what an earlier process of
// this one's id would have named it.
std::string with_another_token(std::string name) {
  const size_t token = name.size() - std::string_view(".0123456789abcdef.tmp").size() - 8;
  for (size_t i = token; i < token + 8; ++i) name[i] = name[i] == '0' ? '1' : '0';
  return name;
}

// The token and the random part of a name, as temporary_name_beside gives them.
const std::string kFields = ".0a1b2c3d.00112233445566ff.tmp";

TEST(StaleSaves, OnlyMarkedTemporariesOfEndedWritersGo) {
  test::TempDir dir;
  const std::string ended = std::to_string(test::ended_process_id());
  const std::string self = std::to_string(::getpid());
  const std::string parent = std::to_string(::getppid());
  const std::string own = temporary_name_beside("kf1.txt");
  const std::vector<std::string> stale = {
      ".kf1.txt.ostrel-writing." + ended + ".2.tmp",
      ".Demo.d.js.ostrel-writing." + ended + ".15.tmp",
      "..ostrel-writing." + ended + ".1.tmp",  // an empty target's
      ".kf1.txt.ostrel-writing." + ended + kFields,
      // an earlier process's of this one's id
      ".kf1.txt.ostrel-writing." + self + ".3.tmp",
      with_another_token(own),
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
      ".kf1.txt.ostrel-writing." + ended + ".0A1B2C3D.00112233445566FF.tmp",
      ".kf1.txt.ostrel-writing." + ended + ".0a1b2c3.00112233445566ff.tmp",
      ".kf1.txt.ostrel-writing." + ended + ".0a1b2c3d.00112233445566ff.1.tmp",
      // writes under way
      own,
      ".kf1.txt.ostrel-writing." + parent + ".4.tmp",
      ".kf1.txt.ostrel-writing." + parent + kFields,
  };
  std::vector<std::string> names = stale;
  names.insert(names.end(), kept.begin(), kept.end());
  EXPECT_EQ(removed_by_cleanup(dir.path(), names), stale);
}

TEST(StaleSaves, JsonSaveTemporariesGoOnlyForTheFilesNamed) {
  test::TempDir dir;
  const std::string ended = std::to_string(test::ended_process_id());
  const std::string self = std::to_string(::getpid());
  const std::string own = json_save_temporary_name("settings.json");
  const std::vector<std::string> stale = {"settings.json." + ended + ".tmp", "state.json." + ended + ".tmp",
                                          "settings.json." + ended + kFields,
                                          ".keys.json.ostrel-writing." + ended + ".1.tmp",
                                          // an earlier process's of this one's id
                                          "settings.json." + self + ".tmp", with_another_token(own)};
  const std::vector<std::string> kept = {
      own,                                   // a save under way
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

std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A process of the same id as this one (before it in the same pid namespace,
// a container started anew) was killed while writing: what it left is no
// obstacle to this process's writes, and the clean-up takes it.
TEST(StaleSaves, LeftoversOfThisProcessIdNeitherStopWritesNorStay) {
  test::TempDir dir;
  const std::string self = std::to_string(::getpid());
  for (int n = 1; n <= 1000; ++n) {
    test::write_file(dir.path() / (".x.ostrel-writing." + self + "." + std::to_string(n) + ".tmp"), "left");
  }
  test::write_file(dir.path() / ("x.json." + self + ".tmp"), "left");
  for (int round = 0; round < 5; ++round) {
    const Status written = replace_user_file(dir.path() / "x", "round " + std::to_string(round));
    ASSERT_TRUE(written.ok()) << written.error().text();
    EXPECT_EQ(test::read_file(dir.path() / "x"), "round " + std::to_string(round));
  }
  const std::string_view saved_here[] = {"x"};
  remove_stale_save_files(dir.path(), saved_here);
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"x"});
}

// A write holds its temporary file while it writes: the clean-up leaves it
// to the write, whatever the name says of its process (one in another pid
// namespace has an id that means nothing here).
TEST(StaleSaves, ATemporaryFileThatAWriteHoldsStays) {
  test::TempDir dir;
  const fs::path held = dir.path() / (".kf1.txt.ostrel-writing." + std::to_string(test::ended_process_id()) + ".2.tmp");
  test::write_file(held, "half");
  {
    const UniqueFd writer(::open(held.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writer.valid());
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(writer.get(), F_OFD_SETLK, &lock), 0);
    remove_stale_save_files(dir.path());
    EXPECT_TRUE(fs::exists(held));
  }
  remove_stale_save_files(dir.path());
  EXPECT_FALSE(fs::exists(held));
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
}

}  // namespace
}  // namespace ostrel
