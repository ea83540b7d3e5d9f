/*
 * Starts child programs with posix_spawn and no shell, using posix_spawnp for a name without a
 * slash so PATH is searched. start_child can point the three standard streams at /dev/null and
 * hands the child to a detached thread that waits for it. capture_child_output joins the child's
 * standard output to a pipe, reads the pipe to end of file, then waits for the child itself. Both
 * share make_argv, spawn and FileActions, which destroys the file actions only when their init
 * succeeded.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/text.h"

extern char** environ;

namespace ostrel {
namespace {

// The pointers point into `program` and `args`, so the vector is usable only while those strings
// live; the trailing null ends the list, e.g. program "ls" with {"-l"} gives {"ls", "-l", null}.
std::vector<char*> make_argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

void wait_for_child(pid_t pid) {
  int status = 0;
  // Retried only on EINTR; any other waitpid failure ends the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return ok_ ? &actions_ : nullptr; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args,
                    posix_spawn_file_actions_t* actions) {
  std::vector<char*> argv = make_argv(program, args);
  pid_t pid = 0;
  int rc = program.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, program.c_str(), actions, nullptr, argv.data(), environ)
               : ::posix_spawn(&pid, program.c_str(), actions, nullptr, argv.data(), environ);
  // posix_spawn and posix_spawnp report failure through their result, not errno, so rc itself is
  // the error number.
  if (rc != 0) return Error{os_error_text(rc)};
  return pid;
}

}  // namespace

Result<pid_t> start_child(const std::string& program, const std::vector<std::string>& args, ChildStdio stdio) {
  FileActions actions;
  if (stdio == ChildStdio::Null && actions.get()) {
    ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  }
  auto pid = spawn(program, args, actions.get());
  if (!pid) return pid;
  pid_t child = *pid;
  try {
    std::thread([child] { wait_for_child(child); }).detach();
  } catch (...) {
    // Without a reaper thread the child stays a zombie until the program ends.
  }
  return child;
}

Result<std::string> capture_child_output(const std::string& program, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error{os_error_text(errno)};
  FileActions actions;
  if (actions.get()) {
    ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), fds[1], 1);
  }
  // The parent's write end is closed right after the start; while it stayed open the read loop
  // below would never see end of file.
  auto pid = spawn(program, args, actions.get());
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return Error{pid.error()};
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  wait_for_child(*pid);
  return out;
}

}  // namespace ostrel
