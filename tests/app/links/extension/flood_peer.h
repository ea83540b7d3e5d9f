#pragma once
// A flood of connections to the extension endpoint from a process of its own
// (flood_peer.py), so that its sockets take no place in the descriptor table
// of the process under test, and so that it can run as another user.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

extern char** environ;

namespace ostrel::test {

struct FloodOptions {
  uint16_t port = 0;
  int count = 250;
  // "upgrade": the upgrade request alone; "hello": then a hello and a run_script.
  std::string mode = "upgrade";
  std::optional<std::string> source_address;
  std::optional<uid_t> uid;
};

class FloodPeer {
 public:
  // With `requests_after`, every connection is opened first and the
  // requests are sent that long after.
  explicit FloodPeer(const FloodOptions& options,
                     std::optional<std::chrono::milliseconds> requests_after = std::nullopt) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    // The script goes on the command line: another user may not read the file.
    std::ifstream file(OSTREL_SOURCE_DIR "/tests/app/links/extension/flood_peer.py");
    const std::string script((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> args = {"python3", "-c", script, std::to_string(options.port),
                                     std::to_string(options.count), options.mode};
    if (options.source_address) args.insert(args.end(), {"--source", *options.source_address});
    if (options.uid) args.insert(args.end(), {"--uid", std::to_string(*options.uid)});
    if (requests_after) args.insert(args.end(), {"--requests-after", std::to_string(requests_after->count() / 1000.0)});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    stdin_ = to_child[1];
    stdout_ = from_child[0];
  }

  ~FloodPeer() {
    release();
    if (stdout_ >= 0) ::close(stdout_);
    if (pid_ > 0) {
      // It ends once its input does; a stuck one is not waited for long.
      const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
      pollfd ended{pidfd, POLLIN, 0};
      if (pidfd < 0 || ::poll(&ended, 1, 10'000) <= 0) ::kill(pid_, SIGKILL);
      if (pidfd >= 0) ::close(pidfd);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  FloodPeer(const FloodPeer&) = delete;
  FloodPeer& operator=(const FloodPeer&) = delete;

  // How the endpoint answered: {"opened", "upgraded", "admitted", "refused":
  // {status: count}, "closed", "silent"}; nothing when no report came.
  std::optional<Json> report(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{stdout_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[512];
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      line.append(buf, static_cast<size_t>(n));
    }
    auto parsed = parse_json(line.substr(0, line.find('\n')));
    if (!parsed) return std::nullopt;
    return *parsed;
  }

  // Closes every connection of the flood.
  void release() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

// The count of refusals with HTTP status `status` in a report.
inline int64_t refused_with(const Json& report, const std::string& status) {
  const Json* refused = json_member(report, "refused");
  const Json* count = refused ? json_member(*refused, status) : nullptr;
  return count && count->is_number_integer() ? count->get<int64_t>() : 0;
}

}  // namespace ostrel::test
