// The rule every whole-file write of a user's file follows (replace_user_file),
// in the cases the write paths' table does not reach: the links a path leads
// through, root's writes, a device in the file's place, a file that cannot be
// renamed over, and the quick end of the process during a write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "common/text.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

ino_t inode_of(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(ReplaceUserFile, FollowsTheLinksAtThePathToTheirEnd) {
  test::TempDir dir;
  const fs::path repo = dir.path() / "repo";
  write_file(repo / "real.js", "old");
  fs::create_directories(dir.path() / "links");
  fs::create_symlink("../repo/real.js", dir.path() / "links" / "step");  // from the link's folder
  fs::create_symlink(dir.path() / "links" / "step", dir.path() / "first");
  ASSERT_TRUE(replace_user_file(dir.path() / "first", "new").ok());
  EXPECT_EQ(read_file(repo / "real.js"), "new");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.path() / "first")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.path() / "links" / "step")));

  // A link that leads nowhere yet: the file it names is made.
  fs::create_symlink("made.js", dir.path() / "dangling");
  ASSERT_TRUE(replace_user_file(dir.path() / "dangling", "made").ok());
  EXPECT_EQ(read_file(dir.path() / "made.js"), "made");

  // Links in a loop: the text names the path.
  fs::create_symlink("loop-b", dir.path() / "loop-a");
  fs::create_symlink("loop-a", dir.path() / "loop-b");
  const Status looped = replace_user_file(dir.path() / "loop-a", "x");
  ASSERT_FALSE(looped.ok());
  EXPECT_EQ(looped.error().text(), "cannot write " + (dir.path() / "loop-a").string() + ": " + os_error_text(ELOOP));
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"dangling", "first", "links", "loop-a", "loop-b", "made.js", "repo"}));
  EXPECT_EQ(names_in(repo), std::vector<std::string>{"real.js"});
}

// Root passes every permission check of the system: the rule keeps a file
// without any write bit read-only for root too, and a file root writes for a
// user stays the user's.
TEST(ReplaceUserFile, RootKeepsTheUsersOwnerAndTheReadOnlyFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  test::TempDir dir;
  const fs::path mine = dir.path() / "mine.txt";
  write_file(mine, "old");
  ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
  fs::permissions(mine, fs::perms(0640));
  ASSERT_TRUE(replace_user_file(mine, "new").ok());
  struct stat st{};
  ASSERT_EQ(::stat(mine.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(read_file(mine), "new");

  const fs::path read_only = dir.path() / "read-only.txt";
  write_file(read_only, "old");
  fs::permissions(read_only, fs::perms(0444));
  const Status refused = replace_user_file(read_only, "new");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "cannot write " + read_only.string() + ": " + os_error_text(EACCES));
  EXPECT_EQ(read_file(read_only), "old");
}

// A device in the file's place (here behind the user's link) is written as
// the shell writes it and keeps its own mode, even for a write that makes
// its files owner-only.
TEST(ReplaceUserFile, ADeviceIsWrittenAndKeepsItsMode) {
  test::TempDir dir;
  const fs::path node = dir.path() / "null";
  if (::mknod(node.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
    GTEST_SKIP() << "cannot make a device node: " << std::strerror(errno);
  }
  fs::permissions(node, fs::perms(0666));
  if (const int fd = ::open(node.c_str(), O_WRONLY | O_CLOEXEC); fd < 0) {
    GTEST_SKIP() << "the folder's file system opens no devices: " << std::strerror(errno);
  } else {
    ::close(fd);
  }
  fs::create_symlink(node, dir.path() / "keys.json");
  UserFileWrite how;
  how.owner_only = true;
  ASSERT_TRUE(replace_user_file(dir.path() / "keys.json", "secret", how).ok());
  EXPECT_TRUE(fs::is_character_file(node));
  EXPECT_EQ(fs::status(node).permissions(), fs::perms(0666));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.path() / "keys.json")));
}

int g_rename_error = 0;

// A file the rename cannot replace (one mounted on its own answers EBUSY) is
// written in place; nothing temporary stays.
TEST(ReplaceUserFile, AFileThatCannotBeRenamedOverIsWrittenInPlace) {
  test::TempDir dir;
  const fs::path file = dir.path() / "mounted.txt";
  write_file(file, "the old and longer text");
  const ino_t before = inode_of(file);
  AtomicReplaceCalls calls = system_replace_calls();
  calls.renameat = [](int, const char*, int, const char*) {
    errno = g_rename_error;
    return -1;
  };
  g_rename_error = EBUSY;
  ASSERT_TRUE(replace_user_file(file, "new", {}, calls).ok());
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(inode_of(file), before);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"mounted.txt"});

  // Any other failure of the rename is the write's, naming the file.
  g_rename_error = EIO;
  const Status failed = replace_user_file(file, "newer", {}, calls);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "cannot replace " + file.string() + ": " + os_error_text(EIO));
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"mounted.txt"});
}

// The quick end of the process removes the temporary file of a write under
// way, from another thread while the write goes on; the write then fails and
// the file keeps its text.
TEST(ReplaceUserFile, TheQuickEndRemovesTheTemporaryFileOfAWriteUnderWay) {
  test::TempDir dir;
  const fs::path file = dir.path() / "notes.txt";
  write_file(file, "old");
  std::vector<std::string> during;
  const Status written = replace_user_file(file, [&](int fd) {
    if (!write_all(fd, "half", 4)) return errno;
    during = names_in(dir.path());
    remove_live_temporaries();
    return write_all(fd, " and the rest", 13) ? 0 : errno;
  });
  ASSERT_EQ(during.size(), 2u) << "the temporary file beside the file";
  EXPECT_FALSE(written.ok());
  EXPECT_EQ(read_file(file), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"notes.txt"});
  // Its slot is free again: the next write goes through.
  ASSERT_TRUE(replace_user_file(file, "new").ok());
  EXPECT_EQ(read_file(file), "new");
}

int g_names_given = 0;
int g_taken_names = 0;  // how many of the first names given are "taken.tmp"

std::string taken_then_free(std::string_view) {
  return ++g_names_given <= g_taken_names ? "taken.tmp" : "free-" + std::to_string(g_names_given) + ".tmp";
}

// A temporary file's name that is taken makes the write take another; what
// stands there is never removed or written through. Only when every name
// tried is taken does the write fail, and its text names what is in the way.
TEST(ReplaceUserFile, ATakenTemporaryNameIsPassedOverAndNamedWhenNoneIsFree) {
  test::TempDir dir;
  const fs::path file = dir.path() / "out.txt";
  const fs::path victim = dir.path() / "victim.txt";
  write_file(victim, "victim");
  fs::create_symlink(victim, dir.path() / "taken.tmp");
  UserFileWrite how;
  how.temporary_name = taken_then_free;

  g_names_given = 0;
  g_taken_names = 3;
  ASSERT_TRUE(replace_user_file(file, "new", how).ok());
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(g_names_given, 4);

  g_names_given = 0;
  g_taken_names = 1'000'000;
  const Status failed = replace_user_file(file, "newer", how);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "cannot write " + file.string() + ": " + (dir.path() / "taken.tmp").string() +
                                       " is in the way: " + os_error_text(EEXIST));
  EXPECT_LT(g_names_given, 1000) << "the names tried are bounded";
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(read_file(victim), "victim");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.path() / "taken.tmp")));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"out.txt", "taken.tmp", "victim.txt"}));
}

}  // namespace
}  // namespace ostrel
