// OCR of 1920x1080 screens rendered here: ocr_image against the tesseract
// command-line tool on the same PNG file. "ui_page" is a page of panels full
// of UI words; "app_screen" an application screen (menus, toolbars,
// sidebars, a table, a dialog and more than 40 buttons of many fills, light
// and dark text mixed). Each reports the share of painted words it read
// exactly where they were painted ("word_accuracy") and the same for the
// light words on darker grounds ("light_word_accuracy").

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "common/base64.h"
#include "dispatch/host_dispatch.h"
#include "image/png_codec.h"
#include "ocr/text_pattern.h"
#include "support/ocr_models.h"
#include "support/ocr_text_painter.h"
#include "support/temp_home.h"

extern char** environ;

namespace ostrel {
namespace {

struct ReadWord {
  std::string text;
  double x = 0, y = 0, width = 0, height = 0;
};

enum class Screen { UiPage, AppScreen };

struct Fixture {
  test::TempDir dir;
  std::string png_path;
  std::string png_base64;
  std::vector<test::PaintedWord> painted;
  std::string error;

  explicit Fixture(Screen screen) {
    auto regular = test::TextPainter::open();
    auto bold = test::TextPainter::open(test::kDejaVuSansBold);
    if (!regular || !bold) {
      error = "no font";
      return;
    }
    const test::TextPage page = screen == Screen::UiPage
                                    ? test::render_ui_page(*regular, 1920, 1080, 21)
                                    : test::render_app_screen(*regular, *bold, 1920, 1080, 21);
    auto png = encode_png(page.image.pixels, 1920, 1080, PixelLayout::Rgb, 3780);
    if (!png) {
      error = png.error();
      return;
    }
    png_path = (dir.path() / "screen.png").string();
    std::ofstream(png_path, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), png->size());
    png_base64 = base64_encode(std::span<const uint8_t>(*png));
    painted = page.words;
  }

  // The shares of all painted words and of the light ones that a read word
  // of the same text (punctuation around it trimmed, as ocr_image does)
  // covers with its centre; each read word counts once.
  std::pair<double, double> accuracy(std::vector<ReadWord> read) const {
    for (auto& r : read) {
      const std::u32string chars = utf8_code_points(r.text);
      size_t a = 0, b = chars.size();
      while (a < b && !is_unicode_alphanumeric(chars[a])) ++a;
      while (b > a && !is_unicode_alphanumeric(chars[b - 1])) --b;
      r.text = code_points_utf8(std::u32string_view(chars).substr(a, b - a));
    }
    std::vector<bool> used(read.size());
    size_t hits = 0, light = 0, light_hits = 0;
    for (const auto& p : painted) {
      light += p.light;
      for (size_t i = 0; i < read.size(); ++i) {
        const double cx = read[i].x + read[i].width / 2, cy = read[i].y + read[i].height / 2;
        if (used[i] || read[i].text != p.text || cx < p.x || cx > p.x + p.width || cy < p.y || cy > p.y + p.height) {
          continue;
        }
        used[i] = true;
        ++hits;
        light_hits += p.light;
        break;
      }
    }
    return {painted.empty() ? 0 : double(hits) / double(painted.size()),
            light == 0 ? 0 : double(light_hits) / double(light)};
  }
};

Fixture& fixture(Screen screen) {
  static test::TestOcrModels models;
  static Fixture ui_page(Screen::UiPage), app_screen(Screen::AppScreen);
  return screen == Screen::UiPage ? ui_page : app_screen;
}

void report(benchmark::State& state, const Fixture& f, std::vector<ReadWord> read) {
  const auto [all, light] = f.accuracy(std::move(read));
  state.counters["word_accuracy"] = all;
  state.counters["light_word_accuracy"] = light;
}

void BM_OcrImage(benchmark::State& state, Screen screen) {
  Fixture& f = fixture(screen);
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const Json params{{"content", f.png_base64}};
  // The first request builds the engine and its threads' Tesseract instances.
  auto warm = host_dispatch("ocr_image", params);
  if (!warm) {
    state.SkipWithError(warm.error().c_str());
    return;
  }
  std::vector<ReadWord> read;
  for (auto _ : state) {
    auto answer = host_dispatch("ocr_image", params);
    if (!answer) {
      state.SkipWithError(answer.error().c_str());
      return;
    }
    read.clear();
    for (const auto& line : (*answer)["lines"]) {
      for (const auto& w : line["words"]) {
        const Json& r = w["rect"];
        read.push_back(ReadWord{w["text"].get<std::string>(), r["x"].get<double>(), r["y"].get<double>(),
                                r["width"].get<double>(), r["height"].get<double>()});
      }
    }
  }
  report(state, f, std::move(read));
}
BENCHMARK_CAPTURE(BM_OcrImage, ui_page, Screen::UiPage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_OcrImage, app_screen, Screen::AppScreen)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// The command-line tool as it is installed, with its defaults, on the same
// PNG file; its word boxes (TSV output) are read back for the accuracy.
void BM_OcrTesseractCli(benchmark::State& state, Screen screen) {
  Fixture& f = fixture(screen);
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const std::string out_base = (f.dir.path() / "cli").string();
  std::vector<ReadWord> read;
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string tool = "tesseract", tsv = "tsv";
    std::vector<char*> argv{tool.data(), f.png_path.data(), const_cast<char*>(out_base.c_str()), tsv.data(),
                            nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "tesseract", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("tesseract did not run");
      return;
    }
    state.PauseTiming();
    std::ifstream in(out_base + ".tsv");
    read.clear();
    // level page block par line word left top width height conf text
    for (std::string row; std::getline(in, row);) {
      std::istringstream fields(row);
      std::string level, page, block, par, line, word, left, top, width, height, conf, text;
      std::getline(fields, level, '\t');
      if (level != "5") continue;
      for (std::string* field : {&page, &block, &par, &line, &word, &left, &top, &width, &height, &conf, &text}) {
        std::getline(fields, *field, '\t');
      }
      read.push_back(ReadWord{text, std::stod(left), std::stod(top), std::stod(width), std::stod(height)});
    }
    state.ResumeTiming();
  }
  report(state, f, std::move(read));
}
BENCHMARK_CAPTURE(BM_OcrTesseractCli, ui_page, Screen::UiPage)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_OcrTesseractCli, app_screen, Screen::AppScreen)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
}  // namespace ostrel
