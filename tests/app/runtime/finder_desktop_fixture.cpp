#include "app/runtime/finder_desktop_fixture.h"

#include "capture/capture_files.h"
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
  auto written = write_png_with_dpi(stored_file_path(name, "test").value(), image.pixels, image.width, image.height,
                                    PixelLayout::Rgb, 96);
  ASSERT_TRUE(written) << written.error().text();
}

}  // namespace ostrel::test
