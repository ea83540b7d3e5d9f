#include "files/file_methods.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <vector>

#include "common/base64.h"
#include "common/file_io.h"
#include "common/number_params.h"
#include "common/stop_error.h"
#include "common/text.h"
#include "datafiles/folders.h"

namespace ostrel {
namespace fs = std::filesystem;
namespace {

constexpr uint64_t kMaxFileRange = 524288;
// A whole-file read stops here: a device that never ends (/dev/zero) would
// otherwise take all memory.
constexpr size_t kMaxWholeFileRead = size_t{1} << 30;

// --- parameters ---

Result<std::string> string_param(const Json& params, std::string_view key) {
  const Json* v = json_member(params, key);
  if (v == nullptr || !v->is_string()) return Error::invalid("Missing string param '" + std::string(key) + "'");
  return v->get<std::string>();
}

// A path as a C string; a path with a NUL byte inside fails with EINVAL like
// any other path the system refuses.
bool usable_path(const std::string& path) {
  if (path.find('\0') == std::string::npos) return true;
  errno = EINVAL;
  return false;
}

// --- whole-file and low-level I/O ---

int open_path(const std::string& path, int flags, mode_t mode = 0) {
  if (!usable_path(path)) return -1;
  return ::open(path.c_str(), flags | O_CLOEXEC, mode);
}

std::optional<std::string> read_whole_file(const std::string& path) {
  if (!usable_path(path)) return std::nullopt;
  auto data = read_file_string(path, nullptr, kMaxWholeFileRead);
  if (!data) return std::nullopt;
  return std::move(*data);
}

// Appends in place; a whole-file write replaces the file as every write of
// a user's file does (replace_user_file). Neither waits for another program:
// a FIFO or a socket is refused at once.
bool write_file(const std::string& path, std::string_view content, bool append) {
  if (!usable_path(path)) return false;
  if (!append) return replace_user_file(path, content).ok();
  auto fd = open_for_writing(path, O_CREAT | O_APPEND, 0666);
  if (!fd) return false;
  bool written = write_all(fd->get(), content.data(), content.size());
  return fd->close() == 0 && written;
}

enum class CopyEnd { copied, failed, stopped };

// Copies the content of a regular file onto `target` as replace_user_file
// writes it (a new target gets the source's permission bits, an existing one
// keeps its own, as cp leaves them): through a marked temporary file beside
// it, renamed onto it once complete, so that whatever ends the copy, the
// target holds its old content or the whole copy, never a part. A stop ends
// the copy between two pieces and removes the temporary file; the process's
// quick end removes it too (remove_live_temporaries), and what a killed
// process left goes with the next copy into that folder (and, in the files and
// macro folders, with the application's next start).
CopyEnd copy_regular_file(const std::string& source, const std::string& target, const std::stop_token& stop) {
  UniqueFd in(open_path(source, O_RDONLY));
  if (!in.valid()) return CopyEnd::failed;
  struct stat src{};
  if (::fstat(in.get(), &src) != 0 || !S_ISREG(src.st_mode)) return CopyEnd::failed;
  if (!usable_path(target)) return CopyEnd::failed;
  // A file copied onto itself stays as it is, and so does a target that is no
  // regular file; the target is what the system's open reaches, which the
  // write below checks again.
  if (const UniqueFd reached(::open(target.c_str(), O_PATH | O_CLOEXEC)); reached.valid()) {
    struct stat dst{};
    if (::fstat(reached.get(), &dst) != 0) return CopyEnd::failed;
    if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) return CopyEnd::failed;
    if (!S_ISREG(dst.st_mode)) return CopyEnd::failed;
  }
  std::vector<char> buf(1 << 17);
  // From the source's start each time: a file that cannot be renamed over is
  // written again, in place.
  const auto copy = [&](int out) {
    if (::lseek(in.get(), 0, SEEK_SET) != 0) return errno;
    for (;;) {
      if (stop.stop_requested()) return ECANCELED;
      const ssize_t n = ::read(in.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) return 0;
      if (!write_all(out, buf.data(), static_cast<size_t>(n))) return errno != 0 ? errno : EIO;
    }
  };
  UserFileWrite how;
  how.new_file_mode = src.st_mode & 07777;
  // Not flushed to the disk, as a plain copy is not: the program's end is
  // what it guards against.
  how.flush = false;
  how.before_write = [](int folder_fd, std::string_view) { remove_stale_save_files(folder_fd); };
  if (replace_user_file(target, copy, how)) return CopyEnd::copied;
  return stop.stop_requested() ? CopyEnd::stopped : CopyEnd::failed;
}

HostReply copy_reply(CopyEnd end) {
  if (end == CopyEnd::stopped) return stop_error();
  return Json(end == CopyEnd::copied);
}

// --- folder listings ---

enum class EntryKind { Folder, Other, Unknown };

struct FolderEntry {
  std::string name;  // UTF-8, ill-formed bytes replaced
  EntryKind kind;
};

// Entries of a folder other than "." and "..", with their type taken without
// following symbolic links; nothing when the folder cannot be opened.
std::optional<std::vector<FolderEntry>> list_folder(const std::string& path) {
  if (!usable_path(path)) return std::nullopt;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<FolderEntry> entries;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    EntryKind kind = EntryKind::Other;
    if (e->d_type == DT_DIR) {
      kind = EntryKind::Folder;
    } else if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        kind = EntryKind::Unknown;
      } else {
        kind = S_ISDIR(st.st_mode) ? EntryKind::Folder : EntryKind::Other;
      }
    }
    entries.push_back({to_utf8_lossy(name), kind});
  }
  ::closedir(dir);
  return entries;
}

Json listing_reply(std::vector<std::string> names, bool ok) {
  std::sort(names.begin(), names.end());
  Json entries = Json::array();
  for (auto& n : names) entries.push_back(std::move(n));
  return Json{{"entries", std::move(entries)}, {"errorCode", ok ? 0 : 1}};
}

HostReply list_by_kind(const Json& params, EntryKind wanted) {
  auto path = string_param(params, "path");
  if (!path) return path.error();
  auto entries = list_folder(*path);
  if (!entries) return listing_reply({}, false);
  std::vector<std::string> names;
  for (auto& e : *entries) {
    if (e.kind == wanted) names.push_back(std::move(e.name));
  }
  return listing_reply(std::move(names), true);
}

// Full Unicode lower case of UTF-8 text, one code point at a time.
std::string unicode_lower(std::string_view text) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return ascii_lower(text);
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : utf8_code_points(text)) {
    append_utf8(out, static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), utf8)));
  }
  return out;
}

Result<struct stat> stat_path(const Json& params) {
  auto path = string_param(params, "path");
  if (!path) return path.error();
  struct stat st{};
  if (!usable_path(*path) || ::stat(path->c_str(), &st) != 0) return os_error(errno);
  return st;
}

// True when `path` names an entry of the given type, symbolic links followed.
HostReply path_is(const Json& params, mode_t type) {
  auto path = string_param(params, "path");
  if (!path) return path.error();
  struct stat st{};
  return Json(usable_path(*path) && ::stat(path->c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type);
}

// The entry a removal acts on: the path without trailing slashes, which would
// make the system follow a link in the last component ("link/" is the folder
// behind the link). Nothing for a last component "." or "..": those name a
// folder reached through the previous component, a link perhaps, and the
// system refuses to remove them anyway.
std::optional<std::string> removal_entry(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  const std::string_view last = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  if (last == "." || last == "..") return std::nullopt;
  return path;
}

HostReply write_text(const Json& params, bool append) {
  auto path = string_param(params, "path");
  if (!path) return path.error();
  auto content = string_param(params, "content");
  if (!content) return content.error();
  return Json(write_file(*path, *content, append));
}

HostReply write_bytes(const Json& params, bool append) {
  auto path = string_param(params, "path");
  if (!path) return path.error();
  auto content = string_param(params, "content");
  if (!content) return content.error();
  auto bytes = base64_decode(*content);
  if (!bytes) return Json(false);
  std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return Json(write_file(*path, view, append));
}

}  // namespace

HostReply get_files_method(const Json& params) { return list_by_kind(params, EntryKind::Other); }

HostReply get_directories_method(const Json& params) { return list_by_kind(params, EntryKind::Folder); }

HostReply get_file_system_entries_method(const Json& params) {
  auto path = string_param(params, "path");
  if (!path) return path.error();
  std::vector<std::string> extensions;
  if (const Json* list = json_member(params, "extensions"); list != nullptr && list->is_array()) {
    for (const Json& e : *list) {
      if (!e.is_string()) continue;
      std::string_view ext = e.get_ref<const std::string&>();
      while (ext.starts_with('.')) ext.remove_prefix(1);
      extensions.push_back("." + unicode_lower(ext));
    }
  }
  auto entries = list_folder(*path);
  if (!entries) return listing_reply({}, false);
  std::vector<std::string> names;
  for (auto& e : *entries) {
    bool keep = extensions.empty() || e.kind == EntryKind::Folder;
    if (!keep) {
      const std::string lower = unicode_lower(e.name);
      keep = std::any_of(extensions.begin(), extensions.end(),
                         [&](const std::string& ext) { return lower.ends_with(ext); });
    }
    if (keep) names.push_back(std::move(e.name));
  }
  return listing_reply(std::move(names), true);
}

HostReply get_file_system_entry_info_method(const Json& params) {
  auto st = stat_path(params);
  if (!st) return st.error();
  uint64_t mtime = 0;
  if (st->st_mtim.tv_sec >= 0) {
    mtime = static_cast<uint64_t>(st->st_mtim.tv_sec) * 1000u + static_cast<uint64_t>(st->st_mtim.tv_nsec) / 1000000u;
  }
  return Json{{"isDirectory", S_ISDIR(st->st_mode)},
              {"lastWriteTime", mtime},
              {"length", static_cast<uint64_t>(st->st_size)}};
}

HostReply get_file_size_method(const Json& params) {
  auto st = stat_path(params);
  if (!st) return st.error();
  return Json(static_cast<uint64_t>(st->st_size));
}

HostReply directory_exists_method(const Json& params) { return path_is(params, S_IFDIR); }

HostReply file_exists_method(const Json& params) { return path_is(params, S_IFREG); }

HostReply create_directory_method(const Json& params) {
  auto path = string_param(params, "path");
  if (!path) return path.error();
  if (!usable_path(*path)) return Json(false);
  std::error_code ec;
  fs::create_directories(*path, ec);
  return Json(!ec && fs::is_directory(*path, ec));
}

HostReply remove_directory_method(const Json& params) {
  auto path = string_param(params, "path");
  if (!path) return path.error();
  if (!usable_path(*path)) return Json(false);
  const auto entry = removal_entry(*path);
  struct stat st{};
  if (!entry || ::lstat(entry->c_str(), &st) != 0) return Json(false);
  if (S_ISLNK(st.st_mode)) return Json(::unlink(entry->c_str()) == 0);
  if (!S_ISDIR(st.st_mode)) return Json(false);
  // remove_all does not follow symbolic links found inside the folder.
  std::error_code ec;
  fs::remove_all(*entry, ec);
  return Json(!ec);
}

HostReply delete_file_method(const Json& params) {
  auto path = string_param(params, "path");
  if (!path) return path.error();
  return Json(usable_path(*path) && ::unlink(path->c_str()) == 0);
}

HostReply copy_file_method(const Json& params, std::stop_token stop) {
  auto source = string_param(params, "sourcePath");
  if (!source) return source.error();
  auto target = string_param(params, "targetPath");
  if (!target) return target.error();
  return copy_reply(copy_regular_file(*source, *target, stop));
}

HostReply move_file_method(const Json& params, std::stop_token stop) {
  auto source = string_param(params, "sourcePath");
  if (!source) return source.error();
  auto target = string_param(params, "targetPath");
  if (!target) return target.error();
  if (usable_path(*source) && usable_path(*target) && ::rename(source->c_str(), target->c_str()) == 0) {
    return Json(true);
  }
  // Across file systems (or whenever renaming is refused): copy, then delete.
  const CopyEnd copied = copy_regular_file(*source, *target, stop);
  if (copied != CopyEnd::copied) return copy_reply(copied);
  return Json(::unlink(source->c_str()) == 0);
}

HostReply read_all_text_method(const Json& params) {
  auto path = string_param(params, "path");
  if (!path) return path.error();
  auto data = read_whole_file(*path);
  if (!data || !is_valid_utf8(*data)) return Json{{"content", ""}, {"errorCode", 1}};
  return Json{{"content", std::move(*data)}, {"errorCode", 0}};
}

HostReply read_all_bytes_method(const Json& params) {
  auto path = string_param(params, "path");
  if (!path) return path.error();
  auto data = read_whole_file(*path);
  if (!data) return Json{{"content", ""}, {"errorCode", 1}};
  return Json{{"content", base64_encode(*data)}, {"errorCode", 0}};
}

HostReply write_all_text_method(const Json& params) { return write_text(params, false); }
HostReply append_all_text_method(const Json& params) { return write_text(params, true); }
HostReply write_all_bytes_method(const Json& params) { return write_bytes(params, false); }
HostReply append_all_bytes_method(const Json& params) { return write_bytes(params, true); }

HostReply read_file_range_method(const Json& params) {
  auto path = string_param(params, "path");
  if (!path) return path.error();
  const uint64_t start = non_negative_integer(json_member(params, "rangeStart")).value_or(0);
  UniqueFd fd(open_path(*path, O_RDONLY));
  if (!fd.valid()) return os_error(errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  const auto size = static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
  if (start >= size) return Json{{"buffer", ""}, {"rangeEnd", start}, {"rangeStart", start}};
  const uint64_t length = std::min(size - start, kMaxFileRange);
  std::string bytes(length, '\0');
  uint64_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd.get(), bytes.data() + done, length - done, static_cast<off_t>(start + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) return Error::system_call("failed to fill whole buffer");
    done += static_cast<uint64_t>(n);
  }
  return Json{{"buffer", base64_encode(bytes)}, {"rangeEnd", start + length}, {"rangeStart", start}};
}

HostReply get_max_file_range_method(const Json&) { return Json(kMaxFileRange); }

HostReply get_special_folder_path_method(const Json& params) {
  auto folder = non_negative_integer(json_member(params, "folder"));
  if (!folder) return Error::invalid("Missing numeric param 'folder'");
  fs::path path;
  if (*folder == 0) {
    path = user_home_dir();
  } else if (*folder == 1) {
    path = user_desktop_dir();
  } else {
    return Error::invalid("Unknown special folder " + std::to_string(*folder));
  }
  if (path.empty()) return Error::not_found("Special folder not available");
  return Json(to_utf8_lossy(path.string()));
}

HostReply failed_listing_reply() { return listing_reply({}, false); }

HostReply failed_whole_read_reply() { return Json{{"content", ""}, {"errorCode", 1}}; }

HostReply false_reply() { return Json(false); }

HostReply out_of_memory_text_reply() { return os_error(ENOMEM); }

}  // namespace ostrel
