#pragma once
// A private 800 x 600 screen for the finder operations: one window covering
// it with solid colour blocks, a textured patch and lines of UI text, a
// private data folder and OCR models, and a recorder of the overlay requests
// that the operations queue.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "image/rgb_image.h"
#include "support/ocr_models.h"
#include "support/ocr_text_painter.h"
#include "support/private_display.h"
#include "support/temp_home.h"
#include "support/test_window.h"

namespace ostrel::test {

struct PaintedRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

class FinderDesktop {
 public:
  FinderDesktop();
  bool ok() const { return window_ != nullptr; }
  TestWindow& window() { return *window_; }
  const std::string& display() const { return display_.name(); }

  static constexpr Rgb kBackground{200, 200, 200};
  static constexpr Rgb kBlockColour{220, 30, 40};  // "#dc1e28"
  // The blocks in reading order: two on one row (the right one a little
  // higher), then the largest below them.
  static constexpr PaintedRect kBlocks[3] = {{40, 44, 30, 30}, {300, 40, 60, 30}, {200, 150, 80, 40}};
  static constexpr PaintedRect kPatch{500, 300, 64, 64};
  static constexpr uint32_t kPatchSeed = 7;
  // Dark text on white, and white text on black.
  static constexpr PaintedRect kTextPanel{40, 400, 320, 40};
  static constexpr PaintedRect kDarkPanel{40, 480, 320, 40};
  static constexpr const char* kText = "Total Amount";
  static constexpr const char* kDarkText = "Dark Mode";

  // The patch's pixels as painted.
  static RgbImage patch_image();
  // A picture that is nowhere on the screen.
  static RgbImage absent_image();
  // The painted words of the light panel, in screen points.
  const std::vector<PaintedWord>& words() const { return words_; }

 private:
  PrivateDisplay display_{800, 600};
  TempHome home_;
  TestOcrModels models_;
  std::unique_ptr<TestWindow> window_;
  std::vector<PaintedWord> words_;
};

// Writes a PNG of the image into the files folder under `name`.
void store_png(const std::string& name, const RgbImage& image);

}  // namespace ostrel::test
