#include "capture/capture_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/file_io.h"
#include "common/text.h"

namespace ostrel {
namespace fs = std::filesystem;
namespace {

// Answers 0 or the error number of the first failed write.
int write_bytes(int fd, std::span<const uint8_t> bytes) { return write_all(fd, bytes.data(), bytes.size()) ? 0 : errno; }

std::string with_os_error(const fs::path& path, int err) { return path.string() + " (" + os_error_text(err) + ")"; }

// Opens the private folder, creating it when missing. A folder that is a link,
// not a folder or not this user's own is refused; one that others may enter is
// closed to them first.
Result<int> open_private_folder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error{with_os_error(dir, errno)};
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error{with_os_error(dir, errno)};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Error{with_os_error(dir, err)};
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return Error{dir.string() + " (belongs to another user)"};
  }
  if ((st.st_mode & 0777) != 0700 && ::fchmod(fd, 0700) != 0) {
    const int err = errno;
    ::close(fd);
    return Error{with_os_error(dir, err)};
  }
  return fd;
}

std::atomic<uint64_t> g_temp_counter{0};

}  // namespace

fs::path system_temp_folder() {
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && *env != '\0') return fs::path(env);
  return fs::path("/tmp");
}

fs::path private_capture_folder() {
  return system_temp_folder() / ("ostrel-" + std::to_string(::geteuid()));
}

fs::path default_capture_path() { return private_capture_folder() / kDefaultCaptureName; }

Status write_png_with_dpi(const fs::path& path, std::span<const uint8_t> pixels, uint32_t width, uint32_t height,
                          PixelLayout layout, double dpi) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return Error{ErrorKind::save_failed, with_os_error(path, errno)};
  auto png = encode_png(pixels, width, height, layout, dpi_to_pixels_per_metre(dpi));
  if (!png) return Error{ErrorKind::save_failed, png.error().text()};
  if (int err = write_bytes(fd.get(), *png)) return Error{ErrorKind::save_failed, os_error_text(err)};
  if (int err = fd.close()) return Error{ErrorKind::save_failed, os_error_text(err)};
  return {};
}

Result<fs::path> write_private_png(std::string_view name, std::span<const uint8_t> pixels, uint32_t width,
                                   uint32_t height, PixelLayout layout, double dpi) {
  const fs::path dir = private_capture_folder();
  const fs::path target = dir / name;
  auto png = encode_png(pixels, width, height, layout, dpi_to_pixels_per_metre(dpi));
  if (!png) return png.error();
  auto dir_fd = open_private_folder(dir);
  if (!dir_fd) return dir_fd.error();
  UniqueFd folder(*dir_fd);

  AtomicReplace how;
  how.folder_fd = folder.get();
  how.target_name = std::string(name);
  how.owner_only = true;
  how.exclusive = true;
  const std::string_view bytes(reinterpret_cast<const char*>(png->data()), png->size());
  for (int attempt = 0;; ++attempt) {
    how.temp_name = "." + std::string(name) + "." + std::to_string(::getpid()) + "." +
                    std::to_string(g_temp_counter.fetch_add(1)) + ".tmp";
    auto failed = replace_file_atomically(how, bytes);
    if (!failed) break;
    // A name left over from an earlier process: take the next one.
    if (failed->step == ReplaceFailure::Step::Create && failed->error == EEXIST && attempt < 100) continue;
    switch (failed->step) {
      case ReplaceFailure::Step::Create: return Error{with_os_error(dir / how.temp_name, failed->error)};
      case ReplaceFailure::Step::Write: return Error{os_error_text(failed->error)};
      case ReplaceFailure::Step::Replace: return Error{with_os_error(target, failed->error)};
    }
  }
  return target;
}

}  // namespace ostrel
