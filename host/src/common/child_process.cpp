#include "common/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "common/named_thread.h"
#include "common/text.h"

extern char** environ;

namespace ostrel {
namespace {

class SpawnSetup {
 public:
  SpawnSetup() {
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0, or the error of the failed initialisation.
  int error() const { return actions_ok_ && attr_ok_ ? 0 : ENOMEM; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool actions_ok_ = false;
  bool attr_ok_ = false;
};

void place_stream(posix_spawn_file_actions_t* actions, int target, int source, int null_flags) {
  if (source == kChildInherit) return;
  if (source == kChildNullDevice) {
    ::posix_spawn_file_actions_addopen(actions, target, "/dev/null", null_flags, 0);
  } else {
    ::posix_spawn_file_actions_adddup2(actions, source, target);
  }
}

void set_attributes(posix_spawnattr_t* attr, bool own_process_group) {
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t mask;
  sigemptyset(&mask);
  ::posix_spawnattr_setsigdefault(attr, &defaults);
  ::posix_spawnattr_setsigmask(attr, &mask);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (own_process_group) {
    ::posix_spawnattr_setpgroup(attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  ::posix_spawnattr_setflags(attr, flags);
}

// A descriptor that becomes readable when the child ends; -1 where the
// system has none.
int child_end_fd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Whether the child has ended, without collecting it: while it waits to be
// collected, its pid and the number of its process group stay taken.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  // Already collected, or not our child: nothing is left to wait for.
  if (r < 0) return true;
  return info.si_pid == pid;
}

// Whether the child ended by `deadline`; not collected.
bool ended_by(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  if (has_ended(pid)) return true;
  const int fd = child_end_fd(pid);
  if (fd >= 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    } while (r < 0 && errno == EINTR);
    ::close(fd);
    return has_ended(pid);
  }
  // Without a pidfd: look again every few milliseconds.
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (has_ended(pid)) return true;
  }
  return false;
}

// Whether a process of the group other than its leader still runs. The
// system tells the members of a group only process by process, in /proc.
bool group_has_others(pid_t group) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return true;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == group) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char stat[512];
    const ssize_t n = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (n <= 0) continue;
    stat[n] = '\0';
    // "pid (name) state ppid pgrp ...": the name may hold anything but ends
    // at the last parenthesis.
    const char* after_name = std::strrchr(stat, ')');
    char state = 0;
    long pgrp = 0;
    if (after_name == nullptr || std::sscanf(after_name + 1, " %c %*d %ld", &state, &pgrp) != 2) continue;
    // A zombie has ended; it only waits for its parent.
    if (pgrp == group && state != 'Z' && state != 'X') {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Whether every process of the group but its leader ended by `deadline`.
bool others_ended_by(pid_t group, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (!group_has_others(group)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The children started in a group of their own and not yet collected: the
// group's number stays theirs until then, so a SIGKILL to it reaches no
// stranger.
struct UncollectedGroups {
  std::mutex mutex;
  std::set<pid_t> leaders;
};

UncollectedGroups& uncollected_groups() {
  static auto* groups = new UncollectedGroups;  // used at exit, never destroyed
  return *groups;
}

}  // namespace

Result<pid_t> start_child(const ChildSpec& spec) {
  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 1);
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  if (int rc = setup.error(); rc != 0) return Error::general(os_error_text(rc));
  place_stream(setup.actions(), 0, spec.streams.in, O_RDONLY);
  place_stream(setup.actions(), 1, spec.streams.out, O_WRONLY);
  place_stream(setup.actions(), 2, spec.streams.err, O_WRONLY);
  set_attributes(setup.attr(), spec.own_process_group);

  char* const* envp = spec.environment != nullptr ? spec.environment : environ;
  pid_t pid = -1;
  const int rc =
      spec.program.find('/') == std::string::npos
          ? ::posix_spawnp(&pid, spec.program.c_str(), setup.actions(), setup.attr(), argv.data(), envp)
          : ::posix_spawn(&pid, spec.program.c_str(), setup.actions(), setup.attr(), argv.data(), envp);
  if (rc != 0) return Error::general(os_error_text(rc));
  if (spec.own_process_group) {
    UncollectedGroups& groups = uncollected_groups();
    std::lock_guard lock(groups.mutex);
    groups.leaders.insert(pid);
  }
  return pid;
}

void reap_in_background(pid_t pid) {
  // Without a reaper thread the child stays a zombie until this program ends.
  // The child may outlive the program, so the exit does not wait for it.
  (void)start_named_thread("child-reaper", [pid] { (void)wait_for_child(pid); },
                           ThreadOptions{.stack_bytes = 128 * 1024, .exit = ThreadExit::left_running});
}

Result<pid_t> start_detached_child(const ChildSpec& spec) {
  auto pid = start_child(spec);
  if (pid) reap_in_background(*pid);
  return pid;
}

Result<int> wait_for_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::general(os_error_text(errno));
  }
  UncollectedGroups& groups = uncollected_groups();
  std::lock_guard lock(groups.mutex);
  groups.leaders.erase(pid);
  return status;
}

void kill_uncollected_child_groups() {
  UncollectedGroups& groups = uncollected_groups();
  std::lock_guard lock(groups.mutex);
  for (pid_t leader : groups.leaders) (void)::kill(-leader, SIGKILL);
}

Result<std::optional<int>> wait_for_child_unless(pid_t pid, int stop_fd) {
  const int end_fd = stop_fd >= 0 ? child_end_fd(pid) : -1;
  if (end_fd >= 0) {
    pollfd fds[2] = {{end_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int r;
    do {
      r = ::poll(fds, 2, -1);
    } while (r < 0 && errno == EINTR);
    ::close(end_fd);
    if (r > 0 && fds[0].revents == 0) return std::optional<int>();
  }
  // Ended (or no pidfd to watch it with): a blocking wait.
  auto status = wait_for_child(pid);
  if (!status) return status.error();
  return std::optional<int>(*status);
}

void end_child_group(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  (void)::kill(-pid, SIGTERM);
  // The leader may end at once and leave behind a member that ignores
  // SIGTERM, so the whole group is waited for. The leader is collected only
  // at the end: until then the group's number cannot pass to another group,
  // and the SIGKILL reaches no stranger.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  if (!ended_by(pid, deadline) || !others_ended_by(pid, deadline)) (void)::kill(-pid, SIGKILL);
  (void)wait_for_child(pid);
}

bool make_child_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > 2) continue;
    int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    int err = errno;
    ::close(fds[i]);
    fds[i] = moved;
    if (moved < 0) {
      ::close(fds[1 - i]);
      errno = err;
      return false;
    }
  }
  return true;
}

Result<std::string> capture_child_output(const std::string& program, const std::vector<std::string>& args) {
  int fds[2];
  if (!make_child_pipe(fds)) return Error::general(os_error_text(errno));
  ChildSpec spec;
  spec.program = program;
  spec.args.push_back(program);
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.streams = {kChildNullDevice, fds[1], kChildInherit};
  auto pid = start_child(spec);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return pid.error();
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
  (void)wait_for_child(*pid);
  return out;
}

}  // namespace ostrel
