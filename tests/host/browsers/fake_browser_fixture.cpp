#include "fake_browser.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

extern char** environ;

namespace ostrel::test {
namespace {

// True once the process runs the copied program with its command line in
// place. The spawn returns as soon as the new program's memory is there,
// before the kernel has laid out its arguments: /proc may show the new
// program with an empty command line for a while.
bool runs(pid_t pid, const std::filesystem::path& exe) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  auto target = std::filesystem::read_symlink(proc + "/exe", ec);
  if (ec || target != exe) return false;
  std::ifstream cmdline(proc + "/cmdline");
  return cmdline.peek() != std::ifstream::traits_type::eof();
}

}  // namespace

FakeBrowser::FakeBrowser(const std::filesystem::path& folder, const std::string& exe_name,
                         std::vector<std::string> args, CommandLine form)
    : exe_(folder / exe_name) {
  std::error_code ec;
  if (!std::filesystem::exists(exe_, ec)) {
    std::filesystem::copy_file("/bin/sh", exe_, ec);
    std::filesystem::permissions(exe_, std::filesystem::perms::owner_all);
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  // The shell waits for a line that never comes; the arguments after the
  // script only show on its command line. Given one argument alone, the shell
  // waits for its commands on the pipe instead.
  std::vector<std::string> all = {exe_name, "-c", "read line"};
  all.insert(all.end(), args.begin(), args.end());
  if (form == CommandLine::one_text) {
    std::string joined = exe_name;
    for (const auto& a : args) joined += " " + a;
    all = {joined};
  }
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, exe_.c_str(), &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  stdin_fd_ = fds[1];
  // Until /proc shows the copied program: a loaded machine may take seconds
  // to get there, and until then the process is not a browser's.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pid_ > 0 && !runs(pid_, exe_) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

FakeBrowser::~FakeBrowser() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);  // ends the read
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

}  // namespace ostrel::test
