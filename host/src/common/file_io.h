#pragma once
// Whole-file reads, complete writes on file descriptors and atomic file
// replacement, with the operating system's error texts.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes now; answers 0, or the error number of close (an interrupted close
  // counts as closed).
  int close();

 private:
  int fd_ = -1;
};

// Reads a whole file. The error is the operating system's text, as
// "No such file or directory (os error 2)"; *error_number gets its number.
// A file longer than `max_bytes` (a device that never ends, say) is not read
// to its end: it fails with EFBIG, "File too large (os error 27)".
Result<std::string> read_file_string(const std::filesystem::path& path, int* error_number = nullptr,
                                     size_t max_bytes = std::numeric_limits<size_t>::max());
Result<std::vector<uint8_t>> read_file_bytes(const std::filesystem::path& path, int* error_number = nullptr,
                                             size_t max_bytes = std::numeric_limits<size_t>::max());

// How a whole-file read treats what it finds at the path.
struct RegularFileRead {
  bool follow_links = true;  // false: a symbolic link at the path fails with ELOOP
  size_t max_bytes = std::numeric_limits<size_t>::max();
};
// Reads a whole regular file. The open never blocks, so a FIFO, a device or a
// folder put in the file's place fails at once: a folder with EISDIR, anything
// else that is not a regular file with ENXIO and the text "not a regular file".
Result<std::string> read_regular_file_string(const std::filesystem::path& path, int* error_number = nullptr,
                                             const RegularFileRead& how = {});
Result<std::vector<uint8_t>> read_regular_file_bytes(const std::filesystem::path& path,
                                                     int* error_number = nullptr,
                                                     const RegularFileRead& how = {});
// The same from a descriptor opened by the caller, from where it stands to its end.
Result<std::string> read_fd_string(int fd, int* error_number = nullptr,
                                   size_t max_bytes = std::numeric_limits<size_t>::max());

// Writes every byte, going on after interruptions and short writes. False on
// failure, with errno telling why.
bool write_all(int fd, const void* data, size_t size);

// Creates or truncates the file (0666 before the umask), writes every byte and
// closes it; the error is the operating system's text.
Status write_whole_file(const std::filesystem::path& path, std::string_view bytes);

// The system calls of an atomic replace. Tests hand in ones that fail.
struct AtomicReplaceCalls {
  int (*openat)(int dir_fd, const char* name, int flags, mode_t mode);
  int (*fchmod)(int fd, mode_t mode);
  ssize_t (*write)(int fd, const void* data, size_t size);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*renameat)(int old_dir_fd, const char* old_name, int new_dir_fd, const char* new_name);
  int (*unlinkat)(int dir_fd, const char* name, int flags);
  int (*fchown)(int fd, uid_t owner, gid_t group);
};

// The calls that reach the operating system.
const AtomicReplaceCalls& system_replace_calls();

// Opens the file that the system's own open of `path` reaches for writing,
// O_WRONLY with `flags` added (O_CREAT, O_APPEND), without ever waiting for
// another program: a FIFO or a socket there is refused at once, a reader
// there or not, with the text "not a regular file"; a device (/dev/null, a
// terminal) is opened and then written as the shell writes it. `opened`, when
// given, gets what was opened. Errors: the system's text, or that refusal.
Result<UniqueFd> open_for_writing(const std::filesystem::path& path, int flags, mode_t mode,
                                  struct stat* opened = nullptr,
                                  const AtomicReplaceCalls& calls = system_replace_calls());

struct AtomicReplace {
  int folder_fd = AT_FDCWD;  // the folder both names are in; AT_FDCWD: they are paths
  std::string temp_name;     // the temporary file, in the target's folder
  // Gives another temporary file's name from target_name when one tried is
  // taken; nullptr: a taken temp_name fails the Create step.
  std::string (*temporary_name)(std::string_view target_name) = nullptr;
  std::string target_name;
  bool owner_only = false;   // 0600 whatever the temporary file held; else `mode`, or 0666 before the umask
  std::optional<mode_t> mode;  // permission bits set exactly, whatever the umask (a copy takes its source's)
  bool flush = true;         // false: neither the file nor the folder is flushed, for a copy whose loss costs nothing
  // The owner and group the new file must have (those of the file it
  // replaces); a failure to give them is a failure of the Create step.
  std::optional<std::pair<uid_t, gid_t>> owner;
};

struct ReplaceFailure {
  enum class Step {
    Create,   // the temporary file could not be made
    Write,    // writing, flushing or closing it failed
    Replace,  // renaming it onto the target, or flushing the folder, failed
  };
  Step step;
  int error;              // the system's error number
  std::string temp_name;  // the temporary file's name tried last: with EEXIST, what is in the way
};

// Creates the temporary file, new (a name already there is taken: the next
// name of `temporary_name` is tried, a bounded number of them, and what stands
// there is left alone) and never through a link at its name, and holds a lock
// on it (which tells remove_stale_save_files that a write is under way
// there, whatever its process id says), writes `bytes` to it, flushes it to
// the disk, closes it and renames it onto the target, then flushes the folder, so that after a crash
// or power cut the target holds either its old content or all of the new
// (without `flush`, it may then hold neither).
// Every step is checked. A failure before the rename removes the temporary
// file and leaves the target alone; a failed folder flush comes after the
// rename, so the target may already hold the new content. While it runs, the
// temporary file is one that remove_live_temporaries removes.
std::optional<ReplaceFailure> replace_file_atomically(const AtomicReplace& how, std::string_view bytes,
                                                      const AtomicReplaceCalls& calls = system_replace_calls());

// Writes the new content into the open file `fd`, from its start: 0, or the
// system's error number of the failure. replace_user_file may call it a second
// time, on another file, when the first cannot be renamed into place.
using ContentWriter = std::function<int(int fd)>;

// replace_file_atomically with the content that `write_content` writes, for
// content that is not held in memory (a copy of a file).
std::optional<ReplaceFailure> replace_file_atomically(const AtomicReplace& how, const ContentWriter& write_content,
                                                      const AtomicReplaceCalls& calls = system_replace_calls());

// The name of the temporary file that the program's whole-file writes put
// beside `target` before renaming it into place: "." + target +
// ".ostrel-writing.{pid}.{token}.{random}.tmp", with as much of the target's
// name as lets the whole fit in one file name (cut between characters). The
// token (8 hexadecimal digits) is drawn once per process and tells its names
// from those of an earlier process of the same id; the random part (16
// hexadecimal digits, from getrandom(2)) is new for each name, so that no other
// user can take the name before the write does. The mark tells the program's
// own temporary files from the user's files of any name, which nothing may
// remove or hide.
std::string temporary_name_beside(std::string_view target);

// Replaces the whole file at `path` with `bytes` through replace_file_atomically,
// the temporary file beside it named by temporary_name_beside (new, never
// reached through a link). Answers the system's error number of a failure.
std::optional<int> replace_file_contents(const std::filesystem::path& path, std::string_view bytes,
                                         bool flush = true,
                                         const AtomicReplaceCalls& calls = system_replace_calls());
// The same with the content that `write_content` writes, and the new file's
// permission bits set to `mode` exactly (nothing: 0666 before the umask).
std::optional<int> replace_file_contents(const std::filesystem::path& path, const ContentWriter& write_content,
                                         std::optional<mode_t> mode, bool flush = true,
                                         const AtomicReplaceCalls& calls = system_replace_calls());

// The name of the file that an open of `path` reaches when the system
// follows the symbolic links at its end: the path itself, or where they lead,
// as many as the system follows (ELOOP beyond them). A link that leads nowhere
// gives the path it names, where an open for writing creates the file. It
// reads the links without asking whether the system would follow them.
Result<std::filesystem::path> link_target(const std::filesystem::path& path, int* error_number = nullptr);

// How replace_user_file writes a file.
struct UserFileWrite {
  // The permission bits of a file that is not there yet, set exactly; nothing:
  // 0666 before the umask. A file that is there keeps its own.
  std::optional<mode_t> new_file_mode;
  bool owner_only = false;  // 0600 whatever the file had: a file that holds secrets
  bool flush = true;        // as AtomicReplace::flush
  // The temporary file's name beside the file, from the file's name, new at
  // each call (a name taken is passed over for the next); nullptr:
  // temporary_name_beside.
  std::string (*temporary_name)(std::string_view file_name) = nullptr;
  // A failure to write the temporary file names it instead of the file.
  bool name_the_temporary = false;
  // Called with the file's folder and name before the temporary file is made
  // there (to clear what ended processes left, say); nullptr: nothing.
  void (*before_write)(int folder_fd, std::string_view file_name) = nullptr;
};

// Replaces the content of a user's file with what `write_content` writes,
// keeping what the user made of the file:
// - the file written is the one that the system's own open of the path
//   reaches: links are followed where the system follows them, and a link it
//   refuses to follow (another user's link in a shared sticky folder, under
//   fs.protected_symlinks) is refused, whether it leads to a file or nowhere;
// - a symbolic link stays a link: the file it leads to (link_target) is the
//   one replaced; a link that leads nowhere gets its file made, as the
//   shell's `>` makes it;
// - nothing waits for another program: a FIFO or a socket at the path is
//   refused at once ("not a regular file"); a device (/dev/null, a terminal)
//   is opened without waiting and written as the shell writes it;
// - the file keeps its permission bits, and its owner and group: where the
//   process may not give them to a new file, it is written in place;
// - a file that the process may not write is refused, and so is a file
//   without any write permission bit when the process is root, which the
//   system would let through;
// - a file with other names (hard links) is written in place, so that every
//   name shows the new content;
// - where no temporary file can be made beside the file (a folder the user
//   may not write, a read-only file system) or it cannot be renamed over the
//   file (a file mounted on its own), the file is written in place.
// Anything else goes through replace_file_atomically, the temporary file
// beside the file the link leads to, made new and never through a link. A
// file written in place and cut short holds part of the new content. Every
// failure's text names the path (and the file its link leads to): "cannot
// write {path}: {why}", or "cannot replace {path}: {why}" when the rename
// failed; the error's cause holds the why alone. Where every temporary name
// tried was taken, the why names what is in the way: "{temporary} is in the
// way: File exists (os error 17)".
Status replace_user_file(const std::filesystem::path& path, const ContentWriter& write_content,
                         const UserFileWrite& how = {}, const AtomicReplaceCalls& calls = system_replace_calls());
Status replace_user_file(const std::filesystem::path& path, std::string_view bytes, const UserFileWrite& how = {},
                         const AtomicReplaceCalls& calls = system_replace_calls());

// Removes the temporary files of this process's whole-file writes that are
// under way, for the process's quick end (which leaves those writes unfinished):
// callable from any thread while they run, taking no lock and allocating
// nothing. A write whose temporary file went this way fails, if it goes on.
void remove_live_temporaries();

// The process id in a name that temporary_name_beside gives, or gave before
// names had a token (".{target}.ostrel-writing.{pid}.{n}.tmp"); nothing for
// any other name.
std::optional<pid_t> temporary_file_owner(std::string_view name);

// A new name for the temporary file of a JSON save of `target` (a file name):
// the target with its last extension replaced by "json.{pid}.{token}.{random}.tmp",
// the three parts as temporary_name_beside has them, so "settings.json" gives
// "settings.json.4711.0a1b2c3d.00112233445566ff.tmp" and "state" gives
// "state.json.4711.….tmp".
std::string json_save_temporary_name(std::string_view target);

// Removes from `folder` the temporary files that ended writes left there (a
// process's end between writing and renaming): every name
// temporary_file_owner knows, and the JSON saves' temporary files of each of
// `json_files`, the names of the files in `folder` that the program saves
// there itself (also in their older form, "json.{pid}.tmp"). A write has
// ended when its name's process no longer runs, or when the name carries this
// process's id but not its token (an earlier process of the same id left it);
// even then a file that a write holds stays (replace_file_atomically). Those
// of running processes, this one's own included, stay, and so does every
// other name: a JSON save's name proves nothing in a folder that holds the
// user's files.
void remove_stale_save_files(const std::filesystem::path& folder,
                             std::span<const std::string_view> json_files = {});
// The same in the open folder `folder_fd`.
void remove_stale_save_files(int folder_fd, std::span<const std::string_view> json_files = {});

}  // namespace ostrel
