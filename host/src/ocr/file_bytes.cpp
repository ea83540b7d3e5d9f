/*
 * Reads a whole file into memory in 64 KiB chunks until read returns 0, and answers the system's
 * error text when open or any read fails.
 */
#include "ocr/file_bytes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.h"

namespace ostrel {

Result<std::vector<uint8_t>> read_file_bytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{os_error_text(errno)};
  std::vector<uint8_t> bytes;
  uint8_t buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may change it.
      const int err = errno;
      ::close(fd);
      return Error{os_error_text(err)};
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return bytes;
}

}  // namespace ostrel
