// Peak memory of decoding PNG files that claim 16384 x 8192 pixels (384 MiB
// as RGB): one whose image data cannot fill that size, and a valid grey one
// of about 130 kB, decoded alone and searched through search_image.

#include <benchmark/benchmark.h>
#include <png.h>

#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/base64.h"
#include "dispatch/host_dispatch.h"
#include "png/png_codec.h"

namespace ostrel {
namespace {

constexpr uint32_t kWidth = 16384;
constexpr uint32_t kHeight = 8192;

void write_to_vector(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

// A grey PNG at the strongest compression, written row by row. Without its
// image rows (image_rows false) it keeps only an empty data stream.
std::vector<uint8_t> claimed_png(bool image_rows) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, write_to_vector, nullptr);
  png_set_compression_level(png, 9);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  if (image_rows) {
    std::vector<uint8_t> row(kWidth, 90);
    for (uint32_t y = 0; y < kHeight; ++y) png_write_row(png, row.data());
    png_write_end(png, nullptr);
  }
  png_destroy_write_struct(&png, &info);
  if (!image_rows) {
    // The header as written, then one IDAT holding an empty zlib stream, then IEND.
    const uint8_t tail[] = {0, 0, 0, 4, 'I', 'D', 'A', 'T', 0x78, 0x01, 0x03, 0x00, 0x6e, 0x47, 0x56, 0x80,
                            0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
    out.insert(out.end(), tail, tail + sizeof tail);
  }
  return out;
}

void report(benchmark::State& state, const std::vector<uint8_t>& png, const std::function<void()>& work) {
  long grown = -1;
  for (auto _ : state) grown = bench::peak_memory_growth_kib(work);
  if (grown < 0) state.SkipWithError("the measuring child did not report");
  state.counters["file_bytes"] = static_cast<double>(png.size());
  state.counters["peak_MiB"] = static_cast<double>(grown) / 1024.0;
}

void BM_PngDecodePeakMemory_DataTooShort(benchmark::State& state) {
  const std::vector<uint8_t> png = claimed_png(false);
  report(state, png, [&] {
    auto decoded = decode_png(png, PixelLayout::Rgb);
    benchmark::DoNotOptimize(decoded.ok());
  });
}

void BM_PngDecodePeakMemory_Valid16384x8192(benchmark::State& state) {
  const std::vector<uint8_t> png = claimed_png(true);
  report(state, png, [&] {
    auto decoded = decode_png(png, PixelLayout::Rgb);
    if (!decoded || decoded->width != kWidth) ::_exit(1);
  });
}

void BM_SearchImagePeakMemory_Valid16384x8192(benchmark::State& state) {
  const std::vector<uint8_t> png = claimed_png(true);
  std::vector<uint8_t> pattern(8 * 8 * 3);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 37);
  const Json params{{"image", {{"data", base64_encode(png)}}},
                    {"pattern", {{"data", base64_encode(*encode_png(pattern, 8, 8, PixelLayout::Rgb, 3780))}}}};
  report(state, png, [&] {
    auto reply = host_dispatch("search_image", params);
    if (!reply) ::_exit(1);
  });
}

// Each run decodes 134 million pixels, and the figure is a peak, not a
// time: one run is enough.
BENCHMARK(BM_PngDecodePeakMemory_DataTooShort)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(1);
BENCHMARK(BM_PngDecodePeakMemory_Valid16384x8192)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(1);
BENCHMARK(BM_SearchImagePeakMemory_Valid16384x8192)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(1);

}  // namespace
}  // namespace ostrel
