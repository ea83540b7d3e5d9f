#include "util/parallel.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace ostrel {
namespace {

// One call's share-out: indices are claimed one at a time.
struct Job {
  size_t count = 0;
  const std::function<void(size_t)>* work = nullptr;
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  size_t helpers_in = 0;  // pool threads inside the job; under the pool's mutex
  std::mutex failure_mutex;
  std::exception_ptr failure;  // the first exception a call of work threw
};

// Threads kept for the life of the process, so a call pays no thread start;
// the caller waits for the work, never for a helper that has not woken yet.
class Pool {
 public:
  explicit Pool(unsigned helpers) {
    for (unsigned i = 0; i < helpers; ++i) {
      try {
        threads_.emplace_back([this] {
          // Named, so that top and a debugger tell the pool's threads apart.
          ::pthread_setname_np(::pthread_self(), "parallel-work");
          serve();
        });
      } catch (const std::system_error&) {
        break;
      }
    }
  }

  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // False when the pool has no threads or serves another call; the caller
  // then does all the work itself.
  bool run(size_t count, const std::function<void(size_t)>& work, size_t helpers) {
    Job job;
    job.count = count;
    job.work = &work;
    {
      std::lock_guard lock(mutex_);
      if (threads_.empty() || job_ != nullptr || stopping_) return false;
      job_ = &job;
      wanted_ = std::min(helpers, threads_.size());
    }
    wake_.notify_all();
    drain(job);
    std::unique_lock lock(mutex_);
    // Every index is claimed: helpers not yet inside may no longer enter.
    job_ = nullptr;
    finished_.wait(lock, [&] { return job.done.load() == count && job.helpers_in == 0; });
    lock.unlock();
    if (job.failure) std::rethrow_exception(job.failure);
    return true;
  }

 private:
  static void drain(Job& job) {
    for (size_t i = job.next.fetch_add(1); i < job.count; i = job.next.fetch_add(1)) {
      try {
        (*job.work)(i);
      } catch (...) {
        std::lock_guard lock(job.failure_mutex);
        if (!job.failure) job.failure = std::current_exception();
      }
      job.done.fetch_add(1);
    }
  }

  void serve() {
    // Named for what they do: unnamed, they would show the name of whichever
    // thread first needed them.
    ::pthread_setname_np(::pthread_self(), "image-pool");
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || (job_ != nullptr && wanted_ > 0); });
      if (stopping_) return;
      Job& job = *job_;
      --wanted_;
      ++job.helpers_in;
      lock.unlock();
      drain(job);
      lock.lock();
      --job.helpers_in;
      finished_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  Job* job_ = nullptr;
  size_t wanted_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

Pool& pool() {
  static Pool shared(parallel_width() - 1);
  return shared;
}

}  // namespace

unsigned parallel_width() {
  static const unsigned width = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  return width;
}

void parallel_for(size_t count, const std::function<void(size_t)>& work, unsigned width) {
  if (count == 0) return;
  const size_t threads = std::min<size_t>(count, std::max(width, 1u));
  if (threads > 1 && pool().run(count, work, threads - 1)) return;
  for (size_t i = 0; i < count; ++i) work(i);
}

}  // namespace ostrel
