#pragma once
// The OCR engine's threads. Each keeps its own Tesseract instances, so that
// jobs on several threads run at the same time without a lock around
// Tesseract, and takes jobs from three queues, the earlier queues first.
// Each thread builds its recognition instance from the start, all of them at
// once: a build is mostly Tesseract parsing its fixed tables on one
// processor, so the builds together take little longer than one, where one
// after the other they left most threads without an instance through a fresh
// host's first request. A thread takes recognition jobs only once it holds
// an instance; jobs that need none it takes before its build.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/result.h"

namespace tesseract {
class TessBaseAPI;
}

namespace ostrel {

// A worker thread's own Tesseract instances. The detection instance is built
// by the first layout job that needs it.
struct OcrWorker {
  std::shared_ptr<tesseract::TessBaseAPI> detector;
  std::shared_ptr<tesseract::TessBaseAPI> recognizer;
  // Set for the jobs handed out once the pool was cut short: such a job
  // answers at once, without its work.
  bool cut_short = false;
};

class OcrWorkerPool {
 public:
  // Preparing a tile and finding its lines, the layout pass over its turned
  // text, and recognising one line. Tiles come first: each one releases many
  // line jobs.
  enum Queue { kPrepare, kLayout, kRecognize };
  using Job = std::function<void(OcrWorker&)>;
  // Builds a recognition instance; nullptr when Tesseract refuses.
  using MakeRecognizer = std::function<std::shared_ptr<tesseract::TessBaseAPI>()>;

  // Only the first `layout_workers` workers take layout jobs: each of them
  // comes to hold a detection instance of some 50 MB. The first worker runs
  // `first_job`, when given, before anything else; it counts as a build.
  OcrWorkerPool(size_t layout_workers, MakeRecognizer make_recognizer, Job first_job = nullptr);
  // Stops the threads after the jobs they are running; queued jobs are dropped.
  ~OcrWorkerPool();
  OcrWorkerPool(const OcrWorkerPool&) = delete;
  OcrWorkerPool& operator=(const OcrWorkerPool&) = delete;

  // Starts `count` threads, or answers why one could not be started.
  Status start(size_t count);
  void push(Queue queue, Job job);
  size_t thread_count() const { return threads_.size(); }
  // The recognition instances built so far.
  size_t recognizer_count();
  // Waits until a recognition instance is built (true) or every build has
  // failed (false); nothing when `deadline` passes first.
  std::optional<bool> wait_for_recognizer(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Starts no more builds and waits for those in progress, so that the
  // process can end without a thread inside Tesseract's set-up.
  void stop_building();
  // For the program's end: starts no more builds, and hands every job from
  // now on, queued ones included, a worker marked cut short. Waits for nothing.
  void cut_short();
  // Whether a thread runs a job or builds an instance, or a job waits.
  bool busy();

 private:
  void run(size_t index);
  // Builds the worker's recognition instance. Called with the lock held,
  // which it drops meanwhile.
  void build_recognizer(OcrWorker& worker, std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_[3];
  bool stopping_ = false;
  size_t layout_workers_ = 1;
  MakeRecognizer make_recognizer_;
  Job first_job_;
  size_t recognizers_ = 0;
  // Threads that have not yet ended or given up their build, counted before
  // they start, so that no waiter sees every build failed too early.
  size_t unbuilt_ = 0;
  size_t building_ = 0;
  size_t running_jobs_ = 0;
  bool builds_stopped_ = false;
  bool cut_short_ = false;
  std::vector<std::thread> threads_;
};

// The processors this process may run on (its affinity mask), at least one.
size_t usable_processors();

// Waits on `wake` until `done` holds, or until `deadline` when there is one;
// false when the deadline came first.
template <class Done>
bool wait_until_done(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                     std::optional<std::chrono::steady_clock::time_point> deadline, Done done) {
  if (deadline) return wake.wait_until(lock, *deadline, done);
  wake.wait(lock, done);
  return true;
}

}  // namespace ostrel
