#pragma once
// Writing and reading whole files in tests.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::test {

// Writes the bytes, creating missing parent folders.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The whole file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A FIFO in place of whatever was at the path; false when none could be made.
inline bool make_fifo(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return ::mkfifo(path.c_str(), 0600) == 0;
}

// Lets a thread that waits for a writer in the open of the FIFO go on (it
// then reads it as empty), so that a test of code that should never have
// waited there fails instead of hanging.
inline void release_fifo_readers(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

// What may stand at a token path without being a token file, each with how
// to put it there and the reason the program gives for using no token.
struct NoTokenFile {
  std::string what;
  std::function<void()> make;
  std::string why;
};
inline constexpr size_t kOversizedTokenBytes = 200'000;
inline std::vector<NoTokenFile> no_token_files(const std::filesystem::path& path) {
  return {
      {"FIFO", [path] { ASSERT_TRUE(make_fifo(path)); }, "not a regular file"},
      {"link to /dev/zero", [path] { std::filesystem::create_symlink("/dev/zero", path); }, "not a regular file"},
      {"200 kB file", [path] { std::ofstream(path) << std::string(kOversizedTokenBytes, 't'); },
       "longer than 4096 bytes"},
  };
}

// The permission bits of the file itself (a link is not followed); a failed
// check when it cannot be read.
inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

}  // namespace ostrel::test
