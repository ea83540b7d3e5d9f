#include "ocr/worker_pool.h"

#include <dlfcn.h>
#include <sched.h>

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "common/named_thread.h"

namespace ostrel {
namespace {

// Tesseract's LSTM opens an OpenMP team for every time step. Next to this
// pool's own threads that oversubscribes the processors and makes recognition
// several times slower, so OpenMP regions on the pool's threads run on one
// thread. The setting is per thread; libgomp comes with Tesseract, which a
// native host loads on its first OCR call: looked up by name until found.
bool single_threaded_openmp() {
  using SetLevels = void (*)(int);
  auto set = reinterpret_cast<SetLevels>(::dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"));
  if (set) set(0);
  return set != nullptr;
}

}  // namespace

OcrWorkerPool::OcrWorkerPool(size_t layout_workers, MakeRecognizer make_recognizer, Job first_job)
    : layout_workers_(layout_workers), make_recognizer_(std::move(make_recognizer)), first_job_(std::move(first_job)) {}

OcrWorkerPool::~OcrWorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

Status OcrWorkerPool::start(size_t count) {
  try {
    for (size_t i = 0; i < count; ++i) {
      {
        std::lock_guard lock(mutex_);
        ++unbuilt_;
      }
      try {
        threads_.push_back(start_joinable_thread("ocr-worker", [this, i] { run(i); }));
      } catch (...) {
        {
          std::lock_guard lock(mutex_);
          --unbuilt_;
        }
        wake_.notify_all();
        throw;
      }
    }
  } catch (const std::system_error& e) {
    return Error::system_call(std::string("cannot start the OCR threads: ") + e.what());
  }
  return {};
}

void OcrWorkerPool::push(Queue queue, Job job) {
  {
    std::lock_guard lock(mutex_);
    jobs_[queue].push_back(std::move(job));
  }
  wake_.notify_all();
}

size_t OcrWorkerPool::recognizer_count() {
  std::lock_guard lock(mutex_);
  return recognizers_;
}

std::optional<bool> OcrWorkerPool::wait_for_recognizer(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  if (!wait_until_done(wake_, lock, deadline, [this] { return recognizers_ > 0 || unbuilt_ == 0; })) {
    return std::nullopt;
  }
  return recognizers_ > 0;
}

void OcrWorkerPool::stop_building() {
  std::unique_lock lock(mutex_);
  builds_stopped_ = true;
  wake_.wait(lock, [this] { return building_ == 0; });
}

void OcrWorkerPool::cut_short() {
  {
    std::lock_guard lock(mutex_);
    builds_stopped_ = true;
    cut_short_ = true;
  }
  wake_.notify_all();
}

bool OcrWorkerPool::busy() {
  std::lock_guard lock(mutex_);
  return building_ > 0 || running_jobs_ > 0 || !jobs_[kPrepare].empty() || !jobs_[kLayout].empty() ||
         !jobs_[kRecognize].empty();
}

void OcrWorkerPool::build_recognizer(OcrWorker& worker, std::unique_lock<std::mutex>& lock) {
  ++building_;
  lock.unlock();
  std::shared_ptr<tesseract::TessBaseAPI> made;
  try {
    if (make_recognizer_) made = make_recognizer_();
  } catch (const std::exception&) {
  }
  lock.lock();
  --building_;
  --unbuilt_;
  if (made) {
    worker.recognizer = std::move(made);
    ++recognizers_;
  }
  wake_.notify_all();
}

void OcrWorkerPool::run(size_t index) {
  bool openmp_set = single_threaded_openmp();
  OcrWorker worker;
  std::unique_lock lock(mutex_);
  bool built = false;
  const bool lays_out = index < layout_workers_;
  // Run even when builds were stopped before: whoever waits for the engine
  // to say whether it took its models waits for this one.
  if (index == 0 && first_job_ && !stopping_) {
    ++building_;
    lock.unlock();
    first_job_(worker);
    lock.lock();
    --building_;
    wake_.notify_all();
  }
  // Without an instance of its own a thread reads no line, unless no thread
  // has one or will: the line job then answers the failure.
  auto ready = [&](Queue q) {
    if (jobs_[q].empty()) return false;
    if (q == kLayout) return lays_out;
    if (q == kRecognize) return worker.recognizer != nullptr || (recognizers_ == 0 && unbuilt_ == 0);
    return true;
  };
  auto any_ready = [&] { return ready(kPrepare) || ready(kLayout) || ready(kRecognize); };
  while (true) {
    Job job;
    wake_.wait(lock, [&] { return stopping_ || !built || any_ready(); });
    if (stopping_) break;
    if (!any_ready()) {
      built = true;
      if (builds_stopped_) {
        --unbuilt_;
        wake_.notify_all();
      } else {
        build_recognizer(worker, lock);
        // Tesseract, and libgomp with it, has loaded by now.
        if (!openmp_set) openmp_set = single_threaded_openmp();
      }
      continue;
    }
    for (Queue q : {kPrepare, kLayout, kRecognize}) {
      if (!ready(q)) continue;
      job = std::move(jobs_[q].front());
      jobs_[q].pop_front();
      break;
    }
    worker.cut_short = cut_short_;
    ++running_jobs_;
    lock.unlock();
    if (!openmp_set) openmp_set = single_threaded_openmp();
    job(worker);
    job = nullptr;
    lock.lock();
    --running_jobs_;
  }
  if (!built) {
    --unbuilt_;
    wake_.notify_all();
  }
}

size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return size_t(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace ostrel
