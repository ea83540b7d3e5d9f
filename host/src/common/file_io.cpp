#include "common/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "common/text.h"

namespace ostrel {
namespace {

template <class Buffer>
Result<Buffer> fail_read(int err, int* error_number) {
  if (error_number) *error_number = err;
  return os_error(err);
}

template <class Buffer>
Result<Buffer> read_rest(int fd, int* error_number, size_t max_bytes) {
  auto fail = [&](int err) { return fail_read<Buffer>(err, error_number); };
  Buffer data;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<uint64_t>(st.st_size) > max_bytes) return fail(EFBIG);
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    if (static_cast<size_t>(n) > max_bytes - data.size()) return fail(EFBIG);
    data.insert(data.end(), chunk, chunk + n);
  }
  return data;
}

template <class Buffer>
Result<Buffer> read_whole(const std::filesystem::path& path, int* error_number, size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail_read<Buffer>(errno, error_number);
  return read_rest<Buffer>(fd.get(), error_number, max_bytes);
}

template <class Buffer>
Result<Buffer> read_regular(const std::filesystem::path& path, int* error_number, const RegularFileRead& how) {
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (how.follow_links ? 0 : O_NOFOLLOW);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return fail_read<Buffer>(errno, error_number);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail_read<Buffer>(errno, error_number);
  if (S_ISDIR(st.st_mode)) return fail_read<Buffer>(EISDIR, error_number);
  if (!S_ISREG(st.st_mode)) {
    if (error_number) *error_number = ENXIO;
    return Error::invalid("not a regular file");
  }
  // Reads of a regular file never wait; the flag only had to keep the open from blocking.
  return read_rest<Buffer>(fd.get(), error_number, how.max_bytes);
}

}  // namespace

Result<std::string> read_regular_file_string(const std::filesystem::path& path, int* error_number,
                                             const RegularFileRead& how) {
  return read_regular<std::string>(path, error_number, how);
}

Result<std::vector<uint8_t>> read_regular_file_bytes(const std::filesystem::path& path, int* error_number,
                                                     const RegularFileRead& how) {
  return read_regular<std::vector<uint8_t>>(path, error_number, how);
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

int UniqueFd::close() {
  int fd = fd_;
  fd_ = -1;
  if (fd < 0 || ::close(fd) == 0 || errno == EINTR) return 0;
  return errno;
}

Result<std::string> read_file_string(const std::filesystem::path& path, int* error_number, size_t max_bytes) {
  return read_whole<std::string>(path, error_number, max_bytes);
}

Result<std::vector<uint8_t>> read_file_bytes(const std::filesystem::path& path, int* error_number,
                                             size_t max_bytes) {
  return read_whole<std::vector<uint8_t>>(path, error_number, max_bytes);
}

Result<std::string> read_fd_string(int fd, int* error_number, size_t max_bytes) {
  return read_rest<std::string>(fd, error_number, max_bytes);
}

Status write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return os_error(errno);
  if (!write_all(fd.get(), bytes.data(), bytes.size())) return os_error(errno);
  if (int err = fd.close(); err != 0) return os_error(err);
  return {};
}

bool write_all(int fd, const void* data, size_t size) {
  auto p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace ostrel

namespace ostrel {

const AtomicReplaceCalls& system_replace_calls() {
  static const AtomicReplaceCalls calls{
      [](int dir_fd, const char* name, int flags, mode_t mode) { return ::openat(dir_fd, name, flags, mode); },
      [](int fd, mode_t mode) { return ::fchmod(fd, mode); },
      [](int fd, const void* data, size_t size) { return ::write(fd, data, size); },
      [](int fd) { return ::fsync(fd); },
      [](int fd) { return ::close(fd); },
      [](int old_dir, const char* old_name, int new_dir, const char* new_name) {
        return ::renameat(old_dir, old_name, new_dir, new_name);
      },
      [](int dir_fd, const char* name, int flags) { return ::unlinkat(dir_fd, name, flags); },
      [](int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); },
  };
  return calls;
}

namespace {

// The temporary files of the writes under way, for the quick end to remove.
// A slot is free, being filled by its write, live (the end may remove its
// file), or being removed; the end takes live ones only, and a write gives
// its slot up only once no removal runs on it.
struct LiveTemporary {
  enum State : int { kFree, kFilling, kLive, kRemoving };
  std::atomic<int> state{kFree};
  int folder_fd = AT_FDCWD;
  char name[PATH_MAX] = {};
};
// More writes at once than slots are left out: what such a write leaves
// behind the next write into its folder removes, as after SIGKILL.
LiveTemporary g_live_temporaries[32];
static_assert(std::atomic<int>::is_always_lock_free);

class LiveTemporaryMark {
 public:
  LiveTemporaryMark(int folder_fd, const std::string& name) {
    if (name.size() >= sizeof(LiveTemporary::name)) return;
    for (LiveTemporary& slot : g_live_temporaries) {
      int expected = LiveTemporary::kFree;
      if (!slot.state.compare_exchange_strong(expected, LiveTemporary::kFilling)) continue;
      slot.folder_fd = folder_fd;
      std::memcpy(slot.name, name.c_str(), name.size() + 1);
      slot.state.store(LiveTemporary::kLive);
      slot_ = &slot;
      return;
    }
  }
  ~LiveTemporaryMark() {
    if (slot_ == nullptr) return;
    for (;;) {
      int expected = LiveTemporary::kLive;
      if (slot_->state.compare_exchange_weak(expected, LiveTemporary::kFree)) return;
      ::sched_yield();  // the end is removing the file: one unlink
    }
  }
  LiveTemporaryMark(const LiveTemporaryMark&) = delete;
  LiveTemporaryMark& operator=(const LiveTemporaryMark&) = delete;

 private:
  LiveTemporary* slot_ = nullptr;
};

}  // namespace

void remove_live_temporaries() {
  for (LiveTemporary& slot : g_live_temporaries) {
    int expected = LiveTemporary::kLive;
    if (!slot.state.compare_exchange_strong(expected, LiveTemporary::kRemoving)) continue;
    ::unlinkat(slot.folder_fd, slot.name, 0);
    slot.state.store(LiveTemporary::kLive);
  }
}

namespace {

// The names a write tries for its temporary file before it gives up: each
// is random, so only a broken random source makes a second one needed.
constexpr int kMostTemporaryNames = 32;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Takes a lock of `type` on the whole open file without waiting. False only
// when another open file holds a lock that stands against it; a file system
// without such locks lets everything through, as before there were any.
bool lock_unless_held(int fd, short type) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
  return errno != EAGAIN && errno != EACCES;
}

// Locks the temporary file just made as `name` in the folder, for the time
// it is written: the lock tells the clean-up of any process, in any pid
// namespace, that a write is under way there. False when that clean-up took
// the file first (it holds it, or has removed it).
bool held_where_made(int folder_fd, const std::string& name, int fd) {
  if (!lock_unless_held(fd, F_WRLCK)) return false;
  struct stat made{};
  struct stat there{};
  return ::fstat(fd, &made) == 0 && ::fstatat(folder_fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file(made, there);
}

// Writes `bytes` through calls.write.
ContentWriter writer_of(std::string_view bytes, const AtomicReplaceCalls& calls) {
  return [bytes, &calls](int fd) {
    for (std::string_view rest = bytes; !rest.empty();) {
      const ssize_t n = calls.write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 ? errno : EIO;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
  };
}

}  // namespace

std::optional<ReplaceFailure> replace_file_atomically(const AtomicReplace& how, std::string_view bytes,
                                                      const AtomicReplaceCalls& calls) {
  return replace_file_atomically(how, writer_of(bytes, calls), calls);
}

std::optional<ReplaceFailure> replace_file_atomically(const AtomicReplace& how, const ContentWriter& write_content,
                                                      const AtomicReplaceCalls& calls) {
  using Step = ReplaceFailure::Step;
  // Always a new file, never reached through a link: a name planted in a
  // shared folder can neither redirect the write nor hand it a file to fill.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  std::string temp_name = how.temp_name;
  std::optional<LiveTemporaryMark> live;
  int fd = -1;
  for (int tries = 1;; ++tries) {
    // Marked before it exists, so that no moment of its life escapes the quick end.
    live.reset();
    live.emplace(how.folder_fd, temp_name);
    fd = calls.openat(how.folder_fd, temp_name.c_str(), flags, how.owner_only ? 0600 : how.mode.value_or(0666));
    int err = errno;
    if (fd >= 0) {
      if (held_where_made(how.folder_fd, temp_name, fd)) break;
      // The clean-up of another process took the file between its making
      // and the lock: the name is lost to this write.
      calls.close(fd);
      err = EEXIST;
    }
    if (err != EEXIST || how.temporary_name == nullptr || tries == kMostTemporaryNames) {
      return ReplaceFailure{Step::Create, err, temp_name};
    }
    temp_name = how.temporary_name(how.target_name);
  }
  const char* temp = temp_name.c_str();
  bool open = true;
  auto discard = [&](Step step, int err) {
    if (open) calls.close(fd);
    calls.unlinkat(how.folder_fd, temp, 0);
    return ReplaceFailure{step, err, temp_name};
  };

  // Before the mode, which a change of owner may cut (the set-user-ID bit).
  if (how.owner) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return discard(Step::Create, errno);
    if ((st.st_uid != how.owner->first || st.st_gid != how.owner->second) &&
        calls.fchown(fd, how.owner->first, how.owner->second) != 0) {
      return discard(Step::Create, errno);
    }
  }
  // A new file's mode is cut by the umask.
  if (const std::optional<mode_t> exact = how.owner_only ? std::optional<mode_t>(0600) : how.mode;
      exact && calls.fchmod(fd, *exact) != 0) {
    return discard(Step::Create, errno);
  }
  if (const int failed = write_content(fd); failed != 0) return discard(Step::Write, failed);
  if (how.flush && calls.fsync(fd) != 0) return discard(Step::Write, errno);
  open = false;
  // Linux closes the descriptor even when close is interrupted; the data is written by now.
  if (calls.close(fd) != 0 && errno != EINTR) return discard(Step::Write, errno);
  if (calls.renameat(how.folder_fd, temp, how.folder_fd, how.target_name.c_str()) != 0) {
    return discard(Step::Replace, errno);
  }
  if (!how.flush) return std::nullopt;

  // The rename itself lives in the folder, which needs its own flush.
  int folder = how.folder_fd;
  int opened_folder = -1;
  if (folder == AT_FDCWD) {
    std::filesystem::path parent = std::filesystem::path(how.target_name).parent_path();
    if (parent.empty()) parent = ".";
    opened_folder = calls.openat(AT_FDCWD, parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (opened_folder < 0) return ReplaceFailure{Step::Replace, errno, temp_name};
    folder = opened_folder;
  }
  const int synced = calls.fsync(folder);
  const int sync_error = errno;
  if (opened_folder >= 0) calls.close(opened_folder);
  // EINVAL: a file system that cannot flush folders; there is nothing more to do.
  if (synced != 0 && sync_error != EINVAL) return ReplaceFailure{Step::Replace, sync_error, temp_name};
  return std::nullopt;
}

namespace {

// Between the target's name and the process id in the name of every temporary
// file of the program's whole-file writes; no other program writes it.
constexpr std::string_view kTemporaryMark = ".ostrel-writing.";
constexpr std::string_view kTemporaryEnd = ".tmp";
// Hexadecimal digits of the process's token and of each name's own random part.
constexpr size_t kTokenDigits = 8;
constexpr size_t kUniqueDigits = 16;

// Fills `out` from the system's random source. Without one (a kernel older
// than getrandom(2) and no /dev/urandom), the clock and a counter fill it:
// the names stay unique, though another user could then guess them.
void random_bytes(std::span<unsigned char> out) {
  size_t done = 0;
  while (done < out.size()) {
    // Never waits: early in a boot, before the pool is ready, /dev/urandom serves.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, GRND_NONBLOCK);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done < out.size()) {
    if (const UniqueFd urandom(::open("/dev/urandom", O_RDONLY | O_CLOEXEC)); urandom.valid()) {
      while (done < out.size()) {
        const ssize_t n = ::read(urandom.get(), out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
    }
  }
  static std::atomic<uint64_t> counter{0};
  while (done < out.size()) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // splitmix64 of the time, the process id and the count
    uint64_t x = (static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec)) ^
                 (static_cast<uint64_t>(::getpid()) << 40) ^ (++counter * 0x9e3779b97f4a7c15u);
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
    x ^= x >> 31;
    for (int i = 0; i < 8 && done < out.size(); ++i, x >>= 8) out[done++] = static_cast<unsigned char>(x);
  }
}

std::string random_hex(size_t digits) {
  unsigned char bytes[kUniqueDigits / 2];
  const size_t count = std::min(sizeof bytes, (digits + 1) / 2);
  random_bytes({bytes, count});
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < count; ++i) {
    hex += kHex[bytes[i] >> 4];
    hex += kHex[bytes[i] & 0xf];
  }
  hex.resize(digits);
  return hex;
}

// Drawn once per process: it tells this process's temporary files from those
// an earlier process of the same id left (in a pid namespace of its own, a
// container or a sandbox, every start of the program may get the same id).
const std::string& process_token() {
  static const std::string token = random_hex(kTokenDigits);
  return token;
}

// What follows the target's part in a temporary file's name, before ".tmp":
// the process id, the process's token and a random part of this name's own,
// so that no other user can tell the name before the file is there.
std::string owner_fields() {
  return std::to_string(::getpid()) + "." + process_token() + "." + random_hex(kUniqueDigits);
}

// The process id that `digits` spell, when they spell one.
std::optional<pid_t> process_id_of(std::string_view digits) {
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  pid_t pid = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || ptr != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

bool is_hex(std::string_view text, size_t digits) {
  return text.size() == digits && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The writer a temporary file's name names.
struct NameOwner {
  pid_t pid;
  std::string_view token;  // empty: a name of the program's earlier versions, which had no token
};

// Reads owner_fields(), or the older form: the process id alone, or (with
// `count`) the process id and a count.
std::optional<NameOwner> read_owner(std::string_view fields, bool count) {
  const size_t first = fields.find('.');
  const std::optional<pid_t> pid = process_id_of(fields.substr(0, first));
  if (!pid) return std::nullopt;
  if (first == std::string_view::npos) {
    if (count) return std::nullopt;
    return NameOwner{*pid, {}};
  }
  const std::string_view rest = fields.substr(first + 1);
  if (count && process_id_of(rest)) return NameOwner{*pid, {}};
  const size_t second = rest.find('.');
  if (second == std::string_view::npos || !is_hex(rest.substr(0, second), kTokenDigits) ||
      !is_hex(rest.substr(second + 1), kUniqueDigits)) {
    return std::nullopt;
  }
  return NameOwner{*pid, rest.substr(0, second)};
}

// The writer of `name` when it is a name that temporary_name_beside gives.
std::optional<NameOwner> marked_owner(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(kTemporaryEnd)) return std::nullopt;
  name.remove_suffix(kTemporaryEnd.size());
  const size_t mark = name.rfind(kTemporaryMark);
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  return read_owner(name.substr(mark + kTemporaryMark.size()), true);
}

// What the name of a JSON save's temporary file begins with, the process id
// following it.
std::string json_save_prefix(std::string_view target) {
  return std::filesystem::path(target).replace_extension("json.").string();
}

// The writer of `name` when it is the temporary file of a JSON save of a file
// whose name gave `prefix`.
std::optional<NameOwner> json_save_owner(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(kTemporaryEnd)) return std::nullopt;
  if (name.size() < prefix.size() + kTemporaryEnd.size()) return std::nullopt;
  return read_owner(name.substr(prefix.size(), name.size() - prefix.size() - kTemporaryEnd.size()), false);
}

// Whether the write that named a temporary file has ended. This process's
// own names carry its token; one of its id without it is an earlier
// process's. Any other process is asked after by its id.
bool writer_ended(const NameOwner& owner) {
  if (owner.pid == ::getpid()) return owner.token != process_token();
  return ::kill(owner.pid, 0) != 0 && errno != EPERM;
}

// Removes what stands at `name` in the folder, unless it is a file that a
// write holds (held_where_made): a write of a process the name's id does not
// tell (in another pid namespace, say) goes on undisturbed.
void remove_unless_held(int folder_fd, const char* name) {
  struct stat there{};
  if (::fstatat(folder_fd, name, &there, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISREG(there.st_mode)) {
    const UniqueFd fd(::openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.valid()) {
      struct stat opened{};
      // Another file took the name meanwhile: the next clean-up judges it.
      if (::fstat(fd.get(), &opened) != 0 || !same_file(opened, there)) return;
      // Held while the name goes, so that a write that made the file just now
      // learns that it lost it.
      if (!lock_unless_held(fd.get(), F_RDLCK)) return;
      ::unlinkat(folder_fd, name, 0);
      return;
    }
  }
  ::unlinkat(folder_fd, name, 0);
}

}  // namespace

std::string temporary_name_beside(std::string_view target) {
  constexpr size_t kNameMax = 255;
  const std::string tail = std::string(kTemporaryMark) + owner_fields() + std::string(kTemporaryEnd);
  size_t keep = std::min(target.size(), kNameMax - 1 - tail.size());
  while (keep > 0 && keep < target.size() && (static_cast<unsigned char>(target[keep]) & 0xc0) == 0x80) --keep;
  return "." + std::string(target.substr(0, keep)) + tail;
}

std::optional<pid_t> temporary_file_owner(std::string_view name) {
  const std::optional<NameOwner> owner = marked_owner(name);
  if (!owner) return std::nullopt;
  return owner->pid;
}

std::string json_save_temporary_name(std::string_view target) {
  return json_save_prefix(target) + owner_fields() + std::string(kTemporaryEnd);
}

void remove_stale_save_files(const std::filesystem::path& folder, std::span<const std::string_view> json_files) {
  const UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder_fd.valid()) remove_stale_save_files(folder_fd.get(), json_files);
}

void remove_stale_save_files(int folder_fd, std::span<const std::string_view> json_files) {
  const int listing_fd = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
  std::vector<std::string> json_prefixes;
  for (std::string_view file : json_files) json_prefixes.push_back(json_save_prefix(file));
  const auto owner_of = [&json_prefixes](std::string_view name) {
    std::optional<NameOwner> owner = marked_owner(name);
    for (size_t i = 0; !owner && i < json_prefixes.size(); ++i) owner = json_save_owner(name, json_prefixes[i]);
    return owner;
  };
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing)) {
    const auto owner = owner_of(entry->d_name);
    if (owner && writer_ended(*owner)) stale.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  for (const std::string& name : stale) remove_unless_held(folder_fd, name.c_str());
}

std::optional<int> replace_file_contents(const std::filesystem::path& path, std::string_view bytes, bool flush,
                                         const AtomicReplaceCalls& calls) {
  return replace_file_contents(path, writer_of(bytes, calls), std::nullopt, flush, calls);
}

std::optional<int> replace_file_contents(const std::filesystem::path& path, const ContentWriter& write_content,
                                         std::optional<mode_t> mode, bool flush, const AtomicReplaceCalls& calls) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  const UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd.valid()) return errno;
  AtomicReplace how;
  how.folder_fd = folder_fd.get();
  how.target_name = path.filename().string();
  how.temp_name = temporary_name_beside(how.target_name);
  how.temporary_name = temporary_name_beside;
  how.mode = mode;
  how.flush = flush;
  if (const auto failed = replace_file_atomically(how, write_content, calls)) return failed->error;
  return std::nullopt;
}

Result<std::filesystem::path> link_target(const std::filesystem::path& path, int* error_number) {
  constexpr int kMostLinks = 40;  // as the system follows them
  std::filesystem::path at = path;
  for (int hops = 0;; ++hops) {
    char link[PATH_MAX];
    const ssize_t n = ::readlink(at.c_str(), link, sizeof link);
    // Not a link, or nothing there: the open reaches this path.
    if (n < 0) return at;
    if (hops == kMostLinks || static_cast<size_t>(n) == sizeof link) {
      const int err = hops == kMostLinks ? ELOOP : ENAMETOOLONG;
      if (error_number) *error_number = err;
      return os_error(err);
    }
    const std::filesystem::path next(std::string(link, static_cast<size_t>(n)));
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
}

namespace {

namespace fs = std::filesystem;

Status write_failure(std::string_view verb, const std::string& named, const Error& why) {
  return Error::wrap(ErrorKind::system_call, std::string(verb) + " " + named, why);
}

Status write_failure(std::string_view verb, const std::string& named, int err) {
  return write_failure(verb, named, os_error(err));
}

// A FIFO or a socket: an open for writing would wait for a reader, and a
// write would go to another program instead of into a file.
Error not_a_regular_file() { return Error::general("not a regular file"); }

Status not_a_file(const std::string& named) { return write_failure("cannot write", named, not_a_regular_file()); }

bool writable_kind(mode_t mode) { return S_ISREG(mode) || S_ISCHR(mode) || S_ISBLK(mode); }

// Whether the process may write the file. Root passes every permission check;
// a file without any write bit is one its owner made read-only, and stays so.
// A program that runs from the file does not keep it from being replaced.
bool may_write(const fs::path& path, const struct stat& st, int* err) {
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno != ETXTBSY) {
    *err = errno;
    return false;
  }
  if (::geteuid() == 0 && (st.st_mode & 0222) == 0) {
    *err = EACCES;
    return false;
  }
  return true;
}

// The folder refuses a new file, or the file system the temporary file
// or the owner and mode it must have.
bool temporary_refused(int err) { return err == EACCES || err == EPERM || err == EROFS; }
// The file cannot be renamed over: it is mounted on its own, say.
bool rename_refused(int err) { return err == EXDEV || err == EBUSY; }

}  // namespace

Result<UniqueFd> open_for_writing(const fs::path& path, int flags, mode_t mode, struct stat* opened,
                                  const AtomicReplaceCalls& calls) {
  UniqueFd fd(calls.openat(AT_FDCWD, path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags, mode));
  if (!fd.valid()) return os_error(errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (!writable_kind(st.st_mode)) return not_a_regular_file();
  // A device is written as the shell writes it, waiting as long as it needs.
  if (!S_ISREG(st.st_mode) && ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
    return os_error(errno);
  }
  if (opened != nullptr) *opened = st;
  return fd;
}

namespace {

// Writes the file that the system's own open of `path` reaches, from its
// start: what a write of it was before, without the guarantee of getting
// either the old content or the new. `expected` is the file the checks were
// made on; nothing: there was none, and one is made. The open never waits, so
// a FIFO put in the file's place meanwhile is refused at once; a device is
// then written as the shell writes it.
Status write_in_place(const fs::path& path, const std::optional<struct stat>& expected,
                      const ContentWriter& write_content, const UserFileWrite& how, const AtomicReplaceCalls& calls,
                      const std::string& named) {
  const std::optional<mode_t> mode = how.owner_only ? std::optional<mode_t>(0600) : how.new_file_mode;
  struct stat st{};
  auto opened = open_for_writing(path, expected ? 0 : O_CREAT, mode.value_or(0666), &st, calls);
  if (!opened) return write_failure("cannot write", named, opened.error());
  const int fd = opened->get();
  bool open = true;
  const auto fail = [&](const Status& failure) {
    if (open) calls.close(opened->release());
    return failure;
  };
  if (expected && !same_file(st, *expected)) {
    return fail(write_failure("cannot write", named, Error::general("it was replaced while being written")));
  }
  const bool regular = S_ISREG(st.st_mode);
  if (regular && ::ftruncate(fd, 0) != 0) return fail(write_failure("cannot write", named, errno));
  // A new file gets its bits whatever the umask; a secret's file loses the
  // others' where the process may change them. A device keeps its own.
  if (regular && mode && (!expected || how.owner_only)) (void)calls.fchmod(fd, *mode);
  if (const int failed = write_content(fd); failed != 0) return fail(write_failure("cannot write", named, failed));
  if (how.flush && regular && calls.fsync(fd) != 0) return fail(write_failure("cannot write", named, errno));
  open = false;
  if (calls.close(opened->release()) != 0 && errno != EINTR) return fail(write_failure("cannot write", named, errno));
  return {};
}

// Writes the file that the path reached (`found`; nothing: none yet), whose
// own name is `file`, as replace_user_file says.
Status replace_reached_file(const fs::path& path, const fs::path& file, const std::string& named,
                            const std::optional<struct stat>& found, const ContentWriter& write_content,
                            const UserFileWrite& how, const AtomicReplaceCalls& calls) {
  const auto in_place = [&] { return write_in_place(path, found, write_content, how, calls, named); };
  if (found) {
    // What a rename onto it would answer.
    if (S_ISDIR(found->st_mode)) return write_failure("cannot replace", named, EISDIR);
    if (!writable_kind(found->st_mode)) return not_a_file(named);
    if (int err = 0; !may_write(path, *found, &err)) return write_failure("cannot write", named, err);
    // A device is written, not replaced; so is a file of several names,
    // which all show the new content, as a copy with cp leaves them.
    if (!S_ISREG(found->st_mode) || found->st_nlink > 1) return in_place();
  }

  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  const UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd.valid()) return temporary_refused(errno) ? in_place() : write_failure("cannot write", named, errno);
  AtomicReplace replace;
  replace.folder_fd = folder_fd.get();
  replace.target_name = file.filename().native();
  if (found) {
    // The name must still be the file the system reached; where it is not (a
    // name changed meanwhile, a link of /proc), the system's open writes it.
    struct stat here{};
    if (::fstatat(folder_fd.get(), replace.target_name.c_str(), &here, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(here, *found)) {
      return in_place();
    }
  }
  if (how.before_write != nullptr) how.before_write(folder_fd.get(), replace.target_name);
  replace.temporary_name = how.temporary_name != nullptr ? how.temporary_name : temporary_name_beside;
  replace.temp_name = replace.temporary_name(replace.target_name);
  replace.mode = how.owner_only ? std::optional<mode_t>(0600)
                 : found        ? std::optional<mode_t>(found->st_mode & 07777)
                                : how.new_file_mode;
  replace.flush = how.flush;
  if (found) replace.owner = std::pair{found->st_uid, found->st_gid};
  const auto failed = replace_file_atomically(replace, write_content, calls);
  if (!failed) return {};
  using Step = ReplaceFailure::Step;
  if ((failed->step == Step::Create && temporary_refused(failed->error)) ||
      (failed->step == Step::Replace && rename_refused(failed->error))) {
    return in_place();
  }
  if (failed->step == Step::Replace) return write_failure("cannot replace", named, failed->error);
  const std::string temporary = to_utf8_lossy((folder / failed->temp_name).native());
  if (how.name_the_temporary) return write_failure("cannot write", temporary, failed->error);
  // Every name tried was taken (what stands there is never removed: it may
  // be another user's): the text says what is in the way.
  if (failed->step == Step::Create && failed->error == EEXIST) {
    return write_failure("cannot write", named,
                         Error::wrap(ErrorKind::system_call, temporary + " is in the way", os_error(EEXIST)));
  }
  return write_failure("cannot write", named, failed->error);
}

}  // namespace

Status replace_user_file(const fs::path& path, const ContentWriter& write_content, const UserFileWrite& how,
                         const AtomicReplaceCalls& calls) {
  const std::string given = to_utf8_lossy(path.native());
  if (path.empty()) return write_failure("cannot write", given, ENOENT);

  // The system's own open decides which file the path reaches: it follows the
  // links the process may follow and refuses one that another user put in a
  // shared sticky folder (fs.protected_symlinks), whether it leads to a file
  // or nowhere. Only a path refused here is refused for that reason.
  std::optional<struct stat> found;
  if (const UniqueFd reached(::open(path.c_str(), O_PATH | O_CLOEXEC)); reached.valid()) {
    struct stat st{};
    if (::fstat(reached.get(), &st) != 0) return write_failure("cannot write", given, errno);
    found = st;
  } else if (errno != ENOENT) {
    return write_failure("cannot write", given, errno);
  }

  // The file's own name, for the temporary file beside it: the path, or where
  // the links at its end lead.
  fs::path file = path;
  std::string named = given;
  struct stat entry{};
  const bool is_link = ::lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode);
  if (is_link) {
    int err = 0;
    const auto target = link_target(path, &err);
    if (!target) return write_failure("cannot write", given, err);
    file = *target;
    named = given + " (a link to " + to_utf8_lossy(file.native()) + ")";
  }
  if (!file.has_filename()) return write_failure("cannot write", named, EISDIR);

  const std::optional<mode_t> new_mode = how.owner_only ? std::optional<mode_t>(0600) : how.new_file_mode;
  const bool made_here = !found && is_link;
  if (made_here) {
    // A link the system follows to nothing: the file is made where it leads,
    // as the shell's `>` makes it, then replaced like any other.
    const int made = calls.openat(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                                  new_mode.value_or(0666));
    if (made < 0) return write_failure("cannot write", named, errno);
    struct stat st{};
    const bool known = ::fstat(made, &st) == 0;
    const int err = errno;
    if (known && S_ISREG(st.st_mode) && new_mode) (void)calls.fchmod(made, *new_mode);
    calls.close(made);
    if (!known) return write_failure("cannot write", named, err);
    if (S_ISREG(st.st_mode) && new_mode) st.st_mode = (st.st_mode & ~07777) | *new_mode;
    found = st;
  }

  const Status written = replace_reached_file(path, file, named, found, write_content, how, calls);
  if (!written && made_here) {
    // The file made for the write goes again while it is the empty one made.
    struct stat now{};
    if (::lstat(file.c_str(), &now) == 0 && S_ISREG(now.st_mode) && same_file(now, *found) && now.st_size == 0) {
      ::unlink(file.c_str());
    }
  }
  return written;
}

Status replace_user_file(const fs::path& path, std::string_view bytes, const UserFileWrite& how,
                         const AtomicReplaceCalls& calls) {
  return replace_user_file(path, writer_of(bytes, calls), how, calls);
}

}  // namespace ostrel
