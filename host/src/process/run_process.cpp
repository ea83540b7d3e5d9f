#include "process/run_process.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/child_process.h"
#include "common/stop_error.h"
#include "common/stop_fd.h"
#include "common/text.h"

namespace ostrel {
namespace {

constexpr size_t kOutputLimit = 409600;

struct Captured {
  std::string kept;  // the first kOutputLimit bytes
  bool more = false;
};

// What collect_output answers when the stop came first.
constexpr int kStopped = -1;

// Reads both pipes until both reach end of input or `stop_fd` (unless -1)
// becomes readable. Bytes past the limit are read and dropped, so a chatty
// child never blocks on a full pipe. Closes the pipes; answers 0,
// kStopped or the errno of a failure.
int collect_output(int out_fd, int err_fd, int stop_fd, Captured& out, Captured& err) {
  pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  Captured* sinks[2] = {&out, &err};
  char buf[65536];
  int failure = 0;
  while (failure == 0 && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno != EINTR) failure = errno;
      continue;
    }
    if (fds[2].revents != 0) failure = kStopped;
    for (int i = 0; i < 2 && failure == 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0) {
        if (errno != EINTR && errno != EAGAIN) failure = errno;
        continue;
      }
      if (n == 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      Captured& sink = *sinks[i];
      size_t room = kOutputLimit - sink.kept.size();
      size_t take = std::min(room, static_cast<size_t>(n));
      sink.kept.append(buf, take);
      if (take < static_cast<size_t>(n)) sink.more = true;
    }
  }
  // The stop descriptor is the caller's.
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd >= 0) ::close(fds[i].fd);
  }
  return failure;
}

std::string shell_command_line(std::string_view file_name, std::string_view arguments) {
  std::string escaped;
  for (char c : file_name) {
    if (c == '\'') {
      escaped += "'\\''";
    } else {
      escaped.push_back(c);
    }
  }
  return "'" + escaped + "' " + std::string(arguments);
}

// The bytes `c` takes inside a JSON string as the writers write it: the
// quote, the backslash and the control characters are escaped, with a
// six-byte \u00XX for those without a short escape.
size_t escaped_size(unsigned char c) {
  switch (c) {
    case '"':
    case '\\':
    case '\b':
    case '\f':
    case '\n':
    case '\r':
    case '\t':
      return 2;
    default:
      return c < 0x20 ? 6 : 1;
  }
}

size_t escaped_size(std::string_view text) {
  size_t size = 0;
  for (char c : text) size += escaped_size(static_cast<unsigned char>(c));
  return size;
}

// The longest start of the UTF-8 text `text` that takes at most `room`
// bytes escaped and ends between characters.
std::string_view start_within(std::string_view text, size_t room) {
  size_t end = 0;
  size_t used = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xc0) != 0x80) end = i;  // a character begins here
    used += escaped_size(c);
    if (used > room) return text.substr(0, end);
  }
  return text;
}

}  // namespace

bool cut_process_answer_to_fit(Json& answer, size_t max_bytes) {
  const auto out = answer.find("stdout");
  const auto err = answer.find("stderr");
  const auto truncated = answer.find("outputTruncated");
  if (out == answer.end() || err == answer.end() || truncated == answer.end() || !out->is_string() ||
      !err->is_string()) {
    return false;
  }
  const std::string out_text = std::exchange(out->get_ref<std::string&>(), {});
  const std::string err_text = std::exchange(err->get_ref<std::string&>(), {});
  const bool was_truncated = truncated->is_boolean() && truncated->get<bool>();
  // Measured with the longer of the two words the flag may end as.
  *truncated = false;
  const size_t others = to_compact_json(answer).size();
  if (others > max_bytes) return false;
  const size_t room = max_bytes - others;
  const size_t out_size = escaped_size(out_text);
  const size_t err_size = escaped_size(err_text);
  const size_t out_room = std::min(out_size, std::max(room / 2, room - std::min(err_size, room)));
  const size_t err_room = room - out_room;
  *out = std::string(start_within(out_text, out_room));
  *err = std::string(start_within(err_text, err_room));
  *truncated = was_truncated || out_room < out_size || err_room < err_size;
  return true;
}

HostReply run_process_method(const Json& params, std::stop_token stop) {
  const Json* file = json_member(params, "fileName");
  if (file == nullptr || !file->is_string()) return Error::general("Missing string param 'fileName'");
  const std::string& file_name = file->get_ref<const std::string&>();
  const Json* args = json_member(params, "arguments");
  const Json* wait = json_member(params, "waitForExit");
  const bool wait_for_exit = wait != nullptr && wait->is_boolean() && wait->get<bool>();
  const std::string command =
      shell_command_line(file_name, args != nullptr && args->is_string() ? args->get_ref<const std::string&>() : "");
  auto failed = [&](const std::string& text) { return Error::run_failed(file_name + ": " + text); };
  auto failed_because = [&](const Error& inner) { return Error::wrap(ErrorKind::run_failed, file_name, inner); };
  if (command.find('\0') != std::string::npos) return failed(os_error_text(EINVAL));
  // A stop that came first starts nothing: a command line started now would
  // get as far as its first steps before the stop ended it.
  if (stop.stop_requested()) return stop_error();
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"/bin/sh", "-c", command};

  if (!wait_for_exit) {
    auto child = start_detached_child(spec);
    if (!child) return failed_because(child.error());
    return Json{{"exitCode", nullptr}};
  }

  int out_pipe[2];
  int err_pipe[2];
  if (!make_child_pipe(out_pipe)) return failed(os_error_text(errno));
  if (!make_child_pipe(err_pipe)) {
    int err = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return failed(os_error_text(err));
  }
  spec.streams = {kChildNullDevice, out_pipe[1], err_pipe[1]};
  // Its own process group: a stop ends the whole command line.
  spec.own_process_group = true;
  auto child = start_child(spec);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (!child) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return failed_because(child.error());
  }
  const StopFd stopped(stop);
  Captured out;
  Captured err;
  if (int failure = collect_output(out_pipe[0], err_pipe[0], stopped.fd(), out, err); failure != 0) {
    if (failure == kStopped) {
      end_child_group(*child);
      return stop_error();
    }
    reap_in_background(*child);
    return failed(os_error_text(failure));
  }
  auto ended = wait_for_child_unless(*child, stopped.fd());
  if (!ended) return failed_because(ended.error());
  if (!*ended) {
    end_child_group(*child);
    return stop_error();
  }
  const int status = **ended;
  return Json{{"exitCode", WIFEXITED(status) ? Json(WEXITSTATUS(status)) : Json(nullptr)},
              {"outputTruncated", out.more || err.more},
              {"stderr", to_utf8_lossy(err.kept)},
              {"stdout", to_utf8_lossy(out.kept)}};
}

}  // namespace ostrel
