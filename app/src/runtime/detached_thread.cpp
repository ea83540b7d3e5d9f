/*
 * Starts detached POSIX threads with an optional stack size. The name and body travel to the new
 * thread in a heap ThreadStart. Ownership passes to thread_entry, which frees it when the body
 * returns.
 */
#include "runtime/detached_thread.h"

#include <pthread.h>

#include <memory>

#include "common/text.h"

namespace ostrel {
namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* thread_entry(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  // Named from inside: a detached thread's handle may be gone once it has ended.
  if (!start->name.empty()) ::pthread_setname_np(::pthread_self(), start->name.substr(0, 15).c_str());
  start->body();
  return nullptr;
}

}  // namespace

Status start_detached_thread(const std::string& name, size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return Error{os_error_text(rc)};
  int rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // A stack size of 0 skips the call and keeps the system default.
  if (rc == 0 && stack_bytes > 0) rc = ::pthread_attr_setstacksize(&attr, stack_bytes);
  if (rc != 0) {
    ::pthread_attr_destroy(&attr);
    return Error{os_error_text(rc)};
  }
  auto start = std::make_unique<ThreadStart>(ThreadStart{name, std::move(body)});
  pthread_t thread;
  rc = ::pthread_create(&thread, &attr, thread_entry, start.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return Error{os_error_text(rc)};
  // Ownership is released only after success. On failure the unique_ptr frees the start, and the
  // body is destroyed without running.
  start.release();  // the thread owns it now
  return {};
}

}  // namespace ostrel
