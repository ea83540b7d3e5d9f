// The benchmark runner and the display wrapper stop the private X servers
// started under them, however the program they run ends.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_home.h"

extern char** environ;

namespace ostrel {
namespace {

namespace fs = std::filesystem;

const std::string kScripts = std::string(OSTREL_SOURCE_DIR) + "/scripts/";

// The state letter and parent of a process, from /proc; state 0 when it is gone.
struct ProcState {
  char state = 0;
  pid_t parent = 0;
  std::string name;
};

ProcState proc_state(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return {};
  const size_t open = line.find('(');
  const size_t close = line.rfind(") ");
  if (open == std::string::npos || close == std::string::npos) return {};
  ProcState s;
  s.name = line.substr(open + 1, close - open - 1);
  s.state = line[close + 2];
  s.parent = static_cast<pid_t>(std::atol(line.c_str() + close + 4));
  return s;
}

// Not exited yet (an orphan that exited may stay a zombie until reaped).
bool running(pid_t pid) {
  const char state = proc_state(pid).state;
  return state != 0 && state != 'Z';
}

// Waits up to 10 s for a process that is not our child to exit.
bool ends(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return !running(pid);
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, 10'000);
  ::close(fd);
  return !running(pid);
}

// Ends what a failed check left behind.
void stop_leftover(pid_t pid) {
  if (pid > 0 && running(pid)) ::kill(pid, SIGKILL);
}

// A child with its standard output and error on a pipe and no display named.
struct Child {
  pid_t pid = 0;
  int out = -1;

  explicit Child(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> all = args;
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0) env.push_back(*e);
    }
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out = fds[0];
  }
  ~Child() {
    if (out >= 0) ::close(out);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // The next output line starting with `prefix`, without it; empty at the end
  // of the output.
  std::string line_after(const std::string& prefix) {
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
      line.clear();
    }
    return {};
  }

  // Its exit status as a shell reports it: the code, or 128 + the signal.
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = 0;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  }
};

TEST(BenchRig, RunBenchStopsTheServersItsProgramLeaves) {
  struct Case {
    const char* name;
    const char* ending;   // how the benchmark program ends, once its server answers
    bool stop_runner;     // the runner itself is told to stop (SIGTERM)
    int status;           // the runner's exit status
  } cases[] = {
      {"program exits, server left running", "exit 0", false, 0},
      {"program aborts", "kill -ABRT $$", false, 128 + SIGABRT},
      {"program is killed", "kill -KILL $$", false, 128 + SIGKILL},
      {"runner is stopped while the program runs", "exec sleep 600", true, 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const fs::path program = dir.path() / "fake-bench";
    {
      std::ofstream f(program);
      f << "#!/bin/sh\n"
           "fifo=\"$(dirname \"$0\")/ready\"\n"
           "mkfifo \"$fifo\"\n"
           "Xvfb -displayfd 3 -screen 0 64x64x24 -nolisten tcp 3>\"$fifo\" >/dev/null 2>&1 &\n"
           "echo \"server $!\"\n"
           "read -r number <\"$fifo\"\n"
           "echo \"program $$ on :$number\"\n"
        << c.ending << "\n";
    }
    fs::permissions(program, fs::perms::owner_all);

    Child runner({kScripts + "run-bench", program.string()});
    ASSERT_GT(runner.pid, 0) << c.name;
    const pid_t server = std::atoi(runner.line_after("server ").c_str());
    const pid_t bench = std::atoi(runner.line_after("program ").c_str());
    ASSERT_GT(server, 0) << c.name;
    ASSERT_GT(bench, 0) << c.name << ": the server did not start";
    if (c.stop_runner) ::kill(runner.pid, SIGTERM);
    EXPECT_EQ(runner.wait(), c.status) << c.name;
    // The runner returns only once the program's group has ended.
    EXPECT_FALSE(running(server)) << c.name << ": the X server is still running";
    EXPECT_FALSE(running(bench)) << c.name << ": the program is still running";
    stop_leftover(server);
    stop_leftover(bench);
  }
}

TEST(BenchRig, WithDisplayStopsItsServerAndCommandWhenItEnds) {
  // The command names the wrapper's server (its sibling, found before the
  // command can end) and itself, reports the display, and stays until the
  // wrapper is gone or ends by itself.
  constexpr const char* kReport =
      "echo \"server $(pgrep -P $PPID -x Xvfb)\"; echo \"command $$\"; echo \"display $DISPLAY\"; ";
  struct Case {
    const char* name;
    const char* rest;
    int kill_signal;  // sent to the wrapper once the command runs; 0: none
    int status;
  } cases[] = {
      {"command ends", "exit 3", 0, 3},
      {"wrapper is killed outright", "exec sleep 600", SIGKILL, 128 + SIGKILL},
      {"wrapper is told to stop", "exec sleep 600", SIGTERM, 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    Child wrapper({kScripts + "with-display", "/bin/sh", "-c", std::string(kReport) + c.rest});
    ASSERT_GT(wrapper.pid, 0) << c.name;
    const pid_t server = std::atoi(wrapper.line_after("server ").c_str());
    const pid_t command = std::atoi(wrapper.line_after("command ").c_str());
    ASSERT_GT(server, 0) << c.name << ": no server beside the command";
    ASSERT_GT(command, 0) << c.name << ": the command did not start";
    ASSERT_FALSE(wrapper.line_after("display :").empty()) << c.name << ": no private display";
    if (c.kill_signal != 0) ::kill(wrapper.pid, c.kill_signal);
    EXPECT_EQ(wrapper.wait(), c.status) << c.name;
    EXPECT_TRUE(ends(server)) << c.name << ": the X server is still running";
    EXPECT_TRUE(ends(command)) << c.name << ": the command is still running";
    stop_leftover(server);
    stop_leftover(command);
  }
}

}  // namespace
}  // namespace ostrel
