// The engine's worker threads and their Tesseract instances.
#include "ocr/ocr_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "ocr/ocr_models.h"
#include "ocr/worker_pool.h"
#include "support/ocr_models.h"
#include "support/ocr_text_painter.h"
#include "support/thread_names.h"
#include "support/wait.h"

namespace ostrel {
namespace {

// Building the recognition instances is most of what a first request used to
// wait for: the threads build them all at once from the start, so an engine
// that was loaded ahead (as the application does) finds them ready, with no
// request made.
TEST(OcrEngine, ThreadsBuildTheirRecognizersWithoutARequest) {
  test::TestOcrModels models;
  auto engine = default_ocr_engine_build()(models.detection(), models.recognition());
  ASSERT_TRUE(engine) << engine.error().text();
  const size_t threads = (*engine)->thread_count();
  ASSERT_GE(threads, 1u);
  EXPECT_TRUE(test::wait_until([&] { return (*engine)->recognizer_count() == threads; }, std::chrono::minutes(2)))
      << (*engine)->recognizer_count() << " of " << threads;
  // Each has run, and so named itself, by the time it built its instance.
  EXPECT_GE(test::threads_named("ocr-worker"), threads);
}

// The program's end cuts the pool short: the job running goes on as it was
// handed out, every job handed out after (those queued included) is marked
// cut short and answers at once, and no instance is built any more.
TEST(OcrWorkerPool, CutShortMarksEveryJobHandedOutAfter) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false;
    bool open = false;
    std::vector<bool> cut;  // what each job saw, in the order they ran
  };
  auto gate = std::make_shared<Gate>();
  std::atomic<int> builds{0};
  OcrWorkerPool pool(1, [&builds] {
    ++builds;
    return std::shared_ptr<tesseract::TessBaseAPI>();
  });
  pool.push(OcrWorkerPool::kPrepare, [gate](OcrWorker& worker) {
    std::unique_lock lock(gate->mutex);
    gate->cut.push_back(worker.cut_short);
    gate->running = true;
    gate->changed.notify_all();
    gate->changed.wait(lock, [&] { return gate->open; });
  });
  ASSERT_TRUE(pool.start(1));
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate->running; }));
  }
  for (auto queue : {OcrWorkerPool::kPrepare, OcrWorkerPool::kLayout, OcrWorkerPool::kRecognize}) {
    pool.push(queue, [gate](OcrWorker& worker) {
      std::lock_guard lock(gate->mutex);
      gate->cut.push_back(worker.cut_short);
      gate->changed.notify_all();
    });
  }
  pool.cut_short();
  EXPECT_TRUE(pool.busy());
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->changed.notify_all();
  EXPECT_TRUE(test::wait_until([&] { return !pool.busy(); }, std::chrono::seconds(30)));
  std::lock_guard lock(gate->mutex);
  EXPECT_EQ(gate->cut, (std::vector<bool>{false, true, true, true}));
  EXPECT_EQ(builds.load(), 0) << "no instance built once cut short";
}

// A read that the program's end cut short fails at once, saying why; a read
// before it reads as usual.
TEST(OcrEngine, AReadCutShortFailsSayingTheProgramIsEnding) {
  test::TestOcrModels models;
  auto engine = default_ocr_engine_build()(models.detection(), models.recognition());
  ASSERT_TRUE(engine) << engine.error().text();
  ASSERT_TRUE((*engine)->loaded(std::nullopt).value_or(Status{}).ok());
  auto painter = test::TextPainter::open();
  ASSERT_TRUE(painter);
  RgbImage image(200, 40);
  test::fill_image_rect(image, 0, 0, 200, 40, {255, 255, 255});
  painter->draw(image, 20, 10, "Copy", 16, {0, 0, 0});
  const OcrPiece piece[] = {{&image, {}}};

  std::vector<OcrReading> read = (*engine)->read_images(piece);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_FALSE(read[0].failure);

  (*engine)->cut_short();
  read = (*engine)->read_images(piece);
  ASSERT_EQ(read.size(), 1u);
  ASSERT_TRUE(read[0].failure);
  EXPECT_EQ(read[0].failure->reason, "the program is ending");
  EXPECT_TRUE(test::wait_until([&] { return !(*engine)->busy(); }, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace ostrel
