#include "datafiles/json_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/file_io.h"
#include "common/text.h"

namespace ostrel {
namespace fs = std::filesystem;
namespace {

// One mutex per target path, so that the threads of this process never
// interleave their saves of one file.
std::mutex& path_lock(const fs::path& path) {
  static std::mutex table_lock;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  fs::path key = fs::absolute(path, ec).lexically_normal();
  if (ec) key = path;
  std::lock_guard guard(table_lock);
  auto& slot = locks[key.string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

Status save_unlocked(const fs::path& path, const Json& value, FileAccess access) {
  fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return Error{"cannot create " + parent.string() + ": " + os_error_text(ec.value())};
  }
  std::string text = to_pretty_json(value) + "\n";
  const fs::path tmp = temporary_save_path(path);
  AtomicReplace how;
  how.temp_name = tmp.string();
  how.target_name = path.string();
  how.owner_only = access == FileAccess::OwnerOnly;
  if (auto failed = replace_file_atomically(how, text)) {
    if (failed->step == ReplaceFailure::Step::Replace) {
      return Error{"cannot replace " + path.string() + ": " + os_error_text(failed->error)};
    }
    return Error{"cannot write " + tmp.string() + ": " + os_error_text(failed->error)};
  }
  return {};
}

}  // namespace

Result<Json> load_json_file(const fs::path& path) {
  int err = 0;
  auto read = read_file_string(path, &err);
  if (!read) {
    if (err == ENOENT) return Error{"missing"};
    return Error{"unreadable: " + read.error()};
  }
  const std::string& text = *read;
  if (!is_valid_utf8(text)) return Error{"unreadable: stream did not contain valid UTF-8"};
  std::string_view body = text;
  while (body.starts_with("\xef\xbb\xbf")) body.remove_prefix(3);
  auto parsed = parse_json(body);
  if (!parsed) return Error{"invalid JSON in " + path.string() + ": " + parsed.error()};
  return parsed;
}

Status save_json_file(const fs::path& path, const Json& value, FileAccess access) {
  std::lock_guard guard(path_lock(path));
  return save_unlocked(path, value, access);
}

Result<Json> merge_json_file(const fs::path& path, const Json& patch, FileAccess access) {
  std::lock_guard guard(path_lock(path));
  Json base = Json::object();
  auto loaded = load_json_file(path);
  if (loaded.ok()) {
    if (loaded->is_object()) base = std::move(loaded.value());
  } else if (loaded.error() != "missing") {
    return Error{loaded.error()};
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
  if (!saved) return Error{saved.error()};
  return base;
}

fs::path temporary_save_path(const fs::path& target) {
  static std::atomic<uint64_t> counter{0};
  fs::path tmp = target;
  tmp.replace_extension("json." + std::to_string(::getpid()) + "." + std::to_string(++counter) + ".tmp");
  return tmp;
}

Json file_mtime_ms(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return nullptr;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000u + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000u;
}

std::optional<std::chrono::system_clock::time_point> file_modified_time(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace ostrel
