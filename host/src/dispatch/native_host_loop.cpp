#include "dispatch/native_host_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stop_token>
#include <vector>

#include "common/json_reader.h"
#include "common/named_thread.h"
#include "dispatch/host_dispatch.h"

namespace ostrel {
namespace {

// Waits until `fd` has input; false when `stop_fd` (unless -1) is readable first.
bool await_input(int fd, int stop_fd) {
  if (stop_fd < 0) return true;
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) >= 0) return fds[1].revents == 0;
    // Any other failure is left to the read to report.
    if (errno != EINTR) return true;
  }
}

// Reads exactly `n` bytes into `out`, straight into its storage. Room is
// reserved up to a bound and filled in as bytes arrive, so a length prefix
// that promises more than is sent costs little. False on end of input, a
// read error or a stop.
bool read_exact(int fd, size_t n, std::string& out, int stop_fd = -1) {
  constexpr size_t kChunk = 64 * 1024;
  constexpr size_t kReserveBound = size_t{64} << 20;
  out.clear();
  out.reserve(std::min(n, kReserveBound));
  size_t have = 0;
  while (have < n) {
    if (out.size() == have) out.resize(have + std::min(n - have, std::max(kChunk, have)));
    if (!await_input(fd, stop_fd)) return false;
    ssize_t got = ::read(fd, out.data() + have, out.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    have += static_cast<size_t>(got);
  }
  return true;
}

// The host's end while a method runs: a readable stop descriptor, or the
// input's hang-up, stops the method in progress (a wait, a child process),
// which then ends at once instead of running its course; a method that does
// not return within the grace is left to the end's overdue call. A thread of
// its own watches for the end, started with the first method that may wait
// on something outside the host (a stop can end it, or it asks the desktop),
// so that a host that only answers quick calls starts nothing beside them:
// those see the end as the loop reads on.
class MethodStop {
 public:
  MethodStop(int in_fd, const NativeHostEnd& end) : end_(end), hang_up_fd_(hangs_up(in_fd) ? in_fd : -1) {}

  // The token for `method`: watched from the first method that may wait.
  std::stop_token token_for(std::string_view method) {
    if (!watching_ && method_waits_outside(method)) {
      watching_ = true;
      watch();
    }
    return source_.get_token();
  }
  ~MethodStop() {
    if (!done_) return;
    const uint64_t one = 1;
    (void)!::write(done_->fd, &one, sizeof one);
  }
  MethodStop(const MethodStop&) = delete;
  MethodStop& operator=(const MethodStop&) = delete;

  bool requested() const { return source_.stop_requested(); }

 private:
  // Readable once the loop has ended; closed by whoever lets it go last.
  struct LoopDone {
    int fd = ::eventfd(0, EFD_CLOEXEC);
    ~LoopDone() {
      if (fd >= 0) ::close(fd);
    }
  };

  // A pipe or a socket reports its writer's close as a hang-up that poll
  // sees without reading, so bytes still unread stay for the loop.
  static bool hangs_up(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
  }

  void watch() {
    if (end_.stop_fd < 0 && hang_up_fd_ < 0) return;
    auto done = std::make_shared<LoopDone>();
    if (done->fd < 0) return;
    const Status started =
        start_named_thread("host-stop", [end = end_, in_fd = hang_up_fd_, done, source = source_]() mutable {
          if (!await_end(end.stop_fd, in_fd, done->fd)) return;
          // The stop descriptor stays readable: the loop sees it too, once the method is over.
          source.request_stop();
          if (!readable_within(done->fd, end.method_grace) && end.method_overdue != nullptr) end.method_overdue();
        });
    if (started) done_ = std::move(done);
  }

  // Waits for the host's end (true) or the loop's (false).
  static bool await_end(int stop_fd, int in_fd, int done_fd) {
    pollfd fds[3] = {{done_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}, {in_fd, POLLRDHUP, 0}};
    for (;;) {
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (fds[0].revents != 0) return false;
      if (fds[1].revents != 0) return true;
      if ((fds[2].revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0) return true;
    }
  }

  static bool readable_within(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd one{fd, POLLIN, 0};
      const int ready = ::poll(&one, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (ready > 0) return true;
      if (ready == 0 || errno != EINTR) return false;
    }
  }

  NativeHostEnd end_;
  int hang_up_fd_ = -1;
  bool watching_ = false;
  std::stop_source source_;
  std::shared_ptr<LoopDone> done_;
};

// The reply to one request; nothing when the host's end cut its method short.
std::optional<Json> build_reply(Json request, MethodStop& stop) {
  Json id = nullptr;
  std::string method;
  Json params = nullptr;
  if (request.is_object()) {
    // Taken, not copied: params may hold a picture of several megabytes.
    auto& members = request.get_ref<Json::object_t&>();
    if (auto it = members.find("id"); it != members.end()) id = std::move(it->second);
    if (auto it = members.find("method"); it != members.end() && it->second.is_string()) {
      method = std::move(it->second.get_ref<std::string&>());
    }
    if (auto it = members.find("params"); it != members.end()) params = std::move(it->second);
  }
  HostReply reply = host_dispatch_stoppable(method, params, stop.token_for(method));
  if (!reply.ok() && reply.error().is(ErrorKind::stopped) && stop.requested()) return std::nullopt;
  if (reply.ok()) return Json{{"id", std::move(id)}, {"result", std::move(reply.value())}};
  return Json{{"error", {{"message", reply.error().text()}}}, {"id", std::move(id)}};
}

// Frames read through one buffer kept from frame to frame: each read takes
// what the pipe holds (a small frame, prefix and body, in one call), a big
// body lands once where it is read, and the JSON reader's padding fits after
// every body. Nothing is zero-filled.
class FrameReader {
 public:
  // A readable `stop_fd` (unless -1) ends the input while it is awaited.
  FrameReader(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}

  // The next body, valid until the next call; nothing when the input ends or
  // fails before the frame is complete.
  std::optional<std::string_view> next() {
    uint32_t length = 0;
    if (!fill(sizeof length)) return std::nullopt;
    std::memcpy(&length, buffer_.get() + begin_, sizeof length);
    begin_ += sizeof length;
    if (!fill(length)) return std::nullopt;
    const std::string_view body(buffer_.get() + begin_, length);
    begin_ += length;
    return body;
  }

 private:
  // Room is taken up to a bound on a length prefix's word and grows beyond
  // it as bytes arrive, so a prefix that promises more than is sent costs
  // little.
  static constexpr size_t kTrustedLength = size_t{64} << 20;
  static constexpr size_t kLeastRoom = 64 * 1024;

  // Makes the next `n` bytes readable from begin_, with kJsonReadPadding
  // bytes of room after them. False on end of input or a read error.
  bool fill(size_t n) {
    for (;;) {
      const size_t unread = end_ - begin_;
      const size_t wanted = std::min(n, std::max({kTrustedLength, 2 * unread, kLeastRoom}));
      make_room(wanted + kJsonReadPadding);
      if (unread >= n) return true;
      if (!await_input(fd_, stop_fd_)) return false;
      const ssize_t got = ::read(fd_, buffer_.get() + end_, capacity_ - end_);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      end_ += static_cast<size_t>(got);
    }
  }

  // At least `room` bytes from begin_ on, moving the unread bytes to the
  // front (or into a bigger buffer) only when they lack it.
  void make_room(size_t room) {
    if (capacity_ - begin_ >= room) return;
    const size_t unread = end_ - begin_;
    if (capacity_ < room) {
      const size_t capacity = std::max({room, kLeastRoom, capacity_ + capacity_ / 2});
      std::unique_ptr<char[]> grown(new char[capacity]);
      if (unread > 0) std::memcpy(grown.get(), buffer_.get() + begin_, unread);
      buffer_ = std::move(grown);
      capacity_ = capacity;
    } else if (unread > 0) {
      std::memmove(buffer_.get(), buffer_.get() + begin_, unread);
    }
    begin_ = 0;
    end_ = unread;
  }

  int fd_;
  int stop_fd_;
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
  size_t begin_ = 0;  // the first unread byte
  size_t end_ = 0;    // the end of the bytes read
};

// Writes every byte of the pieces, in as few calls as the kernel takes them.
bool write_pieces(int fd, std::vector<iovec>& pieces) {
  size_t first = 0;
  while (first < pieces.size()) {
    const int count = static_cast<int>(std::min<size_t>(pieces.size() - first, IOV_MAX));
    ssize_t done = ::writev(fd, pieces.data() + first, count);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    auto left = static_cast<size_t>(done);
    while (first < pieces.size() && left >= pieces[first].iov_len) left -= pieces[first++].iov_len;
    if (left > 0) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
      pieces[first].iov_len -= left;
    }
  }
  return true;
}

// A pipe from the browser holds 64 KiB by default, so a picture-sized
// request would arrive in a hundred reads, each waiting for the writer. A
// bigger pipe (as far as the system allows a user) takes it in a few.
void widen_pipe(int fd) {
  constexpr int kPipeBytes = 1 << 20;
  if (::fcntl(fd, F_GETPIPE_SZ) < kPipeBytes) (void)::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
}

}  // namespace

std::string native_frame(std::string_view body) {
  auto len = static_cast<uint32_t>(body.size());
  std::string frame(sizeof len, '\0');
  std::memcpy(frame.data(), &len, sizeof len);
  frame.append(body);
  return frame;
}

namespace {

std::optional<std::string> read_frame(int fd, int stop_fd) {
  std::string prefix;
  if (!read_exact(fd, sizeof(uint32_t), prefix, stop_fd)) return std::nullopt;
  uint32_t length = 0;
  std::memcpy(&length, prefix.data(), sizeof length);
  std::string body;
  if (!read_exact(fd, length, body, stop_fd)) return std::nullopt;
  return body;
}

}  // namespace

std::optional<std::string> read_native_frame(int fd) { return read_frame(fd, -1); }

bool write_native_frame(int fd, std::string_view body) { return write_native_frame(fd, std::span(&body, 1)); }

bool write_native_frame(int fd, std::span<const std::string_view> body) {
  uint32_t len = 0;
  for (auto piece : body) len += static_cast<uint32_t>(piece.size());
  std::vector<iovec> pieces;
  pieces.reserve(body.size() + 1);
  pieces.push_back({&len, sizeof len});
  for (auto piece : body) {
    if (!piece.empty()) pieces.push_back({const_cast<char*>(piece.data()), piece.size()});
  }
  return write_pieces(fd, pieces);
}

void native_host_loop(int in_fd, int out_fd, const NativeHostEnd& end) {
  widen_pipe(in_fd);
  FrameReader frames(in_fd, end.stop_fd);
  JsonMessageReader reader;
  MethodStop stop(in_fd, end);
  for (;;) {
    auto body = frames.next();
    // A request read after the end (pipelined before it) is not run.
    if (!body || stop.requested()) return;
    auto request = reader.read_padded(*body);
    if (!request) return;
    const std::optional<std::string_view> raw_id = id_the_reader_changed(*request, *body);
    std::optional<Json> built = build_reply(std::move(*request), stop);
    // The method was cut short because the host is ending: nobody waits for
    // that reply. One that came all the same still goes out, and nothing
    // runs after it: a client in a shell pipeline closes its side after its
    // last request and reads on.
    if (!built) return;
    Json& reply = *built;
    if (raw_id) reply.erase("id");
    const CompactJson text(reply);
    std::vector<std::string_view> pieces = text.pieces();
    std::string id_member;
    if (raw_id) {
      // {"id":<as sent>, then the reply's members.
      id_member = "{\"id\":" + std::string(*raw_id) + (reply.empty() ? "" : ",");
      pieces.front().remove_prefix(1);
      pieces.insert(pieces.begin(), id_member);
    }
    if (!write_native_frame(out_fd, pieces) || stop.requested()) return;
  }
}

}  // namespace ostrel
