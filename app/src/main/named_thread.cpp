/*
 * Starts named detached threads, and ends the process with a message when one it needs cannot run.
 */
#include "main/named_thread.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace ostrel {

Status spawn_detached(const std::string& name, std::function<void()> body) {
  try {
    std::thread thread(std::move(body));
    // The body may already be running before this names the thread.
    if (!name.empty()) ::pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
    thread.detach();
  } catch (const std::system_error& e) {
    // std::thread's constructor throws std::system_error when the system cannot start the thread.
    return Error{e.what()};
  }
  return {};
}

void stop_program(const std::string& what, const std::string& reason) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), reason.c_str());
  std::exit(1);
}

}  // namespace ostrel
