#include "support/native_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "dispatch/native_host_loop.h"

extern char** environ;

namespace ostrel::test {

NativeHostClient::NativeHostClient(std::vector<std::string> args) {
  ::signal(SIGPIPE, SIG_IGN);
  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return;
  err_fd_ = ::memfd_create("ostrel-stderr", MFD_CLOEXEC);

  std::vector<std::string> all = {OSTREL_APP_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd_, 2);
  pid_t pid = 0;
  if (posix_spawn(&pid, OSTREL_APP_PATH, &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
}

NativeHostClient::~NativeHostClient() {
  close_input();
  if (pid_ > 0 && !exit_status_) wait_exit(5000);
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool NativeHostClient::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(in_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool NativeHostClient::send_body(std::string_view body) { return send_raw(native_frame(body)); }

bool NativeHostClient::read_exact(char* out, size_t n, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (n > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t got = ::read(out_fd_, out, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

std::optional<std::string> NativeHostClient::read_body(int timeout_ms) {
  uint32_t len = 0;
  if (!read_exact(reinterpret_cast<char*>(&len), sizeof len, timeout_ms)) return std::nullopt;
  std::string body(len, '\0');
  if (!read_exact(body.data(), len, timeout_ms)) return std::nullopt;
  return body;
}

std::optional<Json> NativeHostClient::call(std::string_view method, const Json& params, const Json& id) {
  Json request = {{"id", id}, {"method", std::string(method)}, {"params", params}};
  if (!send_body(to_compact_json(request))) return std::nullopt;
  auto body = read_body();
  if (!body) return std::nullopt;
  auto parsed = parse_json(*body);
  if (!parsed) return std::nullopt;
  return *parsed;
}

void NativeHostClient::close_input() {
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    in_fd_ = -1;
  }
}

void NativeHostClient::close_output() {
  if (out_fd_ >= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
  }
}

int NativeHostClient::wait_exit(int timeout_ms) {
  if (exit_status_) return *exit_status_;
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      exit_status_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return *exit_status_;
}

std::string NativeHostClient::stderr_text() const {
  std::string text;
  if (err_fd_ < 0) return text;
  char buf[4096];
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(err_fd_, buf, sizeof buf, offset);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

}  // namespace ostrel::test
