// The OCR models of a fresh program may still be loading when a macro first
// reads text: the search keeps its time limit, a stop its usual latency, and
// once the models are there the same search finds the text. The loading is
// held back by a gate the test opens (each test runs in a process of its own,
// so the process's engine is built here for the first time).
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "app/runtime/finder_desktop_fixture.h"
#include "app/runtime/runtime_fixture.h"
#include "ocr/ocr_models.h"

namespace ostrel {
namespace {

using test::FinderDesktop;

struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;  // the loading has begun
  bool open = false;
};

class OcrLoading : public test::RuntimeTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop_.ok());
    set_ocr_engine_build(
        [gate = gate_, build = default_ocr_engine_build()](const auto& detection, const auto& recognition) {
          std::unique_lock lock(gate->mutex);
          gate->entered = true;
          gate->changed.notify_all();
          gate->changed.wait(lock, [&] { return gate->open; });
          lock.unlock();
          return build(detection, recognition);
        });
  }
  void TearDown() override { open_gate(); }

  void open_gate() {
    {
      std::lock_guard guard(gate_->mutex);
      gate_->open = true;
    }
    gate_->changed.notify_all();
  }
  bool wait_for_loading() {
    std::unique_lock lock(gate_->mutex);
    return gate_->changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate_->entered; });
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  FinderDesktop desktop_;  // after the fixture's environment: its display is the session's
};

TEST_F(OcrLoading, AFirstSearchKeepsItsTimeLimitAndFindsTheTextOnceLoaded) {
  // The models never finish loading during this search: it misses when its
  // time is up, like any search that does not see its text.
  EXPECT_EQ(
      run("osr.log(JSON.stringify(osr.ocr.findTexts('Amount', {scope: 'desktop', timeout: 2, required: false})));"),
      RunOutcome::succeeded(""))
      << testing::PrintToString(texts());
  EXPECT_TRUE(line_with("[]")) << testing::PrintToString(texts());

  open_gate();
  EXPECT_EQ(run("osr.log(osr.ocr.findText('Amount', {scope: 'desktop', timeout: 10}).text);"),
            RunOutcome::succeeded(""))
      << testing::PrintToString(texts());
  EXPECT_TRUE(line_with("Amount")) << testing::PrintToString(texts());
}

// Each in a process of its own, so that each meets the models loading.
TEST_F(OcrLoading, AStopEndsASearchWhileTheModelsLoad) {
  ASSERT_TRUE(start("osr.ocr.findText('Amount', {scope: 'desktop', timeout: 60});"));
  ASSERT_TRUE(wait_for_loading());
  request_stop(*state_, "test");
  wait_for_end();  // with the models still loading
  EXPECT_EQ(outcome(), RunOutcome::failed("stopped by the user (test)"));
}

TEST_F(OcrLoading, AStopEndsAReadWhileTheModelsLoad) {
  ASSERT_TRUE(start("osr.ocr.read({area: {x: 40, y: 400, width: 320, height: 40}});"));
  ASSERT_TRUE(wait_for_loading());
  request_stop(*state_, "test");
  wait_for_end();  // with the models still loading
  EXPECT_EQ(outcome(), RunOutcome::failed("stopped by the user (test)"));
}

}  // namespace
}  // namespace ostrel
