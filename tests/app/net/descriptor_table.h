#pragma once
// A descriptor table with no room left, for tests of what the links do when
// a descriptor cannot be had. The soft limit of open files is lowered to the
// usual 1,024, and the table filled with copies of /dev/null but for a few
// places; both are undone at the end. The table is the whole process's:
// ctest runs each test in a process of its own.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <vector>

namespace ostrel::test {

// The usual soft limit of open files (of a desktop session, where the
// program does not raise it), until the object goes.
class UsualOpenFileLimit {
 public:
  UsualOpenFileLimit() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, kUsualLimit);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~UsualOpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  UsualOpenFileLimit(const UsualOpenFileLimit&) = delete;
  UsualOpenFileLimit& operator=(const UsualOpenFileLimit&) = delete;

  static constexpr rlim_t kUsualLimit = 1024;

 private:
  rlimit saved_{};
};

class FullDescriptorTable {
 public:
  // Leaves `free` places.
  explicit FullDescriptorTable(size_t free) {
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(null_fd, 0);
    if (null_fd < 0) return;
    fds_.push_back(null_fd);
    for (;;) {
      const int fd = ::fcntl(null_fd, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) {
        EXPECT_EQ(errno, EMFILE);
        break;
      }
      fds_.push_back(fd);
    }
    give_back(free);
  }

  ~FullDescriptorTable() {
    for (int fd : fds_) ::close(fd);
  }

  FullDescriptorTable(const FullDescriptorTable&) = delete;
  FullDescriptorTable& operator=(const FullDescriptorTable&) = delete;

  // Frees `count` more places.
  void give_back(size_t count) {
    for (size_t i = 0; i < count && !fds_.empty(); ++i) {
      ::close(fds_.back());
      fds_.pop_back();
    }
  }

 private:
  UsualOpenFileLimit limit_;
  std::vector<int> fds_;
};

}  // namespace ostrel::test
