/*
 * Takes an exclusive flock on the lock file without waiting, and sorts a refusal into another
 * instance holding it or a lock that cannot be had, only the latter with a warning.
 */
#include "main/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.h"

namespace ostrel {

InstanceLock::Outcome refused_lock_outcome(int err) {
  return err == EWOULDBLOCK ? InstanceLock::Outcome::OtherInstance : InstanceLock::Outcome::Unlocked;
}

InstanceLock take_instance_lock(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return {};
  int rc;
  do {
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of blocking start-up; an
    // interrupted call is retried.
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {InstanceLock::Outcome::Locked, {}};  // fd stays open: it carries the lock
  // Saved before close, which may change errno.
  const int err = errno;
  ::close(fd);
  InstanceLock result{refused_lock_outcome(err), {}};
  if (result.outcome == InstanceLock::Outcome::Unlocked) {
    result.warning = "cannot lock " + path.string() + ": " + os_error_text(err) +
                     " — running without the single-instance lock";
  }
  return result;
}

}  // namespace ostrel
