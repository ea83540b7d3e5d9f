// The Wayland capture path: converting one 1080p BGRx screen-cast buffer to
// RGBA (what a warm capture should cost, about), and captures through the
// screen-cast stream of a 30 fps 1920x1080 source on a private PipeWire
// daemon, a source that drives the graph as a compositor's screen-cast node
// does: read_pixels 1x1 and capture_desktop back to back on a warm stream, with
// how many streams they opened and how old the frames they were served were,
// and read_pixels in capture mode "new".

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "dispatch/host_dispatch.h"
#include "platform/wayland/cast_format.h"
#include "platform/wayland/portal.h"
#include "platform/wayland/portal_files.h"
#include "platform/wayland/portal_service.h"
#include "support/fake_portal.h"
#include "support/pipewire_rig.h"
#include "support/portal_bus.h"
#include "support/scoped_backend.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace ostrel {
namespace {

void BM_ConvertBgrxFrame1080p(benchmark::State& state) {
  constexpr uint32_t kWidth = 1920;
  constexpr uint32_t kHeight = 1080;
  constexpr int32_t kStride = kWidth * 4;
  std::vector<uint8_t> buffer(size_t{kStride} * kHeight);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
  const MappedBlock block{buffer.data(), static_cast<uint32_t>(buffer.size()), 0, kStride};
  for (auto _ : state) {
    auto rgba = convert_to_rgba(kVideoFormatBGRx, kWidth, kHeight, block);
    if (!rgba) {
      state.SkipWithError("conversion refused the buffer");
      break;
    }
    benchmark::DoNotOptimize(rgba->data());
  }
  state.SetItemsProcessed(state.iterations());  // frames per second
}
BENCHMARK(BM_ConvertBgrxFrame1080p)->Unit(benchmark::kMillisecond);

// Everything a Wayland capture needs: the display list's X server, consent
// given earlier, the fake portal whose session shows a driving 30 fps source
// on a private PipeWire, and the real portal service.
struct WaylandCaptureRig {
  test::TempHome home;
  std::unique_ptr<bench::BenchDisplay> display;
  test::ScopedEnv env;
  std::unique_ptr<test::PortalBus> bus;
  std::unique_ptr<test::PipeWireDaemon> daemon;
  std::unique_ptr<test::OwnVideoSource> source;
  test::ScopedBackend backend{make_portal_backend()};

  ~WaylandCaptureRig() {
    install_portal_service(nullptr);
    test::reset_portal_values();
  }

  static std::unique_ptr<WaylandCaptureRig> start(std::string* why) {
    auto rig = std::make_unique<WaylandCaptureRig>();
    rig->display = bench::BenchDisplay::start(1920, 1080, why);
    if (!rig->display) return nullptr;
    rig->env.set("XDG_SESSION_TYPE", "wayland");
    test::reset_portal_values();
    rig->bus = test::PortalBus::start(Json::object(), why);
    if (!rig->bus) return nullptr;
    rig->daemon = test::PipeWireDaemon::start(why);
    if (!rig->daemon) return nullptr;
    rig->source = test::OwnVideoSource::start(*rig->daemon, kVideoFormatBGRx, 1920, 1080, why);
    if (!rig->source) return nullptr;
    const std::string streams = "{'streams': <[(uint32 " + std::to_string(rig->source->node_id()) +
                                ", {'size': <(1920, 1080)>})]>}";
    rig->bus->set_script({{"pipewire_socket", rig->daemon->socket_path()},
                          {"answers",
                           {{"CreateSession", {{{"results", "{'session_handle': <'{session}'>}"}}}},
                            {"Start", {{{"results", streams}}}}}}});
    test::write_file(consent_marker_path(), "");
    install_portal_service(make_wayland_portal_service());
    return rig;
  }

  // Streams opened so far: OpenPipeWireRemote calls.
  size_t streams_opened() {
    size_t n = 0;
    for (const auto& call : bus->calls()) n += call["method"] == "OpenPipeWireRemote";
    return n;
  }
};

const Json kCentrePixel = {{"x", 960}, {"y", 540}, {"width", 1}, {"height", 1}};

// The rig with a warm stream: the first capture makes the session and starts
// the stream, and reads go on until the stream has delivered a second's frames
// (a source takes a moment to settle to its pace). None (and the benchmark
// skipped) when either fails.
std::unique_ptr<WaylandCaptureRig> warm_rig(benchmark::State& state) {
  std::string why;
  auto rig = WaylandCaptureRig::start(&why);
  if (!rig) {
    state.SkipWithError(why.c_str());
    return nullptr;
  }
  const Json params = {{"area", kCentrePixel}};
  auto first = host_dispatch("read_pixels", params);
  if (!first) {
    state.SkipWithError(first.error().text().c_str());
    return nullptr;
  }
  const uint64_t frames = cast_frame_counter().load();
  while (cast_frame_counter().load() < frames + 30) {
    if (auto more = host_dispatch("read_pixels", params); !more) {
      state.SkipWithError(more.error().text().c_str());
      return nullptr;
    }
  }
  return rig;
}

// Back-to-back 1x1 reads of the latest frame: the stream stays open
// ("streams_opened" counts those opened after the first read) and each read is
// served a frame at most a frame period and a conversion old.
void BM_WaylandReadPixels1x1Warm(benchmark::State& state) {
  auto rig = warm_rig(state);
  if (!rig) return;
  const Json params = {{"area", kCentrePixel}};
  const size_t opened = rig->streams_opened();
  double age_sum = 0;
  double age_max = 0;
  uint64_t reads = 0;
  uint64_t over_100ms = 0;
  for (auto _ : state) {
    auto reply = host_dispatch("read_pixels", params);
    if (!reply || (*reply)["colors"] != Json::array({"#336699"}) || !(*reply)["captureAgeMs"].is_number()) {
      state.SkipWithError(reply ? "not a stream frame of the source's colour" : reply.error().text().c_str());
      break;
    }
    const double age = (*reply)["captureAgeMs"].get<double>();
    age_sum += age;
    age_max = std::max(age_max, age);
    over_100ms += age >= 100;
    ++reads;
  }
  state.counters["streams_opened"] = static_cast<double>(rig->streams_opened() - opened);
  state.counters["capture_age_ms"] = reads > 0 ? age_sum / static_cast<double>(reads) : 0;
  state.counters["capture_age_max_ms"] = age_max;
  state.counters["capture_age_over_100ms"] = static_cast<double>(over_100ms);
}
BENCHMARK(BM_WaylandReadPixels1x1Warm)->Unit(benchmark::kMillisecond)->UseRealTime();

// Back-to-back whole-display captures saved as PNG files; the stream stays open.
void BM_WaylandCaptureDesktopWarm(benchmark::State& state) {
  auto rig = warm_rig(state);
  if (!rig) return;
  const Json params = {{"path", (rig->home.root() / "desktop.png").string()}};
  const size_t opened = rig->streams_opened();
  for (auto _ : state) {
    auto reply = host_dispatch("capture_desktop", params);
    if (!reply) {
      state.SkipWithError(reply.error().text().c_str());
      break;
    }
  }
  state.counters["streams_opened"] = static_cast<double>(rig->streams_opened() - opened);
}
BENCHMARK(BM_WaylandCaptureDesktopWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

// Mode "new" waits for a frame newer than the one used last: about half a
// frame period of the 30 fps source on top of the warm read.
void BM_WaylandReadPixels1x1New(benchmark::State& state) {
  auto rig = warm_rig(state);
  if (!rig) return;
  const Json params = {{"area", kCentrePixel}, {"capture", "new"}};
  const uint64_t frames_before = cast_frame_counter().load();
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto reply = host_dispatch("read_pixels", params);
    if (!reply || (*reply)["colors"] != Json::array({"#336699"})) {
      state.SkipWithError(reply ? "not the source's colour" : reply.error().text().c_str());
      break;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  state.counters["frames_converted_per_s"] =
      benchmark::Counter(static_cast<double>(cast_frame_counter().load() - frames_before) / seconds);
}
// The stream's thread does the conversion, so iterations are timed against the
// wall clock.
BENCHMARK(BM_WaylandReadPixels1x1New)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel
