// OCR of a 1920x1080 screenshot-like PNG full of UI text (rendered here):
// ocr_image against the tesseract command-line tool on the same file, each
// with the share of painted words it read exactly ("word_accuracy").

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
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

struct Fixture {
  test::TempDir dir;
  test::TestOcrModels models;
  std::string png_path;
  std::string png_base64;
  std::map<std::string, int> painted;  // word -> count
  size_t painted_total = 0;
  std::string error;

  Fixture() {
    auto painter = test::TextPainter::open();
    if (!painter) {
      error = "no font";
      return;
    }
    const test::TextPage page = test::render_ui_page(*painter, 1920, 1080, 21);
    auto png = encode_png(page.image.pixels, 1920, 1080, PixelLayout::Rgb, 3780);
    if (!png) {
      error = png.error();
      return;
    }
    png_path = (dir.path() / "screen.png").string();
    std::ofstream(png_path, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), png->size());
    png_base64 = base64_encode(std::span<const uint8_t>(*png));
    for (const auto& w : page.words) ++painted[w.text];
    painted_total = page.words.size();
  }

  // The share of painted words found among the read ones (each read word
  // counted once), after the trimming of punctuation that ocr_image does.
  double accuracy(const std::vector<std::string>& read) const {
    std::map<std::string, int> left = painted;
    size_t hits = 0;
    for (const auto& raw : read) {
      const std::u32string chars = utf8_code_points(raw);
      size_t a = 0, b = chars.size();
      while (a < b && !is_unicode_alphanumeric(chars[a])) ++a;
      while (b > a && !is_unicode_alphanumeric(chars[b - 1])) --b;
      auto it = left.find(code_points_utf8(std::u32string_view(chars).substr(a, b - a)));
      if (it != left.end() && it->second > 0) {
        --it->second;
        ++hits;
      }
    }
    return painted_total == 0 ? 0 : double(hits) / double(painted_total);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_OcrImageScreenshot1080p(benchmark::State& state) {
  Fixture& f = fixture();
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
  std::vector<std::string> read;
  for (auto _ : state) {
    auto answer = host_dispatch("ocr_image", params);
    if (!answer) {
      state.SkipWithError(answer.error().c_str());
      return;
    }
    read.clear();
    for (const auto& line : (*answer)["lines"]) {
      for (const auto& w : line["words"]) read.push_back(w["text"].get<std::string>());
    }
  }
  state.counters["word_accuracy"] = f.accuracy(read);
}
BENCHMARK(BM_OcrImageScreenshot1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The command-line tool as it is installed, with its defaults, on the same
// PNG file; its text output is read back for the accuracy.
void BM_TesseractCliScreenshot1080p(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const std::string out_base = (f.dir.path() / "cli").string();
  std::vector<std::string> read;
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string tool = "tesseract";
    std::vector<char*> argv{tool.data(), f.png_path.data(), const_cast<char*>(out_base.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "tesseract", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("tesseract did not run");
      return;
    }
    state.PauseTiming();
    std::ifstream in(out_base + ".txt");
    read.clear();
    for (std::string word; in >> word;) read.push_back(word);
    state.ResumeTiming();
  }
  state.counters["word_accuracy"] = f.accuracy(read);
}
BENCHMARK(BM_TesseractCliScreenshot1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace ostrel
