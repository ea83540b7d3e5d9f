#include "datafiles/json_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_io.h"
#include "common/text.h"

namespace ostrel {
namespace fs = std::filesystem;
namespace {

// The file a save of `path` writes, for its lock: where a link there leads.
fs::path saved_file(const fs::path& path) {
  auto target = link_target(path);
  return target ? std::move(*target) : path;
}

// One lock per saved file, so that the threads of this process never
// interleave their merges of one file (a load, the patch and the save). An
// entry exists only while a save holds or waits for it, so the table stays as
// small as the saves under way.
struct PathLocks {
  struct Entry {
    std::mutex mutex;
    size_t users = 0;  // holders and waiters
  };
  std::mutex table_lock;
  std::map<std::string, Entry> entries;  // nodes stay put while in use
};

PathLocks& path_locks() {
  static auto* locks = new PathLocks();
  return *locks;
}

class PathGuard {
 public:
  explicit PathGuard(const fs::path& path) {
    std::error_code ec;
    fs::path target = fs::absolute(saved_file(path), ec).lexically_normal();
    if (ec) target = path;
    PathLocks& locks = path_locks();
    {
      std::lock_guard guard(locks.table_lock);
      entry_ = locks.entries.try_emplace(target.string()).first;
      ++entry_->second.users;
    }
    entry_->second.mutex.lock();
  }
  ~PathGuard() {
    entry_->second.mutex.unlock();
    PathLocks& locks = path_locks();
    std::lock_guard guard(locks.table_lock);
    if (--entry_->second.users == 0) locks.entries.erase(entry_);
  }
  PathGuard(const PathGuard&) = delete;
  PathGuard& operator=(const PathGuard&) = delete;

 private:
  std::map<std::string, PathLocks::Entry>::iterator entry_;
};

// Where a text that is not JSON goes wrong, and how, worded without any of
// the text: the files hold API keys, their warnings reach log.txt, the window
// and the extension pages, and the reader's own messages quote what it read.
// The reader finds the place; the kind comes from the bytes around it.

// Records where the reader stopped; builds nothing.
class FaultPosition final : public nlohmann::json_sax<Json> {
 public:
  std::optional<size_t> position;  // bytes read, the offending one included

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t at, const std::string&, const nlohmann::detail::exception&) override {
    position = at;
    return false;
  }
};

struct Fault {
  size_t at;  // byte offset of the place to name
  std::string kind;
};

bool is_json_text(std::string_view text) { return Json::accept(text.begin(), text.end()); }

// Letters, digits and the signs of numbers: the bytes of true, false, null and numbers.
bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

std::string punctuation_name(char c) {
  switch (c) {
    case '{': return "opening brace";
    case '}': return "closing brace";
    case '[': return "opening bracket";
    case ']': return "closing bracket";
    case ':': return "colon";
    case ',': return "comma";
    default: return "character";
  }
}

// A run of word bytes (a literal or a number) at the place of a fault.
Fault word_fault(std::string_view word, size_t at) {
  const bool number = (word[0] >= '0' && word[0] <= '9') || word[0] == '-';
  if (is_json_text(word)) return {at, number ? "unexpected number" : "unexpected literal"};
  return {at, number ? "invalid number" : "invalid literal"};
}

Fault locate_fault(std::string_view text) {
  if (auto deep = deep_nesting_offset(text)) return {*deep, "arrays and objects nested too deeply"};
  FaultPosition reader;
  Json::sax_parse(text.begin(), text.end(), &reader);
  // The offending byte; the end of the text when the reader ran out.
  const size_t end = reader.position && *reader.position > 0 ? std::min(*reader.position - 1, text.size()) : 0;

  bool in_string = false;
  bool escaped = false;
  size_t string_start = 0;
  size_t escape_start = 0;
  for (size_t i = 0; i < end; ++i) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') {
        in_string = true;
        string_start = i;
        escape_start = i;
      }
    } else if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
      escape_start = i;
    } else if (c == '"') {
      in_string = false;
    }
  }

  if (end == text.size()) {
    if (in_string) return {string_start, "unterminated string"};
    return {end, "unexpected end of input"};
  }
  const char c = text[end];
  if (in_string) {
    if (static_cast<unsigned char>(c) < 0x20) return {end, "control character in a string"};
    // The reader takes a whole string before it judges its place.
    if (c == '"' && !escaped && is_json_text(text.substr(string_start, end - string_start + 1))) {
      return {string_start, "unexpected string"};
    }
    return {escape_start, "invalid escape in a string"};
  }
  auto word_around = [&](size_t from) {
    size_t first = from;
    while (first > 0 && is_word_byte(text[first - 1])) --first;
    size_t last = from;
    while (last < text.size() && is_word_byte(text[last])) ++last;
    return std::pair{first, text.substr(first, last - first)};
  };
  if (is_word_byte(c)) {
    auto [first, word] = word_around(end);
    return word_fault(word, first);
  }
  // A literal or number cut short by the byte after it.
  if (end > 0 && is_word_byte(text[end - 1])) {
    auto [first, word] = word_around(end - 1);
    if (!is_json_text(word)) return word_fault(word, first);
  }
  return {end, "unexpected " + punctuation_name(c)};
}

// "line {}, column {}: {kind}"; columns count characters.
std::string describe_invalid_json(std::string_view text) {
  const Fault fault = locate_fault(text);
  size_t line = 1;
  size_t column = 1;
  for (size_t i = 0; i < fault.at; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + fault.kind;
}

Status save_unlocked(const fs::path& path, const Json& value, FileAccess access) {
  fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return Error::wrap(ErrorKind::system_call, "cannot create " + parent.string(), os_error(ec.value()));
  }
  // A link there stays: the file it leads to is saved, beside which go the
  // temporary files, after what ended processes left there.
  UserFileWrite how;
  how.owner_only = access == FileAccess::OwnerOnly;
  how.temporary_name = json_save_temporary_name;
  how.name_the_temporary = true;
  how.before_write = [](int folder_fd, std::string_view name) {
    const std::string_view saved_here[] = {name};
    remove_stale_save_files(folder_fd, saved_here);
  };
  return replace_user_file(path, to_pretty_json(value) + "\n", how);
}

}  // namespace

Result<Json> load_json_file(const fs::path& path) {
  int err = 0;
  auto read = read_regular_file_string(path, &err);
  if (!read) {
    if (err == ENOENT) return Error::missing("missing");
    return Error::wrap(ErrorKind::unreadable, read.error());
  }
  const std::string& text = *read;
  if (!is_valid_utf8(text)) return Error::unreadable("stream did not contain valid UTF-8");
  std::string_view body = text;
  while (body.starts_with("\xef\xbb\xbf")) body.remove_prefix(3);
  auto parsed = parse_json(body);
  if (!parsed) {
    return Error::bad_json("invalid JSON in " + path.string() + ": " + describe_invalid_json(body)).because(parsed.error());
  }
  return parsed;
}

Status save_json_file(const fs::path& path, const Json& value, FileAccess access) {
  const PathGuard guard(path);
  return save_unlocked(path, value, access);
}

Result<Json> merge_json_file(const fs::path& path, const Json& patch, FileAccess access) {
  const PathGuard guard(path);
  Json base = Json::object();
  auto loaded = load_json_file(path);
  if (loaded.ok()) {
    if (loaded->is_object()) base = std::move(loaded.value());
  } else if (loaded.error().is(ErrorKind::unreadable)) {
    // The file is left alone; the text says which one could not be read.
    return Error(ErrorKind::unreadable, path.string() + ": " + loaded.error().message).because(loaded.error());
  } else if (!loaded.error().is(ErrorKind::missing)) {
    return loaded.error();
  }
  if (patch.is_object()) {
    for (const auto& [key, value] : patch.items()) {
      if (value.is_null()) {
        base.erase(key);
      } else {
        base[key] = value;
      }
    }
  }
  auto saved = save_unlocked(path, base, access);
  if (!saved) return saved.error();
  return base;
}

size_t json_file_locks_in_use() {
  PathLocks& locks = path_locks();
  std::lock_guard guard(locks.table_lock);
  return locks.entries.size();
}

Json file_mtime_ms(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return nullptr;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000u + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000u;
}

std::optional<std::chrono::system_clock::time_point> file_modified_time(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace ostrel
