#pragma once
// Whole-file reads and complete writes on file descriptors, with the
// operating system's error texts.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace ostrel {

// Owns one file descriptor and closes it with the object.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now; answers 0, or the error number of close (an interrupted close
  // counts as closed).
  int close();

 private:
  int fd_ = -1;
};

// Reads a whole file. The error is the operating system's text, as
// "No such file or directory (os error 2)"; *error_number gets its number.
Result<std::string> read_file_string(const std::filesystem::path& path, int* error_number = nullptr);
Result<std::vector<uint8_t>> read_file_bytes(const std::filesystem::path& path, int* error_number = nullptr);

// Writes every byte, going on after interruptions and short writes. False on
// failure, with errno telling why.
bool write_all(int fd, const void* data, size_t size);

}  // namespace ostrel
