/*
 * Tests install_demo_macros, which writes the seven embedded demo macros into the demo folder
 * under a temporary home and returns how many it wrote. A copy that matches the embedded text,
 * line endings aside, is left alone. Any other content is first moved to a ".bak" name and then
 * replaced, and copies under old names are renamed before that. The tests also count fsync calls
 * through injected replace calls, and cover a failed backup and symbolic links at the demo's or
 * the backup's name.
 */
#include "config/demo_macros.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "config/embedded_file.h"
#include "config/macro_folder.h"
#include "support/test_files.h"
#include "support/temp_home.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::write_file;
using test::read_file;
using test::TempHome;

// Turns each "\n" into "\r\n", e.g. "a\nb" becomes "a\r\nb", so a demo copy can be planted with
// other line endings.
std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Returns the embedded text of a demo by file name; an unknown name fails the test and yields an
// empty view.
std::string_view embedded(std::string_view name) {
  for (const auto& f : demo_macro_files()) {
    if (f.name == name) return f.text;
  }
  ADD_FAILURE() << name << " is not embedded";
  return {};
}

struct DemoMacros : ::testing::Test {
  TempHome home;
  fs::path dir;
  void SetUp() override {
    // The override is cleared so the demo folder lies under this test's temporary home and not
    // under a folder another test set.
    set_macro_dir_override("");
    dir = home.home() / "ostrel" / "macros" / "Demo and QA Test Scripts" / "Desktop App (high speed)";
  }
};

TEST_F(DemoMacros, SevenMacrosWithTheirDirectives) {
  const std::pair<const char*, MacroDirective> expected[] = {
      {"Desktop App GUI SelfTest.d.js", MacroDirective::Desktop},
      {"AccuracyTest_DesktopApp.d.js", MacroDirective::Desktop},
      {"Play Chrome Dino Game.d.js", MacroDirective::Desktop},
      {"Play Flappy Bird.d.js", MacroDirective::Desktop},
      {"Play Flappy Bird from Browser.js", MacroDirective::Browser},
      {"Play Dino from Browser.js", MacroDirective::Browser},
      {"Play Chrome Dino Game (Wayland).d.js", MacroDirective::Desktop},
  };
  // Names are matched against the expected list by index, so the embedded order matters; each text
  // must also be longer than 500 bytes.
  auto files = demo_macro_files();
  ASSERT_EQ(files.size(), 7u);
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].name, expected[i].first);
    EXPECT_EQ(detect_macro_directive(files[i].text), expected[i].second) << files[i].name;
    EXPECT_GT(files[i].text.size(), 500u) << files[i].name;
  }
}

TEST_F(DemoMacros, FirstAndSecondStart) {
  EXPECT_EQ(demo_macro_dir(), dir);
  EXPECT_EQ(install_demo_macros(), 7u);
  for (const auto& f : demo_macro_files()) EXPECT_EQ(read_file(dir / std::string(f.name)), f.text) << f.name;
  // A second run finds every copy current, so it writes none, and the loop below confirms that no
  // backup was made.
  EXPECT_EQ(install_demo_macros(), 0u);
  for (const auto& entry : fs::directory_iterator(dir)) EXPECT_NE(entry.path().extension(), ".bak") << entry.path();
}

TEST_F(DemoMacros, LineEndingsDoNotCount) {
  const std::string name = "Play Flappy Bird.d.js";
  write_file(dir / name, crlf(embedded(name)));
  // The CRLF copy counts as current: only the six others are written, and the planted file keeps
  // its CRLF endings.
  EXPECT_EQ(install_demo_macros(), 6u);
  EXPECT_EQ(read_file(dir / name), crlf(embedded(name)));
  EXPECT_FALSE(fs::exists(dir / (name + ".bak")));
}

TEST_F(DemoMacros, EditedCopiesAreBackedUpBeforeTheyAreReplaced) {
  const std::string name = "Play Flappy Bird.d.js";
  ASSERT_EQ(install_demo_macros(), 7u);
  write_file(dir / name, "// my first change\n");
  // Only the edited copy is written. A second edit then overwrites the earlier backup, so only the
  // latest edit is kept.
  EXPECT_EQ(install_demo_macros(), 1u);
  EXPECT_EQ(read_file(dir / "Play Flappy Bird.d.js.bak"), "// my first change\n");
  EXPECT_EQ(read_file(dir / name), embedded(name));

  write_file(dir / name, "// my second change\n");
  EXPECT_EQ(install_demo_macros(), 1u);
  EXPECT_EQ(read_file(dir / "Play Flappy Bird.d.js.bak"), "// my second change\n");
}

TEST_F(DemoMacros, FilesThatAreNotUtf8AreKeptToo) {
  const std::string name = "AccuracyTest_DesktopApp.d.js";
  const std::string latin1 = "// caf\xe9 notes\nosr.log('x');\n";
  write_file(dir / name, latin1);
  // Content that is not UTF-8 is kept byte for byte in the backup; the count is seven, six new
  // demos plus the replaced one.
  EXPECT_EQ(install_demo_macros(), 7u);
  EXPECT_EQ(read_file(dir / "AccuracyTest_DesktopApp.d.js.bak"), latin1);
  EXPECT_EQ(read_file(dir / name), embedded(name));
}

TEST_F(DemoMacros, OldNamesAreRenamedFirst) {
  // An up-to-date copy under the old name is renamed and then left alone.
  write_file(dir / "dino.d.js", embedded("Play Chrome Dino Game.d.js"));
  // An edited copy under an old name is renamed, then backed up and replaced.
  write_file(dir / "Desktop App ClickAccuracyRange.d.js", "// old accuracy test\n");
  // Six are written: five new demos plus the renamed and replaced accuracy test. The renamed dino
  // copy matches its demo, so it is not written and gets no backup.
  EXPECT_EQ(install_demo_macros(), 6u);
  EXPECT_FALSE(fs::exists(dir / "dino.d.js"));
  EXPECT_FALSE(fs::exists(dir / "Desktop App ClickAccuracyRange.d.js"));
  EXPECT_FALSE(fs::exists(dir / "Play Chrome Dino Game.d.js.bak"));
  EXPECT_EQ(read_file(dir / "AccuracyTest_DesktopApp.d.js.bak"), "// old accuracy test\n");
  EXPECT_EQ(read_file(dir / "AccuracyTest_DesktopApp.d.js"), embedded("AccuracyTest_DesktopApp.d.js"));
}

TEST_F(DemoMacros, OldNameNextToTheNewOneIsLeftAlone) {
  write_file(dir / "dino_wayland.d.js", "// mine\n");
  write_file(dir / "Play Chrome Dino Game (Wayland).d.js", embedded("Play Chrome Dino Game (Wayland).d.js"));
  // The copy under the new name is current, so the old name is not renamed onto it and the user's
  // file under it stays untouched.
  EXPECT_EQ(install_demo_macros(), 6u);
  EXPECT_EQ(read_file(dir / "dino_wayland.d.js"), "// mine\n");
}

// Counts the fsync calls made through the injected replace calls; each install below resets it
// first.
std::atomic<int> flushes{0};

// Each flush waits for the disk, over a second for all seven on a busy
// machine, before the window shows: only a demo written after the user's copy
// became its backup is flushed (the file, then its folder).
TEST_F(DemoMacros, OnlyADemoThatReplacesABackedUpCopyIsFlushed) {
  AtomicReplaceCalls calls = system_replace_calls();
  // Wraps the real fsync, so the flushes still reach the disk while being counted.
  calls.fsync = [](int fd) {
    ++flushes;
    return ::fsync(fd);
  };
  const std::string name = "Play Flappy Bird.d.js";
  flushes = 0;
  EXPECT_EQ(install_demo_macros(calls), 7u);
  EXPECT_EQ(flushes, 0);

  write_file(dir / name, "// mine\n");
  flushes = 0;
  EXPECT_EQ(install_demo_macros(calls), 1u);
  EXPECT_EQ(flushes, 2);
  EXPECT_EQ(read_file(dir / (name + ".bak")), "// mine\n");
  EXPECT_EQ(read_file(dir / name), embedded(name));
}

TEST_F(DemoMacros, AFailedBackupLeavesTheUsersCopyInPlace) {
  const std::string name = "Play Dino from Browser.js";
  write_file(dir / name, "// edited\n");
  fs::create_directories(dir / (name + ".bak") / "occupied");  // the backup name is taken by a folder
  // The backup cannot be made, so this demo is not written: six demos count and the edited copy
  // stays as it was.
  EXPECT_EQ(install_demo_macros(), 6u);
  EXPECT_EQ(read_file(dir / name), "// edited\n");
}

// A link planted in a demo's place (or its backup's) is never written
// through: the demo replaces the entry, and the link is kept as the backup.
TEST_F(DemoMacros, LinksInTheirPlaceAreReplacedNotWrittenThrough) {
  test::TempDir outside;
  const fs::path mine = outside.path() / "notes.txt";
  const fs::path other = outside.path() / "other.txt";
  write_file(mine, "// my own text\n");
  write_file(other, "other\n");
  const std::string name = "Play Dino from Browser.js";
  fs::create_directories(dir);
  fs::create_symlink(mine, dir / name);
  fs::create_symlink(other, dir / (name + ".bak"));

  // Seven are written: the demo's name gets a regular file of its own in place of the link, and
  // neither link target changes.
  EXPECT_EQ(install_demo_macros(), 7u);
  EXPECT_EQ(read_file(mine), "// my own text\n");
  EXPECT_EQ(read_file(other), "other\n");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / name)));
  EXPECT_EQ(read_file(dir / name), embedded(name));
  ASSERT_TRUE(fs::is_symlink(fs::symlink_status(dir / (name + ".bak"))));
  // The link from the demo's place became the backup, replacing the old backup link, so the ".bak"
  // now leads to notes.txt.
  EXPECT_EQ(fs::read_symlink(dir / (name + ".bak")), mine);
  // No temporary file is left beside them.
  for (const auto& entry : fs::directory_iterator(dir)) {
    // Any entry left whose name starts with "." fails the test.
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
}

}  // namespace
}  // namespace ostrel
