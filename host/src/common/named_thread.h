#pragma once
// The program's one way to start a thread: detached, with a chosen stack size
// and a name the system shows (top, /proc/*/task/*/comm). The program's exit
// waits for the threads it must outlive, so none of them touches what exit
// destroys.

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "common/result.h"

namespace ostrel {

// What the program's exit does about a thread.
enum class ThreadExit {
  // Exit waits for its body to return: it must end once the program ends.
  awaited,
  // Exit does not wait: it waits on something outside the program (a child
  // process, a peer's answer) and touches only what it owns.
  left_running,
};

struct ThreadOptions {
  // The system's default size for 0.
  size_t stack_bytes = 0;
  ThreadExit exit = ThreadExit::awaited;
};

// Starts `body` on a new detached thread named `name` (cut to the system's 15
// bytes). The error is the operating system's reason when the thread cannot
// be created, and "a thread needs a name" for an empty name; `body` is then
// dropped without running.
Status start_named_thread(const std::string& name, std::function<void()> body, ThreadOptions options = {});

// Starts `body` on a joinable thread named `name` (cut to 15 bytes), for an
// owner that joins it: a pool's workers, a run's watchdog. Such a thread is
// no concern of the program's exit. Throws std::system_error, as std::thread
// does, when the thread cannot be created, and std::invalid_argument for an
// empty name.
std::thread start_joinable_thread(std::string name, std::function<void()> body);

// How many awaited threads have not yet returned from their body (their
// captures are gone once they have).
size_t running_awaited_threads();

// Waits until no awaited thread runs, at most `limit`; answers how many still do.
size_t wait_for_awaited_threads(std::chrono::milliseconds limit);

// Returns after `duration`, or earlier once `stop` is requested; false then.
bool sleep_unless_stopped(std::stop_token stop, std::chrono::milliseconds duration);

}  // namespace ostrel
