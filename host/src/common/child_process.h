#pragma once
// Starting child programs, for the host and the application alike. Every
// child starts with SIGPIPE at its default action and an empty signal mask:
// this program ignores SIGPIPE and its threads may block signals, and neither
// must reach a program it starts (a browser, "xdg-open", a shell command).

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace ostrel {

// Where one standard stream of a child goes.
inline constexpr int kChildNullDevice = -1;  // the null device
inline constexpr int kChildInherit = -2;     // this program's own stream
// Any other value is a descriptor of ours, placed on the stream.

struct ChildStreams {
  int in = kChildNullDevice;
  int out = kChildNullDevice;
  int err = kChildNullDevice;
};

struct ChildSpec {
  // A path; a name without "/" is looked up on PATH.
  std::string program;
  // The argument list, argv[0] included.
  std::vector<std::string> args;
  // "NAME=value" entries; nullptr: this program's own environment.
  char* const* environment = nullptr;
  ChildStreams streams;
  // A process group of its own, led by the child, so that end_child_group
  // reaches everything it starts; until the child is collected,
  // kill_uncollected_child_groups reaches it too.
  bool own_process_group = false;
  // A session of its own: neither a terminal's signals nor the end of this
  // program's process group reach it, for a child meant to outlive the program.
  bool own_session = false;
  // A descriptor of ours placed on 3 in the child; -1: none.
  int passed_fd = -1;
};

// Starts the child and answers its pid, with the limit of open files that
// set_child_open_file_limit gave, if any. The error is the operating system's
// text for the failed start ("No such file or directory (os error 2)").
Result<pid_t> start_child(const ChildSpec& spec);

// From now on every child starts with `soft` as its soft limit of open files
// (within its hard limit): for a program that raised its own, the limit it
// was started with, since the raise is for its own connections only.
void set_child_open_file_limit(rlim_t soft);

// Collects the exit status of a child nobody waits for, on a small detached
// thread, so that it does not stay behind as a zombie.
void reap_in_background(pid_t pid);

// start_child, then reap_in_background.
Result<pid_t> start_detached_child(const ChildSpec& spec);

// Waits for the child to end; its wait status, or the errno of a failed wait.
Result<int> wait_for_child(pid_t pid);

// Waits for the child to end or `stop_fd` to become readable, whichever
// comes first: its wait status, nothing when the stop came first, or the
// errno of a failed wait.
Result<std::optional<int>> wait_for_child_unless(pid_t pid, int stop_fd);

// How long a child ended by end_child_group has to end after SIGTERM.
inline constexpr std::chrono::milliseconds kChildEndGrace{500};

// Ends a child started in its own process group: SIGTERM to the group, then
// SIGKILL to it when the child or any other process of the group has not
// ended within `grace`; collects the child's exit status.
void end_child_group(pid_t pid, std::chrono::milliseconds grace = kChildEndGrace);

// SIGKILL to the group of every child started in its own process group that
// has not been collected yet: for a process that must end at once, before
// such a child's end (end_child_group) could run its course.
void kill_uncollected_child_groups();

// A close-on-exec pipe whose ends lie above the standard descriptors, so that
// placing them on 1 and 2 in a child cannot overwrite one another. False on
// failure, with errno telling why.
bool make_child_pipe(int fds[2]);

// Runs `program` (argv[0] is the program itself, then `args`) to its end and
// answers everything it wrote to standard output; its exit status is not
// looked at. Standard input is the null device; standard error is ours.
Result<std::string> capture_child_output(const std::string& program, const std::vector<std::string>& args);

}  // namespace ostrel
