// The engine's worker threads and their Tesseract instances.
#include "ocr/ocr_engine.h"

#include <gtest/gtest.h>

#include <chrono>

#include "ocr/ocr_models.h"
#include "support/ocr_models.h"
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

}  // namespace
}  // namespace ostrel
