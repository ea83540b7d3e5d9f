#pragma once
// A file system of one file whose reads stop being answered after its first
// bytes, as a network or FUSE file system that hangs: a read past them waits,
// and no stop of the reader's reaches it. Mounting it needs the right to
// mount (root).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>

namespace ostrel::test {

class StalledFile {
 public:
  // Mounts the file system on `mount_point` (made when missing); reads of its
  // file are answered up to `answered_bytes`.
  StalledFile(const std::filesystem::path& mount_point, uint64_t answered_bytes);
  ~StalledFile();
  StalledFile(const StalledFile&) = delete;
  StalledFile& operator=(const StalledFile&) = delete;

  // False when it could not be mounted (no right to).
  bool mounted() const { return mounted_; }
  // Its one file, of a size far beyond the answered bytes.
  std::filesystem::path file() const { return mount_point_ / "stalled.bin"; }
  // Waits until a read past the answered bytes waits.
  bool wait_until_stalled(std::chrono::milliseconds limit) const;

 private:
  void serve();

  std::filesystem::path mount_point_;
  uint64_t answered_bytes_;
  int device_ = -1;  // /dev/fuse
  int stop_ = -1;    // an eventfd, readable once the server is to end
  bool mounted_ = false;
  std::atomic<bool> stalled_{false};
  std::thread server_;
};

}  // namespace ostrel::test
