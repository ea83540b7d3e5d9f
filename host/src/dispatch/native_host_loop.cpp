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

// The output's reader has gone: a pipe's write end reports an error, a
// socket's a hang-up, once nobody can read what is written to it. Those
// come whatever events are asked for, so none are: a writable output wakes
// nobody.
bool reader_gone(const pollfd& output) { return (output.revents & (POLLERR | POLLHUP)) != 0; }

// The input's writer has gone: a pipe's read end reports a hang-up once no
// writer is left, bytes still unread or not; a socket's, once the peer has
// shut its side (asked for). Readable input wakes nobody.
constexpr short kWriterGoneEvents = POLLRDHUP;
bool writer_gone(const pollfd& input) { return (input.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0; }

// Whether `fd` may lose its peer while the host runs: a pipe or a socket
// (the browser's end of it), unlike a file or a device.
bool may_lose_its_peer(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

// Where the host's end shows: a stop descriptor, the output whose reader may
// go, and the input whose writer's end is the port's (each -1 for none).
struct EndSignals {
  int stop_fd = -1;
  int out_fd = -1;
  int in_fd = -1;

  bool any() const { return stop_fd >= 0 || out_fd >= 0 || in_fd >= 0; }
  // What to poll for them, from `first` on.
  void fill(pollfd* first) const {
    first[0] = {stop_fd, POLLIN, 0};
    first[1] = {out_fd, 0, 0};
    first[2] = {in_fd, kWriterGoneEvents, 0};
  }
  static bool came(const pollfd* first) {
    return first[0].revents != 0 || reader_gone(first[1]) || writer_gone(first[2]);
  }
};

// Whether the host's end has come already.
bool end_came(EndSignals end) {
  if (!end.any()) return false;
  pollfd fds[3];
  end.fill(fds);
  while (::poll(fds, 3, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return EndSignals::came(fds);
}

// Waits until `fd` has input; false when the host's end comes first.
bool await_input(int fd, EndSignals end) {
  if (!end.any()) return true;
  pollfd fds[4] = {{fd, POLLIN, 0}};
  end.fill(fds + 1);
  for (;;) {
    if (::poll(fds, 4, -1) >= 0) return !EndSignals::came(fds + 1);
    // Any other failure is left to the read to report.
    if (errno != EINTR) return true;
  }
}

// Reads exactly `n` bytes into `out`, straight into its storage. Room is
// reserved up to a bound and filled in as bytes arrive, so a length prefix
// that promises more than is sent costs little. False on end of input or a
// read error.
bool read_exact(int fd, size_t n, std::string& out) {
  constexpr size_t kChunk = 64 * 1024;
  constexpr size_t kReserveBound = size_t{64} << 20;
  out.clear();
  out.reserve(std::min(n, kReserveBound));
  size_t have = 0;
  while (have < n) {
    if (out.size() == have) out.resize(have + std::min(n - have, std::max(kChunk, have)));
    ssize_t got = ::read(fd, out.data() + have, out.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    have += static_cast<size_t>(got);
  }
  return true;
}

// The host's end while a method runs: a readable stop descriptor (SIGTERM,
// SIGINT), the output's reader gone (the browser dropped the port), or the
// input's writer gone where that is the port's end, stops the method in
// progress (a wait, a child process), which then ends at once instead of
// running its course; a method that does not return within the grace is
// left to the end's overdue call. Otherwise the end of the input is none of
// these: what was read before it is answered. A thread of its own watches
// for the end from the first request on, whatever its method (one that no
// stop reaches is then ended by the overdue call), so that a host that gets
// no request starts nothing: it sees the end as it waits for input.
class MethodStop {
 public:
  MethodStop(const NativeHostEnd& end, EndSignals signals) : end_(end), signals_(signals) {}

  // The token for the next method; the watch begins with the first.
  std::stop_token token() {
    if (!watching_) {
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

  void watch() {
    if (!signals_.any()) return;
    auto done = std::make_shared<LoopDone>();
    if (done->fd < 0) return;
    const Status started =
        start_named_thread("host-stop", [end = end_, signals = signals_, done, source = source_]() mutable {
          if (!await_end(signals, done->fd)) return;
          // The end stays visible: the loop sees it too, once the method is over.
          source.request_stop();
          if (!readable_within(done->fd, end.method_grace) && end.method_overdue != nullptr) end.method_overdue();
        });
    if (started) done_ = std::move(done);
  }

  // Waits for the host's end (true) or the loop's (false).
  static bool await_end(EndSignals signals, int done_fd) {
    pollfd fds[4] = {{done_fd, POLLIN, 0}};
    signals.fill(fds + 1);
    for (;;) {
      if (::poll(fds, 4, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (fds[0].revents != 0) return false;
      if (EndSignals::came(fds + 1)) return true;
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
  EndSignals signals_;
  bool watching_ = false;
  std::stop_source source_;
  std::shared_ptr<LoopDone> done_;
};

// One request's method and the reply to it.
struct Answered {
  std::string method;
  Json reply;
};

// The reply to one request; nothing when the host's end cut its method short.
std::optional<Answered> answer(Json request, MethodStop& stop) {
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
  HostReply reply = host_dispatch_stoppable(method, params, stop.token());
  if (!reply.ok() && reply.error().is(ErrorKind::stopped) && stop.requested()) return std::nullopt;
  if (reply.ok()) return Answered{std::move(method), Json{{"id", std::move(id)}, {"result", std::move(reply.value())}}};
  return Answered{std::move(method), Json{{"error", {{"message", reply.error().text()}}}, {"id", std::move(id)}}};
}

// A reply's text as it goes out, in pieces (see CompactJson): with the id as
// the client sent it when reading changed it, {"id":<as sent>, then the
// reply's other members. Refers to the reply, which must outlive it unchanged.
class ReplyText {
 public:
  // `reply` holds no "id" when `raw_id` is given.
  ReplyText(const Json& reply, std::optional<std::string_view> raw_id) : text_(reply), pieces_(text_.pieces()) {
    if (raw_id) {
      id_member_ = "{\"id\":" + std::string(*raw_id) + (reply.empty() ? "" : ",");
      pieces_.front().remove_prefix(1);
      pieces_.insert(pieces_.begin(), id_member_);
    }
    for (auto piece : pieces_) size_ += piece.size();
  }
  ReplyText(const ReplyText&) = delete;
  ReplyText& operator=(const ReplyText&) = delete;

  std::span<const std::string_view> pieces() const { return pieces_; }
  size_t size() const { return size_; }

 private:
  CompactJson text_;
  std::vector<std::string_view> pieces_;
  std::string id_member_;
  size_t size_ = 0;
};

// Makes `text` the text of `reply` and keeps it within `max_bytes`: a result
// that is too long is cut where its method allows that, and otherwise
// replaced by the error that names its size and the limit. An id too long
// for even that reply is left out (null).
void fit_reply(std::optional<ReplyText>& text, Json& reply, std::optional<std::string_view>& raw_id,
               std::string_view method, size_t max_bytes) {
  const size_t size = text->size();
  if (size <= max_bytes) return;
  text.reset();
  if (auto result = reply.find("result"); result != reply.end()) {
    const size_t envelope = size - CompactJson(*result).size();
    if (envelope < max_bytes && cut_result_to_fit(method, *result, max_bytes - envelope)) {
      text.emplace(reply, raw_id);
      if (text->size() <= max_bytes) return;
      text.reset();
    }
    reply.erase(result);
  }
  reply["error"] = {{"message", Error(ErrorKind::reply_too_large, "the reply of " + std::to_string(size) +
                                                                      " bytes is longer than the limit of " +
                                                                      std::to_string(max_bytes) + " bytes")
                                        .text()}};
  text.emplace(reply, raw_id);
  if (text->size() <= max_bytes) return;
  text.reset();
  raw_id.reset();
  reply["id"] = nullptr;
  text.emplace(reply, raw_id);
}

// Frames read through one buffer kept from frame to frame: each read takes
// what the pipe holds (a small frame, prefix and body, in one call), a big
// body lands once where it is read, and the JSON reader's padding fits after
// every body. Nothing is zero-filled.
class FrameReader {
 public:
  // The host's end ends the input while it is awaited.
  FrameReader(int fd, EndSignals end) : fd_(fd), host_end_(end) {}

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
      if (!await_input(fd_, host_end_)) return false;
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
  EndSignals host_end_;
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

std::optional<std::string> read_native_frame(int fd) {
  std::string prefix;
  if (!read_exact(fd, sizeof(uint32_t), prefix)) return std::nullopt;
  uint32_t length = 0;
  std::memcpy(&length, prefix.data(), sizeof length);
  std::string body;
  if (!read_exact(fd, length, body)) return std::nullopt;
  return body;
}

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

void native_host_loop(int in_fd, int out_fd, const NativeHostEnd& end, std::optional<size_t> max_reply_bytes) {
  widen_pipe(in_fd);
  const EndSignals signals{end.stop_fd, may_lose_its_peer(out_fd) ? out_fd : -1,
                           end.input_end_is_the_ports && may_lose_its_peer(in_fd) ? in_fd : -1};
  FrameReader frames(in_fd, signals);
  JsonMessageReader reader;
  MethodStop stop(end, signals);
  for (;;) {
    auto body = frames.next();
    // A request read after the end (pipelined before it) is not run, nor one
    // read before it whose turn comes after it: the watch may not have seen
    // it yet.
    if (!body || stop.requested() || end_came(signals)) return;
    auto request = reader.read_padded(*body);
    if (!request) return;
    std::optional<std::string_view> raw_id = id_the_reader_changed(*request, *body);
    std::optional<Answered> answered = answer(std::move(*request), stop);
    // The method was cut short because the host is ending: nobody waits for
    // that reply. One that came all the same still goes out, and nothing
    // runs after it.
    if (!answered) return;
    Json& reply = answered->reply;
    if (raw_id) reply.erase("id");
    std::optional<ReplyText> text;
    text.emplace(reply, raw_id);
    if (max_reply_bytes) fit_reply(text, reply, raw_id, answered->method, *max_reply_bytes);
    if (!write_native_frame(out_fd, text->pieces()) || stop.requested()) return;
  }
}

}  // namespace ostrel
