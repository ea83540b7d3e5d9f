#pragma once
// The application log: one entry per event, written at once to "log.txt" and
// kept in memory (the newest 5,000 entries).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

struct SharedState;

struct LogEntry {
  std::string call_id;  // the extension macro call the run answers, or empty
  std::string run;      // the run the line belongs to; may be empty
  std::string time;     // local "HH:MM:SS.mmm"
  std::string kind;     // "info", "status", "error", "echo", "mcp", "warn"
  std::string text;
  std::string color;    // empty for none
  uint64_t seq = 0;     // 1 for the first entry of the process
};

inline constexpr size_t kLogCapacity = 5000;

// "log.txt", opened for appending; closed with the object.
class LogFile {
 public:
  // Opens (creating when missing, 0666 before the umask); nothing on failure.
  static std::optional<LogFile> open_append(const std::filesystem::path& path);

  LogFile(LogFile&& other) noexcept;
  LogFile& operator=(LogFile&& other) noexcept;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  // Writes all bytes at once, unbuffered; false when the write fails or is cut short.
  bool write_all(std::string_view bytes);

 private:
  explicit LogFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The log.txt record of one entry: "{time} [{kind}] [{run}{ / call id}] {text}\n".
std::string format_log_record(const LogEntry& entry);

// Appends one entry to the in-memory log and to log.txt. Never fails towards
// the caller: a failed file write drops the line from the file only.
void append_log(SharedState& state, std::string_view kind, std::string_view text, std::string_view color = {});

}  // namespace ostrel
