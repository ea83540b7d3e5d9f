#include "shared/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_io.h"
#include "platform/local_time.h"
#include "shared/shared_state.h"

namespace ostrel {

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
  line += entry.time;
  line += " [";
  line += entry.kind;
  line += "] [";
  line += entry.run;
  if (!entry.call_id.empty()) {
    line += " / ";
    line += entry.call_id;
  }
  line += "] ";
  line += entry.text;
  line += '\n';
  return line;
}

void append_log(SharedState& state, std::string_view kind, std::string_view text, std::string_view color) {
  LogEntry entry;
  entry.time = local_time_hms();
  entry.kind = kind;
  entry.text = text;
  entry.color = color;
  {
    auto run = state.run.lock();
    if (run->macro_call) {
      entry.call_id = run->macro_call->call_id;
      entry.run = run->macro_call->macro_name;
    } else {
      entry.run = run->name;
    }
  }
  const std::string record = format_log_record(entry);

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

}  // namespace ostrel
