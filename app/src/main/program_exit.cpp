#include "main/program_exit.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "backend/input_backend.h"
#include "backend/x11_backend.h"
#include "common/child_process.h"
#include "common/file_io.h"
#include "common/named_thread.h"
#include "common/stop_fd.h"
#include "common/text.h"
#include "main/application_exec.h"
#include "main/x_connection_linger.h"
#include "ocr/ocr_models.h"

namespace ostrel {
namespace {

// SIGHUP too (the terminal closed), unless the program was started with it
// ignored (nohup): then it stays ignored, as the starter meant. An ignored
// signal that is blocked would still be queued, and the watch would end on it.
sigset_t exit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  struct sigaction hang_up {};
  if (::sigaction(SIGHUP, nullptr, &hang_up) != 0 || hang_up.sa_handler != SIG_IGN) sigaddset(&set, SIGHUP);
  return set;
}

int make_exit_signal_fd() {
  const sigset_t set = exit_signals();
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  const int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return fd;
}

void watch_signals(int signal_fd, std::stop_source exit) {
  StopFd stopped(exit.get_token());
  if (stopped.fd() < 0) return;
  while (!exit.stop_requested()) {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {stopped.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo info{};
    if (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      exit.request_stop();
    }
  }
}

// The helper's work done by a copy of this process, made without running
// any of its fork handlers: only system calls run there, as in a child of a
// program with threads they must. It keeps nothing of this process's files
// but the connection (the instance lock, the links' sockets go with the
// process), on descriptor 3 as the helper has it.
Status keep_connection_in_a_copy(int connection) {
  const pid_t program = ::getpid();
  const pid_t copy = ::_Fork();
  if (copy < 0) return Error::system_call(os_error_text(errno));
  if (copy > 0) return {};
  constexpr int kConnection = 3;
  if (connection != kConnection && ::dup2(connection, kConnection) != kConnection) ::_exit(1);
  const int null = ::open("/dev/null", O_RDWR);
  for (int stream = 0; stream < 3 && null >= 0; ++stream) {
    if (null != stream) (void)::dup2(null, stream);
  }
  (void)::close_range(kConnection + 1, ~0U, 0);
  (void)::setsid();
  ::_exit(keep_x_connection_until_carried_out(kConnection, program));
}

}  // namespace

std::filesystem::path x_linger_program() {
  constexpr std::string_view kName = "ostrel-x-linger";
  // The application finds it beside itself; ostrel-app (the native host),
  // beside the application executable.
  if (auto beside = installed_program(kName); beside && std::filesystem::exists(*beside)) return *beside;
  if (auto application = application_executable()) return application->parent_path() / kName;
  return std::filesystem::path(kName);
}

Status keep_x_connection_past_exit(const std::filesystem::path& linger, int connection) {
  ChildSpec spec;
  spec.program = linger.string();
  spec.args = {linger.string(), std::to_string(::getpid())};
  spec.own_session = true;
  spec.passed_fd = connection;
  const Result<pid_t> started = start_child(spec);
  if (started) return {};
  const std::string cannot = "cannot start " + linger.string() + ": " + started.error().message;
  if (const Status copied = keep_connection_in_a_copy(connection); !copied) {
    return Error::general(cannot + ", nor a copy of the app (" + copied.error().message +
                          "): the keys and buttons held may stay down");
  }
  return Error::general(cannot + "; a copy of the app keeps the X connection open until the server has let go of "
                        "the keys and buttons held");
}

void block_exit_signals_at_start(int, char**, char**) {
  const sigset_t set = exit_signals();
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

int exit_signal_fd() {
  static const int fd = make_exit_signal_fd();
  return fd;
}

Status watch_exit_signals(std::stop_source exit) {
  const int fd = exit_signal_fd();
  if (fd < 0) return Error::system_call("SIGTERM, SIGINT and SIGHUP cannot be watched");
  return start_named_thread("exit-signals", [fd, exit = std::move(exit)] { watch_signals(fd, exit); });
}

void end_process_at_once() {
  // A command line still running would outlive the process, and so would the
  // temporary file of a write cut short.
  kill_uncollected_child_groups();
  remove_live_temporaries();
  std::_Exit(0);
}

void end_native_host_at_once() {
  kill_uncollected_child_groups();
  // A server that stopped answering drops what it has not read of a client
  // that has gone: the release of a key whose press it carried out, say.
  // The connection stays open past the end until it has read it all, as at
  // the application's end, through the helper beside the application.
  (void)release_input_past_exit(
      [](int connection) { return keep_x_connection_past_exit(x_linger_program(), connection); }, kInputHandOverLimit);
  give_back_lent_keycodes(kKeycodeReturnLimit);
  end_process_at_once();
}

void finish_threads_or_end(std::chrono::milliseconds limit, const std::function<void()>& before_quick_end) {
  const size_t running = wait_for_awaited_threads(limit);
  if (running == 0) {
    // The OCR models still loading, or text still being read: nothing of it
    // needs keeping, and Tesseract's globals must not go from under it.
    if (!ocr_work_running()) return;
  } else {
    std::fprintf(stderr, "exit: %zu thread(s) still running after %lld ms; ending without clean-up\n", running,
                 static_cast<long long>(limit.count()));
  }
  if (before_quick_end) before_quick_end();
  std::fflush(nullptr);
  end_process_at_once();
}

}  // namespace ostrel
