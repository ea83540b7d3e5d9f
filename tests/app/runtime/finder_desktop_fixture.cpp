#include "app/runtime/finder_desktop_fixture.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "capture/capture_files.h"
#include "overlay/overlay.h"
#include "runtime/files_folder.h"

namespace ostrel::test {

FinderDesktop::FinderDesktop() {
  if (!display_.ok()) return;
  auto painter = TextPainter::open();
  if (!painter) {
    ADD_FAILURE() << "cannot open the DejaVu Sans font";
    return;
  }
  std::string why;
  auto window = TestWindow::create_placed(display_.name(), 0, 0, 800, 600, kBackground, &why);
  if (!window) {
    ADD_FAILURE() << why;
    return;
  }
  for (const PaintedRect& b : kBlocks) window->fill_rect(b.x, b.y, b.width, b.height, kBlockColour);
  paint_image(*window, kPatch.x, kPatch.y, patch_image());

  RgbImage light(kTextPanel.width, kTextPanel.height);
  fill_image_rect(light, 0, 0, kTextPanel.width, kTextPanel.height, Rgb{255, 255, 255});
  std::vector<PaintedWord> words;
  painter->draw(light, 10, 8, kText, 20, Rgb{30, 30, 30}, &words);
  paint_image(*window, kTextPanel.x, kTextPanel.y, light);
  for (PaintedWord& w : words) {
    w.x += kTextPanel.x;
    w.y += kTextPanel.y;
  }
  words_ = std::move(words);

  RgbImage dark(kDarkPanel.width, kDarkPanel.height);  // black
  painter->draw(dark, 10, 8, kDarkText, 20, Rgb{255, 255, 255});
  paint_image(*window, kDarkPanel.x, kDarkPanel.y, dark);
  window_ = std::move(window);
}

RgbImage FinderDesktop::patch_image() {
  RgbImage image(kPatch.width, kPatch.height);
  for (int y = 0; y < kPatch.height; ++y) {
    for (int x = 0; x < kPatch.width; ++x) {
      const Rgb c = pattern_pixel(kPatchSeed, x, y);
      uint8_t* p = image.at(x, y);
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
    }
  }
  return image;
}

RgbImage FinderDesktop::absent_image() {
  RgbImage image(24, 24);
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 24; ++x) {
      const Rgb c = pattern_pixel(kPatchSeed + 1000, x, y);
      uint8_t* p = image.at(x, y);
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
    }
  }
  return image;
}

void store_png(const std::string& name, const RgbImage& image) {
  auto written = write_png_with_dpi(stored_file_path(name), image.pixels, image.width, image.height, PixelLayout::Rgb, 96);
  ASSERT_TRUE(written) << written.error();
}

struct OverlayRecorder::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<OverlayCall> calls;
  uint64_t barriers = 0;
};

OverlayRecorder& OverlayRecorder::get() {
  // Lives as long as the process, like the overlay queue it reads.
  static OverlayRecorder* const recorder = [] {
    auto* r = new OverlayRecorder;
    r->shared_ = std::make_shared<Shared>();
    auto [tx, rx] = make_overlay_channel();
    if (!install_overlay_sender(tx)) ADD_FAILURE() << "the overlay sender was installed already";
    std::thread([shared = r->shared_, rx = std::move(rx)]() mutable {
      process_overlay().run_thread(std::move(rx), [shared](const std::string& method, const Json& params) {
        std::lock_guard guard(shared->mutex);
        shared->calls.push_back(OverlayCall{method, params});
        shared->changed.notify_all();
        return HostReply(Json(nullptr));
      });
    }).detach();
    return r;
  }();
  return *recorder;
}

std::vector<OverlayCall> OverlayRecorder::take() {
  const std::string barrier = "test_barrier_" + std::to_string(++shared_->barriers);
  overlay_send(barrier, Json::object());
  std::unique_lock lock(shared_->mutex);
  const bool seen = shared_->changed.wait_for(lock, std::chrono::seconds(10), [&] {
    return std::any_of(shared_->calls.begin(), shared_->calls.end(),
                       [&](const OverlayCall& call) { return call.method == barrier; });
  });
  EXPECT_TRUE(seen) << "the overlay thread did not pass the barrier";
  std::vector<OverlayCall> out;
  for (OverlayCall& call : shared_->calls) {
    if (!call.method.starts_with("test_barrier_")) out.push_back(std::move(call));
  }
  shared_->calls.clear();
  return out;
}

std::vector<OverlayCall> calls_of(const std::vector<OverlayCall>& calls, const std::string& method) {
  std::vector<OverlayCall> out;
  for (const OverlayCall& call : calls) {
    if (call.method == method) out.push_back(call);
  }
  return out;
}

}  // namespace ostrel::test
