#pragma once
// The application log: one entry per event, written at once to "log.txt" and
// kept in memory (the newest 5,000 entries).

#include <atomic>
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

// What one entry may hold, whoever logs it (a macro, the extension, an MCP
// client): the text up to 8 KiB, the run name, call id, kind and colour up
// to 256 bytes each. Longer values are cut at a character boundary and end
// in "…(N bytes cut)", the mark within the bound. So 5,000 entries stay
// within about 45 MB of memory.
inline constexpr size_t kLogTextLimit = 8192;
inline constexpr size_t kLogFieldLimit = 256;

// UTF-8 text (ill-formed bytes become U+FFFD) of at most `limit` bytes: the
// text itself when it fits, else its first bytes up to a character boundary
// followed by "…(N bytes cut)", N counting every byte left out.
std::string bounded_log_text(std::string_view text, size_t limit);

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

// The log.txt record of one entry: "{time} [{kind}] [{run}{ / call id}] {text}\n",
// one line whatever the entry holds: line breaks inside a field are written
// as escapes ("\n", "\r", "\v", "\f", "\u0085", "\u2028", "\u2029"), so that
// every line of the file begins a new entry, and so are the other control
// characters ("\t", else "\u00XX" for U+0000 to U+001F and U+007F), which a
// terminal showing the file would obey, and the backslash ("\\"), so that the
// file reads back to the very text.
std::string format_log_record(const LogEntry& entry);

// The run that a thread's log lines belong to.
struct RunLogTag {
  std::string run;
  std::string call_id;  // the extension macro call the run answers, or empty
};

// While one lives, the lines its thread logs carry the run's name (and call
// id). A line logged by any other thread, or after the run, carries none.
class RunLogScope {
 public:
  explicit RunLogScope(RunLogTag tag);
  ~RunLogScope();
  RunLogScope(const RunLogScope&) = delete;
  RunLogScope& operator=(const RunLogScope&) = delete;

  // The calling thread's tag, for a thread started to work for the same run.
  static std::optional<RunLogTag> current();

 private:
  std::optional<RunLogTag> previous_;
};

// Appends one entry to the in-memory log and to log.txt. Never fails towards
// the caller: a failed file write drops the line from the file only.
void append_log(SharedState& state, std::string_view kind, std::string_view text, std::string_view color = {});

// A descriptor that becomes readable when a log entry is added or a run's
// outcome is recorded, for a thread that follows the log (an extension
// connection) and would otherwise notice only at its next poll.
class LogWaker {
 public:
  explicit LogWaker(SharedState& state);
  ~LogWaker();
  LogWaker(const LogWaker&) = delete;
  LogWaker& operator=(const LogWaker&) = delete;

  // -1 when no descriptor could be made (the follower then polls as before).
  int fd() const { return fd_; }
  // Takes the signal back; call before looking at what changed.
  void clear();

 private:
  friend void wake_log_followers(SharedState& state);
  SharedState& state_;
  int fd_ = -1;
  // Set by the first signal after a clear(): later ones need no write.
  std::atomic<bool> signalled_{false};
};

// Signals every LogWaker.
void wake_log_followers(SharedState& state);

}  // namespace ostrel
