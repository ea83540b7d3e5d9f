#include "platform/wayland/portal_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/text.h"
#include "datafiles/folders.h"

namespace fs = std::filesystem;

namespace ostrel {
namespace {

constexpr std::string_view kCgroupFile = "/proc/self/cgroup";

std::string cannot(std::string_view what, const fs::path& path, int err) {
  return "cannot " + std::string(what) + " " + path.string() + ": " + os_error_text(err);
}

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

std::string_view last_line(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  const size_t newline = text.rfind('\n');
  return newline == std::string_view::npos ? text : text.substr(newline + 1);
}

void strip_prefix_repeatedly(std::string_view& text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
}

// mkdir for each missing part of `folder`, owner-only.
Status make_folders(const fs::path& folder) {
  fs::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return Error{cannot("create", partial, errno)};
  }
  return {};
}

Result<UniqueFd> open_in_folder(const fs::path& path, int flags, mode_t mode, bool create_folder) {
  auto folder = open_private_folder(path.parent_path(), create_folder);
  if (!folder) return Error{folder.error()};
  UniqueFd fd(::openat(folder->get(), path.filename().c_str(), flags | O_CLOEXEC, mode));
  if (!fd.valid()) return Error{cannot("open", path, errno)};
  return fd;
}

Status write_whole(const fs::path& path, UniqueFd fd, std::string_view bytes) {
  if (!write_all(fd.get(), bytes.data(), bytes.size())) return Error{cannot("write", path, errno)};
  if (int err = fd.close(); err != 0) return Error{cannot("write", path, err)};
  return {};
}

}  // namespace

fs::path temp_portal_folder() {
  const char* tmp = std::getenv("TMPDIR");
  fs::path base = (tmp != nullptr && tmp[0] != '\0') ? fs::path(tmp) : fs::path("/tmp");
  return base / ("ostrel-" + std::to_string(::geteuid()));
}

fs::path portal_folder() {
  fs::path base = xdg_data_dir();
  if (base.empty()) return temp_portal_folder();
  return base / "ostrel";
}

std::string portal_app_id_from_cgroup(std::string_view cgroup_text) {
  std::string_view text = is_valid_utf8(cgroup_text) ? cgroup_text : std::string_view();
  text = last_line(text);
  if (const size_t slash = text.rfind('/'); slash != std::string_view::npos) text.remove_prefix(slash + 1);
  while (text.ends_with(".scope")) text.remove_suffix(6);
  strip_prefix_repeatedly(text, "app-");
  strip_prefix_repeatedly(text, "gnome-");
  std::string id;
  for (char c : text) {
    if (is_id_char(c)) id += c;
  }
  // A trailing "-{number}" (or a bare "-") is the instance, not the application.
  if (const size_t dash = id.rfind('-'); dash != std::string::npos) {
    if (id.find_first_not_of("0123456789", dash + 1) == std::string::npos) id.resize(dash);
  }
  return id.empty() ? "default" : id;
}

std::string portal_app_id() {
  auto text = read_file_string(fs::path(kCgroupFile));
  return portal_app_id_from_cgroup(text ? std::string_view(*text) : std::string_view());
}

fs::path restore_token_path() { return portal_folder() / ("remote-desktop." + portal_app_id() + ".token"); }

fs::path consent_marker_path() { return portal_folder() / ("remote-desktop." + portal_app_id() + ".granted"); }

Result<UniqueFd> open_private_folder(const fs::path& folder, bool create) {
  if (create) {
    if (auto made = make_folders(folder); !made) return Error{made.error()};
  }
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Error{cannot("open", folder, errno)};
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Error{cannot("inspect", folder, errno)};
  if (st.st_uid != ::geteuid()) return Error{folder.string() + " belongs to another user"};
  if (create && (st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
    return Error{cannot("restrict", folder, errno)};
  }
  return fd;
}

Status write_consent_marker(const fs::path& path) {
  auto fd = open_in_folder(path, O_WRONLY | O_CREAT | O_TRUNC, 0666, true);
  if (!fd) return Error{fd.error()};
  return write_whole(path, std::move(*fd), "granted");
}

Status write_restore_token(const fs::path& path, std::string_view token) {
  auto fd = open_in_folder(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600, true);
  if (!fd) return Error{fd.error()};
  // A file left by an older run may be open to others.
  if (::fchmod(fd->get(), 0600) != 0) return Error{cannot("restrict", path, errno)};
  return write_whole(path, std::move(*fd), token);
}

std::optional<std::string> read_restore_token(const fs::path& path) {
  auto fd = open_in_folder(path, O_RDONLY | O_NOFOLLOW, 0, false);
  if (!fd) return std::nullopt;
  auto text = read_fd_string(fd->get());
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  std::string_view token = trim_text(*text);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

}  // namespace ostrel
