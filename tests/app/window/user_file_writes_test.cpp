// Every whole-file write of a user's file, through each road the program
// offers (the window's Save, MCP set_macro, osr.text.write, the settings
// save, the host's copy_file, move_file and write_all_text, a JSON save),
// keeps what the user made of the file: a link stays a link and its file gets the text, the
// file keeps its mode and owner, a file of several names shows the new text
// under each, a file the user may not write is refused with a text naming
// it, and a writable file in a folder the user may not write is written.
// A link goes only where the system's own open follows it: one that another
// user put in a shared sticky folder is refused, whether it leads to a file
// or nowhere, while the user's own link there is followed; a FIFO in the
// file's place is refused at once, never waited on; and names that another
// user took where the write's temporary file goes never stop the write.
// The writes run as a user without root's rights, whose checks the system
// makes (root passes them all); another such user plants the links.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include "common/file_io.h"
#include "config/macro_folder.h"
#include "config/settings.h"
#include "datafiles/folders.h"
#include "datafiles/json_files.h"
#include "dispatch/host_dispatch.h"
#include "links/mcp/macro_tools.h"
#include "runtime/bridge_dispatch.h"
#include "shared/shared_state.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "window/app_window.h"
#include "window/editor_actions.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

constexpr uid_t kNobody = 65534;
constexpr uid_t kDaemon = 1;

// The user the writes run as: daemon when the tests run as root.
uid_t plain_uid() { return ::geteuid() == 0 ? kDaemon : ::geteuid(); }
gid_t plain_gid() { return ::geteuid() == 0 ? kDaemon : ::getegid(); }

// What a write answered: success, or failure with its text (a host method
// answers false, without one).
struct Outcome {
  bool ok = false;
  std::string text;
  bool hung = false;  // the writer answered nothing within a minute
};

// Runs `act` as the user `uid` (group the same number) in a process of its
// own, once `before` (given that process's id) has run here. A writer that
// hangs (in the open of a FIFO, say) is killed after a minute and answers so,
// instead of hanging the test.
Outcome as_user(uid_t uid, const std::function<Outcome()>& act, const std::function<void(pid_t)>& before = {}) {
  int pipe_fds[2];
  int go_fds[2];
  if (::pipe(pipe_fds) != 0) return {false, "no pipe"};
  if (::pipe(go_fds) != 0) return {false, "no pipe"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    ::close(go_fds[1]);
    char go = 0;
    (void)!::read(go_fds[0], &go, 1);
    std::string answer = "E cannot become user " + std::to_string(uid);
    if (::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0) {
      const Outcome outcome = act();
      answer = (outcome.ok ? "1" : "0") + outcome.text;
    }
    (void)!::write(pipe_fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  ::close(go_fds[0]);
  if (before) before(pid);
  (void)!::write(go_fds[1], "g", 1);
  ::close(go_fds[1]);
  std::string answer;
  char buf[4096];
  for (;;) {
    pollfd ready{pipe_fds[0], POLLIN, 0};
    if (::poll(&ready, 1, 60'000) == 0) {
      ::kill(pid, SIGKILL);
      ::close(pipe_fds[0]);
      ::waitpid(pid, nullptr, 0);
      return {false, "the writer hung for a minute", true};
    }
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  ::waitpid(pid, nullptr, 0);
  if (answer.empty()) return {false, "the writer answered nothing"};
  return {answer[0] == '1', answer.substr(1)};
}

// Runs `write` as the plain user: in a process of its own when that means
// giving up root's rights.
Outcome as_plain_user(const std::function<Outcome()>& write, const std::function<void(pid_t)>& before = {}) {
  if (::geteuid() == 0) return as_user(plain_uid(), write, before);
  if (before) before(::getpid());
  return write();
}

Outcome host_answer(const HostReply& reply) {
  if (!reply.ok()) return {false, reply.error().text()};
  return {reply.value() == Json(true), ""};
}

Outcome status_outcome(const Status& status) {
  return status ? Outcome{true, ""} : Outcome{false, status.error().text()};
}

// A road to a user's file: where its file lies under the test's root, and the
// write of it.
struct WritePath {
  const char* name;
  std::function<fs::path(const test::TempHome& home)> place;
  std::function<Outcome(const fs::path& file)> write;
  bool has_text = true;  // a failure comes with a text
};

// The folder of a move's source, on another file system than the test's
// files; empty when there is none.
const fs::path& move_source_folder() {
  static const fs::path folder = [] {
    char pattern[] = "/dev/shm/ostrel-writes-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return fs::path();
    struct stat shm{};
    struct stat tmp{};
    if (::stat(pattern, &shm) != 0 || ::stat(fs::temp_directory_path().c_str(), &tmp) != 0 ||
        shm.st_dev == tmp.st_dev) {
      fs::remove(pattern);
      return fs::path();
    }
    (void)!::chown(pattern, plain_uid(), plain_gid());
    return fs::path(pattern);
  }();
  return folder;
}

const std::string kOld = "{\"old\": 1}\n";

std::vector<WritePath> write_paths() {
  return {
      {"Save of a --run file", [](const test::TempHome& home) { return home.root() / "downloads" / "run.d.js"; },
       [](const fs::path& file) {
         auto state = std::make_shared<SharedState>(default_settings());
         state->editor_state.replace(EditorState{"run.d.js", "osr.sleep(1);\n", true, file});
         AppWindow app;
         app.shared = state;
         save_editor_macro(app);
         const auto log = state->log_entries.copy();
         const std::string last = log.empty() ? "" : log.back().text;
         return Outcome{last.starts_with("saved "), last};
       }},
      {"MCP set_macro of a folder macro", [](const test::TempHome&) { return macro_dir() / "tool.js"; },
       [](const fs::path&) {
         auto state = std::make_shared<SharedState>(default_settings());
         state->editor_state.replace(EditorState{"tool.js", "", false});
         const ToolResult saved =
             save_macro_tool(*state, {{"macro_json", Json{{"Script", "osr.log(1);"}}.dump()}}, false);
         return Outcome{saved.ok, saved.text};
       }},
      {"osr.text.write", [](const test::TempHome&) { return files_dir() / "notes.txt"; },
       [](const fs::path&) {
         auto state = std::make_shared<SharedState>(default_settings());
         BridgeContext context{state, false};
         auto written = dispatch_bridge_op(context, "textWrite", {{"file", "notes.txt"}, {"text", "new"}});
         return written ? Outcome{true, ""} : Outcome{false, written.error().text()};
       }},
      {"settings save", [](const test::TempHome&) { return resolve_home_dir() / "settings.json"; },
       [](const fs::path&) {
         Settings settings = default_settings();
         settings.mcpBridgePort = 51234;
         return status_outcome(save_settings(settings));
       }},
      {"host copy_file", [](const test::TempHome& home) { return home.root() / "work" / "target.txt"; },
       [](const fs::path& file) {
         const fs::path source = file.parent_path().parent_path() / "source.txt";
         return host_answer(
             host_dispatch("copy_file", {{"sourcePath", source.string()}, {"targetPath", file.string()}}));
       },
       false},
      {"host move_file from another file system",
       [](const test::TempHome& home) { return home.root() / "work" / "target.txt"; },
       [](const fs::path& file) {
         const fs::path source = move_source_folder() / "moved.txt";
         write_file(source, "new");
         return host_answer(
             host_dispatch("move_file", {{"sourcePath", source.string()}, {"targetPath", file.string()}}));
       },
       false},
      {"host write_all_text", [](const test::TempHome& home) { return home.root() / "work" / "target.txt"; },
       [](const fs::path& file) {
         return host_answer(host_dispatch("write_all_text", {{"path", file.string()}, {"content", "new"}}));
       },
       false},
      {"JSON save", [](const test::TempHome& home) { return home.root() / "work" / "state.json"; },
       [](const fs::path& file) { return status_outcome(save_json_file(file, Json{{"new", true}})); }},
  };
}

enum class Kind {
  owner_only,
  link,
  read_only,
  folder_not_writable,
  hard_link,
  own_link_in_sticky_folder,
  planted_link,
  planted_dangling_link,
  fifo,
};

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::owner_only: return "a file of mode 0600";
    case Kind::link: return "a link to a file of mode 0640 in another folder";
    case Kind::read_only: return "a read-only file (0444)";
    case Kind::folder_not_writable: return "a writable file in a folder the user may not write";
    case Kind::hard_link: return "a file with a second name";
    case Kind::own_link_in_sticky_folder: return "the user's own link in a shared sticky folder";
    case Kind::planted_link: return "another user's link to the user's file, in a shared sticky folder";
    case Kind::planted_dangling_link: return "another user's link to nowhere, in a shared sticky folder";
    case Kind::fifo: return "a FIFO";
  }
  return "?";
}

bool planted(Kind kind) { return kind == Kind::planted_link || kind == Kind::planted_dangling_link; }
bool in_sticky_folder(Kind kind) { return planted(kind) || kind == Kind::own_link_in_sticky_folder; }

// Turns the system's protection of links in shared sticky folders
// (fs.protected_symlinks) on for the test's time where it is off and the
// process may, and puts the setting back as it was.
class ProtectedSymlinks {
 public:
  static constexpr const char* kSetting = "/proc/sys/fs/protected_symlinks";
  ProtectedSymlinks() {
    std::ifstream(kSetting) >> before_;
    if (before_ == "1") return;
    if (::geteuid() == 0 && (std::ofstream(kSetting) << "1\n").flush()) {
      std::string now;
      std::ifstream(kSetting) >> now;
      if (now == "1") return;
    }
    unavailable_ = "fs.protected_symlinks is " + (before_.empty() ? std::string("unreadable") : "off (" + before_ + ")") +
                   " and this process may not turn it on";
  }
  ~ProtectedSymlinks() {
    if (before_ != "1" && unavailable_.empty()) std::ofstream(kSetting) << before_ << "\n";
  }
  ProtectedSymlinks(const ProtectedSymlinks&) = delete;
  ProtectedSymlinks& operator=(const ProtectedSymlinks&) = delete;

  // Why links planted by another user cannot be tried; empty when they can.
  const std::string& unavailable() const { return unavailable_; }

 private:
  std::string before_;
  std::string unavailable_;
};

void give_to_plain_user(const fs::path& root) {
  (void)!::chown(root.c_str(), plain_uid(), plain_gid());
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    (void)!::lchown(entry.path().c_str(), plain_uid(), plain_gid());
  }
}

mode_t mode_of(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

uid_t owner_of(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// The names in `folder` that the program's writes give their temporary files.
std::vector<std::string> temporaries_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (temporary_file_owner(name) || name.ends_with(".tmp")) names.push_back(name);
  }
  return names;
}

TEST(UserFileWrites, EveryWritePathKeepsWhatTheUserMadeOfTheFile) {
  const ProtectedSymlinks protection;
  std::string left_out = ::geteuid() != 0 ? "links planted by another user need root to plant them"
                                          : protection.unavailable();
  for (const WritePath& road : write_paths()) {
    if (std::string_view(road.name).starts_with("host move_file") && move_source_folder().empty()) {
      std::cerr << "no other file system at /dev/shm: " << road.name << " is left out\n";
      continue;
    }
    for (Kind kind : {Kind::owner_only, Kind::link, Kind::read_only, Kind::folder_not_writable, Kind::hard_link,
                      Kind::own_link_in_sticky_folder, Kind::planted_link, Kind::planted_dangling_link, Kind::fifo}) {
      if (in_sticky_folder(kind) && !left_out.empty()) continue;
      SCOPED_TRACE(std::string(road.name) + " onto " + kind_name(kind));
      test::TempHome home;
      (void)data_dir();  // the files folder
      const fs::path place = road.place(home);
      fs::create_directories(place.parent_path());
      // The settings save writes the keys beside them; the copy's source.
      write_file(place.parent_path() / "keys.json", "{}\n");
      write_file(home.root() / "source.txt", "new");

      // The file that the write must reach (or leave alone), and its other name.
      fs::path file = place;
      fs::path other;
      mode_t mode = 0600;
      switch (kind) {
        case Kind::owner_only: break;
        case Kind::link:
        case Kind::own_link_in_sticky_folder:
        case Kind::planted_link:
          file = home.root() / "repo" / place.filename();
          mode = 0640;
          break;
        case Kind::planted_dangling_link: file = home.root() / "repo" / "made-through-the-link"; break;
        case Kind::read_only: mode = 0444; break;
        case Kind::folder_not_writable:
        case Kind::hard_link: mode = 0644; break;
        case Kind::fifo: break;
      }
      if (kind == Kind::hard_link) other = home.root() / "other-name";
      if (kind == Kind::fifo) {
        ASSERT_TRUE(test::make_fifo(file));
      } else if (kind != Kind::planted_dangling_link) {
        write_file(file, kOld);
        fs::permissions(file, fs::perms(mode));
      }
      fs::create_directories(home.root() / "repo");
      if (kind == Kind::link || kind == Kind::own_link_in_sticky_folder) fs::create_symlink(file, place);
      if (!other.empty()) fs::create_hard_link(file, other);
      give_to_plain_user(home.root());
      if (kind == Kind::folder_not_writable) fs::permissions(place.parent_path(), fs::perms(0555));
      if (in_sticky_folder(kind)) {
        // A folder that every user may write, as /tmp: root's, sticky, and
        // every user may reach it.
        ASSERT_EQ(::chown(place.parent_path().c_str(), 0, 0), 0);
        fs::permissions(place.parent_path(), fs::perms(01777));
        for (fs::path up = place.parent_path().parent_path(); up != home.root().parent_path(); up = up.parent_path()) {
          fs::permissions(up, fs::perms::others_exec, fs::perm_options::add);
        }
      }
      if (planted(kind)) {
        const Outcome planting = as_user(kNobody, [&] {
          return Outcome{::symlink(file.c_str(), place.c_str()) == 0, std::strerror(errno)};
        });
        ASSERT_TRUE(planting.ok) << planting.text;
      }

      const Outcome outcome = as_plain_user([&] { return road.write(place); });
      fs::permissions(place.parent_path(), fs::perms(0755));

      EXPECT_FALSE(outcome.hung) << outcome.text;
      const bool refused = kind == Kind::read_only || planted(kind) || kind == Kind::fifo;
      if (refused) {
        EXPECT_FALSE(outcome.ok);
        if (road.has_text) {
          EXPECT_NE(outcome.text.find(place.string()), std::string::npos) << outcome.text;
        }
      } else {
        EXPECT_TRUE(outcome.ok) << outcome.text;
      }
      if (kind == Kind::fifo) {
        EXPECT_TRUE(fs::is_fifo(file));
      } else if (kind == Kind::planted_dangling_link) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << "made through another user's link";
      } else {
        if (refused) {
          EXPECT_EQ(read_file(file), kOld);
        } else {
          EXPECT_NE(read_file(file), kOld);
        }
        EXPECT_EQ(mode_of(file), mode);
        EXPECT_EQ(owner_of(file), plain_uid());
      }
      if (kind == Kind::link || in_sticky_folder(kind)) {
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(place)));
      }
      if (kind == Kind::hard_link) {
        EXPECT_EQ(read_file(other), read_file(file));
      }
      EXPECT_EQ(temporaries_in(place.parent_path()), std::vector<std::string>{});
      EXPECT_EQ(temporaries_in(file.parent_path()), std::vector<std::string>{});
    }
  }
  if (!move_source_folder().empty()) fs::remove_all(move_source_folder());
  if (!left_out.empty()) GTEST_SKIP() << "links in a shared sticky folder were left out: " << left_out;
}

// The names a write's temporary files would take if they could be guessed
// from the writer's process id: the marked ones with a count from 1 on, and
// the JSON saves' of the file and of the keys saved beside the settings.
std::vector<std::string> guessable_temporaries(const std::string& file_name, pid_t writer) {
  const std::string pid = std::to_string(writer);
  std::vector<std::string> names;
  for (int n = 1; n <= 400; ++n) {
    names.push_back("." + file_name + ".ostrel-writing." + pid + "." + std::to_string(n) + ".tmp");
  }
  for (const std::string& saved : {file_name, std::string("keys.json")}) {
    names.push_back(fs::path(saved).replace_extension("json." + pid + ".tmp").string());
  }
  return names;
}

// Another user who shares a sticky folder with the user may put links at
// every name that the user's next write could give its temporary file there,
// if the name can be guessed. Each write still goes through, and what the
// links lead to stays as it was.
TEST(UserFileWrites, NamesTakenWhereTheTemporaryFilesGoNeverStopAWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's links need root to plant them";
  const ProtectedSymlinks protection;
  if (!protection.unavailable().empty()) GTEST_SKIP() << protection.unavailable();
  for (const WritePath& road : write_paths()) {
    if (std::string_view(road.name).starts_with("host move_file")) {
      if (move_source_folder().empty()) continue;
      // Another test of this program may have removed it.
      fs::create_directories(move_source_folder());
      ASSERT_EQ(::chown(move_source_folder().c_str(), plain_uid(), plain_gid()), 0);
    }
    SCOPED_TRACE(road.name);
    test::TempHome home;
    (void)data_dir();
    const fs::path place = road.place(home);
    const fs::path folder = place.parent_path();
    fs::create_directories(folder);
    write_file(folder / "keys.json", "{}\n");
    write_file(home.root() / "source.txt", "new");
    const fs::path victim = home.root() / "victim.txt";
    write_file(victim, kOld);
    give_to_plain_user(home.root());
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    fs::permissions(folder, fs::perms(01777));
    for (fs::path up = folder.parent_path(); up != home.root().parent_path(); up = up.parent_path()) {
      fs::permissions(up, fs::perms::others_exec, fs::perm_options::add);
    }

    const Outcome outcome = as_plain_user([&] { return road.write(place); }, [&](pid_t writer) {
      const std::vector<std::string> names = guessable_temporaries(place.filename().string(), writer);
      const Outcome planting = as_user(kNobody, [&] {
        for (const std::string& name : names) {
          if (::symlink(victim.c_str(), (folder / name).c_str()) != 0) return Outcome{false, name + ": " + std::strerror(errno)};
        }
        return Outcome{true, ""};
      });
      ASSERT_TRUE(planting.ok) << planting.text;
    });
    fs::permissions(folder, fs::perms(0755));

    EXPECT_TRUE(outcome.ok) << outcome.text;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(place)));
    EXPECT_EQ(read_file(victim), kOld);
    for (const std::string& name : temporaries_in(folder)) {
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder / name))) << name << " was left by the write";
    }
  }
  if (!move_source_folder().empty()) fs::remove_all(move_source_folder());
}

}  // namespace
}  // namespace ostrel
