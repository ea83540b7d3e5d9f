/*
 * Tests the macro folder helpers under a temporary home: where the folder lies and how an override
 * moves it, how macro names map to paths inside it, and which files are listed. It also covers how
 * the "use desktop-app" or "use browser" directive is detected, how a scan caches each file's
 * class by modification time, and how a new macro file gets a free name. The fixture clears the
 * override before and after each test, because later calls of macro_dir and the writing helpers
 * still read it.
 */
#include "config/macro_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <fstream>
#include <future>

#include "support/test_files.h"
#include "support/temp_home.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::write_file;
using test::TempHome;

struct MacroFolder : ::testing::Test {
  TempHome home;
  fs::path dir;
  void SetUp() override {
    set_macro_dir_override("");
    dir = home.home() / "ostrel" / "macros";
  }
  void TearDown() override { set_macro_dir_override(""); }
};

TEST_F(MacroFolder, DefaultOverrideAndCreation) {
  EXPECT_EQ(macro_dir(), dir);
  EXPECT_TRUE(fs::is_directory(dir));
  const fs::path other = home.root() / "elsewhere" / "deep";
  // Surrounding blanks and tabs are trimmed, and the missing folder is created when it is asked
  // for.
  set_macro_dir_override("  " + other.string() + "\t");
  EXPECT_EQ(macro_dir(), other);
  EXPECT_TRUE(fs::is_directory(other));
  // An override made only of blanks falls back to the default folder.
  set_macro_dir_override("   ");
  EXPECT_EQ(macro_dir(), dir);
}

TEST_F(MacroFolder, PathsNeverLeaveTheFolder) {
  // ".." and "." parts are dropped rather than followed, backslashes split parts like slashes, and
  // empty parts vanish. So "../../etc/passwd" lands at dir/etc/passwd, and "" or ".." give the
  // folder itself.
  EXPECT_EQ(macro_path("../../etc/passwd"), dir / "etc" / "passwd");
  EXPECT_EQ(macro_path("a\\b/./c.js"), dir / "a" / "b" / "c.js");
  EXPECT_EQ(macro_path(".."), dir);
  EXPECT_EQ(macro_path(""), dir);
  EXPECT_EQ(macro_path("//x//y.js"), dir / "x" / "y.js");
}

// Only names ending in lowercase ".js" are listed: Tool.D.js is, x.JS and Tool.D.JS are not.
// Hidden files and hidden folders are skipped, and files lie at most six folders deep, so level6
// is listed and level7 never is.
TEST_F(MacroFolder, ListsJsFilesSortedSkippingHiddenAndDeep) {
  write_file(dir / "b.js", "");
  write_file(dir / "a.d.js", "");
  write_file(dir / "x.JS", "");
  write_file(dir / "Tool.D.JS", "");
  write_file(dir / "Tool.D.js", "");
  write_file(dir / ".hidden.js", "");
  write_file(dir / ".cache" / "a.js", "");
  write_file(dir / "notes.txt", "");
  write_file(dir / "Z" / "z.js", "");
  fs::path six = dir;
  // Builds l1/l2/…/l7 with one file per level, levelN.js inside the Nth folder.
  for (int i = 1; i <= 7; ++i) {
    six /= "l" + std::to_string(i);
    write_file(six / ("level" + std::to_string(i) + ".js"), "");
  }
  // A link from Z back to the macro folder, which the listing follows.
  fs::create_directory_symlink(dir, dir / "Z" / "loop");

  auto names = list_macros();
  std::vector<std::string> expected = {"Tool.D.js", "Z/z.js", "a.d.js", "b.js", "l1/level1.js",
                                       "l1/l2/l3/l4/l5/l6/level6.js"};
  // The loop repeats the folder down to the depth limit; those names are listed too.
  std::vector<std::string> direct;
  for (const auto& n : names) {
    if (!n.starts_with("Z/loop/")) direct.push_back(n);
  }
  for (const auto& n : {"l1/l2/level2.js", "l1/l2/l3/level3.js", "l1/l2/l3/l4/level4.js",
                        "l1/l2/l3/l4/l5/level5.js"}) {
    expected.push_back(n);
  }
  // std::sort gives byte order, the same order the listing must have, so "Tool.D.js" and "Z/z.js"
  // come before "a.d.js".
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(direct, expected);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const auto& n : names) EXPECT_EQ(n.find("level7"), std::string::npos) << n;
}

// The directive must be the first statement, in matching quotes, with only the word inside the
// string. Blank lines, comments and extra semicolons may surround it, while a leading byte-order
// mark, a trailing space inside the quotes or code before it means no directive.
TEST(MacroDirective, Detection) {
  struct Case {
    const char* text;
    MacroDirective want;
  } cases[] = {
      {"\"use desktop-app\";\nosr.log(1);", MacroDirective::Desktop},
      {"'use browser'\n", MacroDirective::Browser},
      {"\"use desktop-app\";;;", MacroDirective::Desktop},
      {"\"use desktop-app\"; // trailing note", MacroDirective::Desktop},
      {"  'use desktop-app'  ;  ", MacroDirective::Desktop},
      {"\"use browser'", MacroDirective::None},
      {"// comment\n\n\n\r\n\"use browser\";", MacroDirective::Browser},
      {"const x = 1;\n\"use desktop-app\";", MacroDirective::None},
      {"\xef\xbb\xbf\"use desktop-app\";", MacroDirective::None},
      {"\"use desktop-app \";", MacroDirective::None},
      {";;;", MacroDirective::None},
      {"", MacroDirective::None},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_macro_directive(c.text), c.want) << c.text;

  std::string twenty(19, '\n');
  EXPECT_EQ(detect_macro_directive(twenty + "\"use browser\";"), MacroDirective::Browser);  // line 20
  EXPECT_EQ(detect_macro_directive(twenty + "\n\"use browser\";"), MacroDirective::None);   // line 21
}

// A ".d.js" ending, with "D" in either case, marks a desktop macro unless a directive says
// otherwise, so Tool2.D.js with "use browser" is not desktop and sub/desk.js is. last_scan
// receives the time of the scan.
TEST_F(MacroFolder, ScanClassifiesAndCaches) {
  write_file(dir / "plain.js", "osr.log(1);\n");
  write_file(dir / "tool.d.js", "osr.log(1);\n");
  write_file(dir / "Tool2.D.js", "\"use browser\";\n");
  write_file(dir / "sub" / "desk.js", "// note\n'use desktop-app';\n");
  write_file(dir / "big.js", std::string(5000, ' ') + "\n\"use desktop-app\";\n");

  std::vector<MacroEntry> macros;
  std::optional<std::chrono::steady_clock::time_point> last_scan;
  const auto before = std::chrono::steady_clock::now();
  scan_macro_folder(macros, last_scan);
  ASSERT_TRUE(last_scan.has_value());
  EXPECT_GE(*last_scan, before);
  auto desktop_of = [&](const std::string& name) {
    for (const auto& m : macros) {
      if (m.name == name) return m.is_desktop;
    }
    ADD_FAILURE() << name << " not listed";
    return false;
  };
  ASSERT_EQ(macros.size(), 5u);
  EXPECT_FALSE(desktop_of("plain.js"));
  EXPECT_TRUE(desktop_of("tool.d.js"));
  EXPECT_FALSE(desktop_of("Tool2.D.js"));
  EXPECT_TRUE(desktop_of("sub/desk.js"));
  EXPECT_FALSE(desktop_of("big.js"));  // the directive lies beyond the first 4,096 bytes

  // New content with the old modification time keeps the cached classification.
  struct stat st{};
  // The file's times are read before it is rewritten, so they can be put back afterwards.
  ASSERT_EQ(::stat((dir / "plain.js").c_str(), &st), 0);
  write_file(dir / "plain.js", "\"use desktop-app\";\n");
  // utimensat takes the access time and then the modification time; restoring both makes the
  // rewritten file look unchanged to the cache.
  timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "plain.js").c_str(), times, 0), 0);
  scan_macro_folder(macros, last_scan);
  EXPECT_FALSE(desktop_of("plain.js"));

  // A new modification time reads the file again.
  times[1].tv_sec += 5;
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "plain.js").c_str(), times, 0), 0);
  scan_macro_folder(macros, last_scan);
  EXPECT_TRUE(desktop_of("plain.js"));
}

// A new macro's file takes the first name that nothing in the folder has,
// the ending kept whole, and replaces nothing that is there.
TEST_F(MacroFolder, ANewMacroTakesTheFirstFreeNameAndReplacesNothing) {
  struct Case {
    const char* what;
    std::vector<std::string> there;  // files (content "old"); a "/" at the end makes a folder
    const char* ending;
    const char* written;
    bool dangling_link = false;  // "Untitled.d.js" is a link that leads nowhere
  } cases[] = {
      {"an empty folder", {}, ".d.js", "Untitled.d.js"},
      {"the name taken", {"Untitled.d.js"}, ".d.js", "Untitled-2.d.js"},
      {"two names taken", {"Untitled.d.js", "Untitled-2.d.js"}, ".d.js", "Untitled-3.d.js"},
      {"a gap is filled", {"Untitled.d.js", "Untitled-3.d.js"}, ".d.js", "Untitled-2.d.js"},
      {"a browser macro", {"Untitled.js"}, ".js", "Untitled-2.js"},
      {"another kind's name", {"Untitled.js"}, ".d.js", "Untitled.d.js"},
      {"a folder of the name", {"Untitled.d.js/"}, ".d.js", "Untitled-2.d.js"},
      {"a link to nowhere", {}, ".d.js", "Untitled-2.d.js", true},
  };
  // Each case starts from an empty folder, so names left by an earlier case cannot take part.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const std::string& name : c.there) {
      if (name.ends_with('/')) {
        fs::create_directories(dir / name);
      } else {
        write_file(dir / name, "old");
      }
    }
    // A link that leads nowhere still takes its name, so "Untitled-2.d.js" is written, and the
    // link and its missing target stay as they were.
    if (c.dangling_link) fs::create_symlink(dir / "nowhere.js", dir / "Untitled.d.js");

    const Result<std::string> written = write_new_macro_file("Untitled", c.ending, "new");
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(*written, c.written);
    EXPECT_EQ(test::read_file(dir / c.written), "new");
    for (const std::string& name : c.there) {
      if (!name.ends_with('/')) {
        EXPECT_EQ(test::read_file(dir / name), "old") << name;
      }
    }
    if (c.dangling_link) {
      EXPECT_TRUE(fs::is_symlink(dir / "Untitled.d.js"));
      EXPECT_FALSE(fs::exists(dir / "nowhere.js"));
    }
  }

  // A folder that cannot hold the file: the error names it, and no name is
  // taken.
  write_file(home.root() / "plain file", "");
  // The override's parent is a regular file, so the macro folder can never be created.
  set_macro_dir_override((home.root() / "plain file" / "macros").string());
  const Result<std::string> refused = write_new_macro_file("Untitled", ".d.js", "new");
  ASSERT_FALSE(refused);
  const fs::path refused_file = home.root() / "plain file" / "macros" / "Untitled.d.js";
  // The error begins with the full path of the first name tried, "Untitled.d.js".
  EXPECT_TRUE(refused.error().text().starts_with("cannot write " + refused_file.string() + ": "))
      << refused.error().text();
}

TEST_F(MacroFolder, DataAndFilesFolders) {
  // By the time files_dir is called, the "files" subfolder of the temporary home's data folder
  // already exists.
  EXPECT_EQ(data_dir(), home.data_folder());
  EXPECT_TRUE(fs::is_directory(home.data_folder() / "files"));
  EXPECT_EQ(files_dir(), home.data_folder() / "files");
}

// A FIFO among the macros is listed by its name and never read: opening it
// waited for a writer that never came, and held the window's thread (the
// scan runs there at start) where no end reaches.
TEST_F(MacroFolder, ScanDoesNotWaitOnAFifoAmongTheMacros) {
  write_file(dir / "plain.js", "osr.log(1);\n");
  ASSERT_EQ(::mkfifo((dir / "pipe.js").c_str(), 0600), 0);
  std::vector<MacroEntry> macros;
  std::optional<std::chrono::steady_clock::time_point> last_scan;
  // The scan runs on another thread, so a blocked open shows up as a time-out instead of hanging
  // the test.
  auto scanned = std::async(std::launch::async, [&] { scan_macro_folder(macros, last_scan); });
  const bool done = scanned.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!done) {
    // Lets the waiting open go, so that the test ends.
    ::close(::open((dir / "pipe.js").c_str(), O_WRONLY | O_NONBLOCK));
  }
  scanned.wait();
  EXPECT_TRUE(done) << "the scan waited on the FIFO";
  // Both entries are listed in byte order, the FIFO included.
  ASSERT_EQ(macros.size(), 2u);
  EXPECT_EQ(macros[0].name, "pipe.js");
  EXPECT_EQ(macros[1].name, "plain.js");
}

}  // namespace
}  // namespace ostrel
