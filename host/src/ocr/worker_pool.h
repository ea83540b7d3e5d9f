#pragma once
// The OCR engine's threads. Each keeps its own Tesseract instances, so that
// jobs on several threads run at the same time without a lock around
// Tesseract, and takes jobs from three queues, the earlier queues first.
// Building a recognition instance takes a good part of a second of processor
// time, mostly page faults and allocation, which slow each other down when
// several threads build at once: the threads build theirs one after the
// other, from the start, and a thread takes recognition jobs only once it
// holds an instance.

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

// A worker thread's own Tesseract instances. The detection instance is built
// by the first layout job that needs it.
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
  // Builds a recognition instance; nullptr when Tesseract refuses.
  using MakeRecognizer = std::function<std::shared_ptr<tesseract::TessBaseAPI>()>;

  // `first` goes to the first worker (the instances built when the models
  // were loaded). Only the first `layout_workers` workers take layout jobs:
  // each of them comes to hold a detection instance of some 50 MB.
  OcrWorkerPool(OcrWorker first, size_t layout_workers, MakeRecognizer make_recognizer);
  // Stops the threads after the jobs they are running; queued jobs are dropped.
  ~OcrWorkerPool();
  OcrWorkerPool(const OcrWorkerPool&) = delete;
  OcrWorkerPool& operator=(const OcrWorkerPool&) = delete;

  // Starts `count` threads, or answers why one could not be started.
  Status start(size_t count);
  void push(Queue queue, Job job);
  size_t thread_count() const { return threads_.size(); }
  // The workers that hold a recognition instance so far.
  size_t recognizer_count();
  // Starts no more builds and waits for the one in progress, so that the
  // process can end without a thread inside Tesseract's set-up.
  void stop_building();

 private:
  void run(size_t index);
  // Builds the worker's recognition instance when no other thread is
  // building one. Called with the lock held, which it drops meanwhile.
  void build_recognizer(OcrWorker& worker, std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_[3];
  bool stopping_ = false;
  OcrWorker first_;
  size_t layout_workers_ = 1;
  MakeRecognizer make_recognizer_;
  size_t recognizers_ = 0;
  bool building_ = false;
  // Tesseract refused to build one: the others stay without.
  bool build_failed_ = false;
  bool builds_stopped_ = false;
  std::vector<std::thread> threads_;
};

// The processors this process may run on (its affinity mask), at least one.
size_t usable_processors();

}  // namespace ostrel
