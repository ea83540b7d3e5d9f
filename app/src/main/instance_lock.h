#pragma once
// The single-instance lock: an exclusive advisory lock on "app.lock" in the
// data folder, held until the process ends.

#include <filesystem>
#include <string>

namespace ostrel {

struct InstanceLock {
  enum class Outcome {
    Locked,          // this process holds the lock
    OtherInstance,   // another process holds it: start-up ends quietly
    Unlocked,        // no lock; start-up goes on without the protection
  };
  Outcome outcome = Outcome::Unlocked;
  // Why the lock request failed when the file opened but could not be locked
  // for a reason other than another instance; empty otherwise.
  std::string warning;
};

// Opens the file (created 0666 before the umask, never truncated) and takes
// the lock without waiting. A file that cannot be opened gives Unlocked with
// no warning. The descriptor stays open (and not inherited by child
// processes) for the life of the process.
InstanceLock take_instance_lock(const std::filesystem::path& path);

// The outcome of a lock request that failed with `err`: only "would block"
// means that another process holds the lock.
InstanceLock::Outcome refused_lock_outcome(int err);

}  // namespace ostrel
