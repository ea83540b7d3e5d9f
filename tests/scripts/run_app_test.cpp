// The start script a new user types first (`make run` ends in it): it says
// where the window and the log are, how to look at a private display, and
// that another instance runs when one does.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/timing.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kScriptDir = fs::path(OSTREL_SOURCE_DIR) / "scripts";

// A command in a process group of its own, its standard output and error
// read through one pipe.
class ScriptProcess {
 public:
  explicit ScriptProcess(std::vector<std::string> argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_fd_ = fds[0];
  }
  ~ScriptProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(-pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
  }

  // Reads output until it holds `text` or the time is up; answers all read so far.
  std::string read_until(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n <= 0) break;
      output_.append(buf, static_cast<size_t>(n));
    }
    return output_;
  }

  // Waits for the end; answers the exit status (-1 when killed).
  int wait() {
    read_until("\x01never", 30s * test::kSanitizerSlowdown);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool reaped_ = false;
  std::string output_;
};

TEST(RunAppScript, SaysWhereTheWindowAndLogAreAndRefusesASecondInstance) {
  test::TempHome home;
  test::ScopedEnv env;
  env.unset("DISPLAY");
  env.unset("WAYLAND_DISPLAY");
  env.set("OSTREL_OCR_MODELS", (home.root() / "models").string());

  ScriptProcess first({(kScriptDir / "run-app").string(), OSTREL_APP_PATH});
  const std::string said = first.read_until("screenshot", 30s * test::kSanitizerSlowdown);
  EXPECT_NE(said.find("started a private Xvfb"), std::string::npos) << said;
  const std::string log_line = "log: " + (home.data_folder() / "log.txt").string();
  EXPECT_NE(said.find(log_line), std::string::npos) << said;
  const auto at = said.find("window on display :");
  ASSERT_NE(at, std::string::npos) << said;
  const std::string display = said.substr(at + 18, said.find(';', at) - at - 18);

  // The program opens log.txt after it has taken app.lock.
  const fs::path log = home.data_folder() / "log.txt";
  const auto deadline = std::chrono::steady_clock::now() + 30s * test::kSanitizerSlowdown;
  while (!fs::exists(log) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);

  // The hint is a command that works: it saves a picture of that display.
  {
    test::ScopedEnv on_display;
    on_display.set("DISPLAY", display);
    const fs::path shot = home.root() / "screen.png";
    ScriptProcess screenshot({(kScriptDir / "screenshot").string(), shot.string(), OSTREL_APP_PATH});
    EXPECT_EQ(screenshot.wait(), 0) << screenshot.output();
    std::ifstream png(shot, std::ios::binary);
    char magic[8] = {};
    png.read(magic, 8);
    EXPECT_EQ(std::string(magic + 1, 3), "PNG");
  }

  ScriptProcess second({(kScriptDir / "run-app").string(), OSTREL_APP_PATH});
  EXPECT_EQ(second.wait(), 0);
  EXPECT_NE(second.output().find("already running"), std::string::npos) << second.output();
}

}  // namespace
}  // namespace ostrel
