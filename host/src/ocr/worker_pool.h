#pragma once
// The OCR engine's threads. Each keeps its own Tesseract instances, so that
// jobs on several threads run at the same time without a lock around
// Tesseract, and takes jobs from three queues, the earlier queues first.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/result.h"

namespace tesseract {
class TessBaseAPI;
}

namespace ostrel {

// A worker thread's own Tesseract instances; a job builds one when it first
// needs it.
struct OcrWorker {
  std::shared_ptr<tesseract::TessBaseAPI> detector;
  std::shared_ptr<tesseract::TessBaseAPI> recognizer;
};

class OcrWorkerPool {
 public:
  // Preparing a tile and finding its lines, the layout pass over its turned
  // text, and recognising one line. Tiles come first: each one releases many
  // line jobs.
  enum Queue { kPrepare, kLayout, kRecognize };
  using Job = std::function<void(OcrWorker&)>;

  // `first` goes to the first worker (the instances built when the models
  // were loaded). Only the first `layout_workers` workers take layout jobs:
  // each of them comes to hold a detection instance of some 50 MB.
  OcrWorkerPool(OcrWorker first, size_t layout_workers);
  // Stops the threads after the jobs they are running; queued jobs are dropped.
  ~OcrWorkerPool();
  OcrWorkerPool(const OcrWorkerPool&) = delete;
  OcrWorkerPool& operator=(const OcrWorkerPool&) = delete;

  // Starts `count` threads, or answers why one could not be started.
  Status start(size_t count);
  void push(Queue queue, Job job);
  size_t thread_count() const { return threads_.size(); }

 private:
  void run(size_t index);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_[3];
  bool stopping_ = false;
  OcrWorker first_;
  size_t layout_workers_ = 1;
  std::vector<std::thread> threads_;
};

// The processors this process may run on (its affinity mask), at least one.
size_t usable_processors();

}  // namespace ostrel
