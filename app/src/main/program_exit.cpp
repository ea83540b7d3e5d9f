#include "main/program_exit.h"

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

#include "backend/x11_backend.h"
#include "common/child_process.h"
#include "common/file_io.h"
#include "common/named_thread.h"
#include "common/stop_fd.h"
#include "ocr/ocr_models.h"

namespace ostrel {
namespace {

sigset_t exit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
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

}  // namespace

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
  if (fd < 0) return Error::system_call("SIGTERM and SIGINT cannot be watched");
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
