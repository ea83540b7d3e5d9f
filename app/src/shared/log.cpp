#include "shared/log.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/file_io.h"
#include "common/text.h"
#include "system/local_time.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {

thread_local std::optional<RunLogTag> t_run_tag;

// "\\u" and the four hexadecimal digits of `code`, below U+10000.
std::string unicode_escape(unsigned code) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escape = "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) escape += kHex[(code >> shift) & 0xf];
  return escape;
}

// The escape of what may not stand in a log.txt line at `text[i]` and its
// length in bytes; empty when nothing needs one there. Line breaks would start
// a line that is no entry, and the other control characters could rewrite the
// terminal that shows the file (or make tools take it for binary). The
// backslash is escaped too, so that each escape reads back as one character.
std::pair<std::string, size_t> escape_at(std::string_view text, size_t i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  switch (byte) {
    case '\\': return {"\\\\", 1};
    case '\n': return {"\\n", 1};
    case '\r': return {"\\r", 1};
    case '\t': return {"\\t", 1};
    case '\v': return {"\\v", 1};
    case '\f': return {"\\f", 1};
    default: break;
  }
  if (byte < 0x20 || byte == 0x7f) return {unicode_escape(byte), 1};
  // The C1 controls (U+0080..U+009F, the one-character CSI among them)
  // command a terminal as the C0 ones do, and the bidirectional embeddings,
  // overrides and isolates reorder what follows them on the line.
  const std::string_view rest = text.substr(i);
  const auto next = [&](size_t k) { return k < rest.size() ? static_cast<unsigned char>(rest[k]) : 0u; };
  unsigned code = 0;
  size_t length = 0;
  if (byte == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) {
    code = next(1);
    length = 2;
  } else if (byte == 0xe2 && (next(1) == 0x80 || next(1) == 0x81) && next(2) >= 0x80 && next(2) <= 0xbf) {
    code = 0x2000 | ((next(1) & 0x3f) << 6) | (next(2) & 0x3f);
    const bool line_break = code == 0x2028 || code == 0x2029;
    const bool embedding = code >= 0x202a && code <= 0x202e;
    const bool isolate = code >= 0x2066 && code <= 0x2069;
    if (line_break || embedding || isolate) length = 3;
  }
  if (length == 0) return {{}, 0};
  return {unicode_escape(code), length};
}

// Bytes that never begin an escape: most of any text, copied in runs.
bool plain_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte != 0x7f && c != '\\' && byte != 0xc2 && byte != 0xe2;
}

void append_one_line(std::string& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t run = i;
    while (run < text.size() && plain_byte(text[run])) ++run;
    out.append(text.substr(i, run - i));
    i = run;
    if (i == text.size()) break;
    const auto [escape, length] = escape_at(text, i);
    if (length == 0) {
      out += text[i++];
      continue;
    }
    out += escape;
    i += length;
  }
}

}  // namespace

std::string bounded_log_text(std::string_view text, size_t limit) {
  std::string lossy;
  if (!is_valid_utf8(text)) {
    lossy = to_utf8_lossy(text);
    text = lossy;
  }
  if (text.size() <= limit) return std::string(text);
  auto mark_for = [&](size_t keep) {
    const size_t cut = text.size() - keep;
    return "…(" + std::to_string(cut) + (cut == 1 ? " byte cut)" : " bytes cut)");
  };
  // The mark counts what it displaces, so its own length can grow as the
  // kept part shrinks: shrink until both fit.
  size_t keep = limit;
  std::string mark = mark_for(keep);
  while (keep > 0 && keep + mark.size() > limit) {
    keep = limit > mark.size() ? std::min(keep - 1, limit - mark.size()) : 0;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xc0) == 0x80) --keep;
    mark = mark_for(keep);
  }
  // A string of its own size: the entry must not hold on to the long text's memory.
  std::string bounded;
  bounded.reserve(keep + mark.size());
  bounded.append(text.substr(0, keep));
  bounded += mark;
  return bounded;
}

std::optional<LogFile> LogFile::open_append(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::nullopt;
  return LogFile(fd);
}

LogFile::LogFile(LogFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool LogFile::write_all(std::string_view bytes) { return ostrel::write_all(fd_, bytes.data(), bytes.size()); }

std::string format_log_record(const LogEntry& entry) {
  std::string line;
  line.reserve(entry.time.size() + entry.kind.size() + entry.run.size() + entry.call_id.size() +
               entry.text.size() + 16);
  append_one_line(line, entry.time);
  line += " [";
  append_one_line(line, entry.kind);
  line += "] [";
  append_one_line(line, entry.run);
  if (!entry.call_id.empty()) {
    line += " / ";
    append_one_line(line, entry.call_id);
  }
  line += "] ";
  append_one_line(line, entry.text);
  line += '\n';
  return line;
}

RunLogScope::RunLogScope(RunLogTag tag) : previous_(std::move(t_run_tag)) { t_run_tag = std::move(tag); }

RunLogScope::~RunLogScope() { t_run_tag = std::move(previous_); }

std::optional<RunLogTag> RunLogScope::current() { return t_run_tag; }

void append_log(SharedState& state, std::string_view kind, std::string_view text, std::string_view color) {
  LogEntry entry;
  entry.time = local_time_hms();
  entry.kind = bounded_log_text(kind, kLogFieldLimit);
  entry.text = bounded_log_text(text, kLogTextLimit);
  entry.color = bounded_log_text(color, kLogFieldLimit);
  if (t_run_tag) {
    entry.run = bounded_log_text(t_run_tag->run, kLogFieldLimit);
    entry.call_id = bounded_log_text(t_run_tag->call_id, kLogFieldLimit);
  }
  const std::string record = format_log_record(entry);

  {
    // The number is drawn and the line written under the list's lock, so the
    // list and log.txt both hold the entries in sequence order: readers that
    // follow the sequence number never pass over a late entry.
    auto entries = state.log_entries.lock();
    entry.seq = state.log_seq.fetch_add(1) + 1;
    {
      auto file = state.log_file.lock();
      if (*file) (*file)->write_all(record);
    }
    entries->push_back(std::move(entry));
    while (entries->size() > kLogCapacity) entries->pop_front();
  }
  wake_log_followers(state);
}

LogWaker::LogWaker(SharedState& state) : state_(state) {
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ >= 0) state_.log_wakers.lock()->push_back(this);
}

LogWaker::~LogWaker() {
  if (fd_ < 0) return;
  {
    auto wakers = state_.log_wakers.lock();
    std::erase(*wakers, this);
  }
  ::close(fd_);
}

void LogWaker::clear() {
  if (fd_ < 0) return;
  uint64_t count = 0;
  while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
  // Only after the drain: a signal between the two leaves its change to be
  // seen by the look that follows, and the next one writes again.
  signalled_.store(false);
}

void wake_log_followers(SharedState& state) {
  auto wakers = state.log_wakers.lock();
  for (LogWaker* waker : *wakers) {
    if (waker->signalled_.exchange(true)) continue;
    const uint64_t one = 1;
    while (::write(waker->fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace ostrel
