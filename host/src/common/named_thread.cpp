#include "common/named_thread.h"

#include <pthread.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace ostrel {
namespace {

// The count of awaited threads; never destroyed, since a thread left running
// may end after the program's static objects are gone.
struct AwaitedThreads {
  std::mutex mutex;
  std::condition_variable ended;
  size_t running = 0;
};

AwaitedThreads& awaited_threads() {
  static auto* const threads = new AwaitedThreads();
  return *threads;
}

struct ThreadStart {
  std::string name;
  std::function<void()> body;
  ThreadExit exit = ThreadExit::awaited;
};

void count_end(ThreadExit exit) {
  if (exit != ThreadExit::awaited) return;
  AwaitedThreads& threads = awaited_threads();
  std::lock_guard lock(threads.mutex);
  --threads.running;
  threads.ended.notify_all();
}

// Named from inside: a detached thread's handle may be gone once it has ended.
void name_this_thread(const std::string& name) {
  if (!name.empty()) ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

void* thread_entry(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  name_this_thread(start->name);
  const ThreadExit exit = start->exit;
  start->body();
  // The body's captures (shared state, sockets) go before the thread counts
  // as ended.
  start.reset();
  count_end(exit);
  return nullptr;
}

}  // namespace

Status start_named_thread(const std::string& name, std::function<void()> body, ThreadOptions options) {
  // A thread without a name shows its starter's in ps, top and gdb.
  if (name.empty()) return Error::invalid("a thread needs a name");
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return Error::system_call(std::system_category().message(rc));
  int rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc == 0 && options.stack_bytes > 0) rc = ::pthread_attr_setstacksize(&attr, options.stack_bytes);
  if (rc != 0) {
    ::pthread_attr_destroy(&attr);
    return Error::system_call(std::system_category().message(rc));
  }
  auto start = std::make_unique<ThreadStart>(ThreadStart{name, std::move(body), options.exit});
  AwaitedThreads& threads = awaited_threads();
  if (options.exit == ThreadExit::awaited) {
    std::lock_guard lock(threads.mutex);
    ++threads.running;
  }
  pthread_t thread;
  rc = ::pthread_create(&thread, &attr, thread_entry, start.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    count_end(options.exit);
    return Error::system_call(std::system_category().message(rc));
  }
  start.release();  // the thread owns it now
  return {};
}

std::thread start_joinable_thread(std::string name, std::function<void()> body) {
  if (name.empty()) throw std::invalid_argument("a thread needs a name");
  return std::thread([name = std::move(name), body = std::move(body)] {
    name_this_thread(name);
    body();
  });
}

size_t running_awaited_threads() {
  AwaitedThreads& threads = awaited_threads();
  std::lock_guard lock(threads.mutex);
  return threads.running;
}

size_t wait_for_awaited_threads(std::chrono::milliseconds limit) {
  AwaitedThreads& threads = awaited_threads();
  std::unique_lock lock(threads.mutex);
  threads.ended.wait_for(lock, limit, [&] { return threads.running == 0; });
  return threads.running;
}

bool sleep_unless_stopped(std::stop_token stop, std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  return !wake.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

}  // namespace ostrel
