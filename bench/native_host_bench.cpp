// Native messaging end to end: a real `ostrel-app --native-host` on the
// other end of real pipes, driven as the browser drives it (frame written,
// reply frame read back). Times are per request, the reply included.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/base64.h"
#include "bench_support.h"
#include "common/json.h"
#include "dispatch/native_host_loop.h"
#include "image/rgb_image.h"
#include "png/png_codec.h"
#include "support/native_client.h"
#include "support/temp_home.h"

namespace ostrel {
namespace {

using test::NativeHostClient;

std::string random_base64(size_t bytes, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string raw(bytes, '\0');
  for (auto& b : raw) b = static_cast<char>(rng());
  return base64_encode(std::string_view(raw));
}

// One request body again and again; the first answer is checked.
void run_requests(benchmark::State& st, const std::string& body, size_t least_reply) {
  NativeHostClient host;
  if (!host.started() || !host.send_body(R"({"id":0,"method":"get_version"})") || !host.read_body()) {
    st.SkipWithError("the host did not start");
    return;
  }
  size_t reply_bytes = 0;
  for (auto _ : st) {
    if (!host.send_body(body)) {
      st.SkipWithError("the request was not taken");
      break;
    }
    auto reply = host.read_body();
    if (!reply || reply->size() < least_reply || reply->find("\"error\"") != std::string::npos) {
      st.SkipWithError("no good reply");
      break;
    }
    reply_bytes = reply->size();
  }
  st.counters["request_bytes"] = static_cast<double>(body.size());
  st.counters["reply_bytes"] = static_cast<double>(reply_bytes);
}

void BM_NativeGetVersionRoundTrip(benchmark::State& st) {
  run_requests(st, R"({"id":1,"method":"get_version","params":{}})", 10);
}
BENCHMARK(BM_NativeGetVersionRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The floor under that row on this machine: the same frames through two pipes
// to a forked process that answers each request with a fixed reply frame at
// once (poll, read, write), read back as the row above reads them.
void BM_PipeEchoRoundTrip(benchmark::State& st) {
  int to_peer[2], from_peer[2];
  if (::pipe(to_peer) != 0 || ::pipe(from_peer) != 0) {
    st.SkipWithError("no pipes");
    return;
  }
  const std::string request = native_frame(R"({"id":1,"method":"get_version","params":{}})");
  const std::string reply = native_frame(R"({"id":1,"result":"2.1.41"})");
  const pid_t peer = ::fork();
  if (peer == 0) {
    ::close(to_peer[1]);
    ::close(from_peer[0]);
    std::vector<char> in(1 << 16);
    for (;;) {
      pollfd p{to_peer[0], POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) continue;
      if (::read(to_peer[0], in.data(), in.size()) <= 0) ::_exit(0);
      if (::write(from_peer[1], reply.data(), reply.size()) < 0) ::_exit(1);
    }
  }
  ::close(to_peer[0]);
  ::close(from_peer[1]);
  const auto read_exact = [&](char* out, size_t n) {
    while (n > 0) {
      pollfd p{from_peer[0], POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      const ssize_t got = ::read(from_peer[0], out, n);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  };
  for (auto _ : st) {
    uint32_t length = 0;
    std::string body;
    if (::write(to_peer[1], request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
        !read_exact(reinterpret_cast<char*>(&length), sizeof length) || (body.resize(length), false) ||
        !read_exact(body.data(), length)) {
      st.SkipWithError("the peer did not answer");
      break;
    }
  }
  ::close(to_peer[1]);
  ::close(from_peer[0]);
  ::waitpid(peer, nullptr, 0);
}
BENCHMARK(BM_PipeEchoRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 8 MB of base64 in a request whose method ignores it.
void BM_NativeRequestIn8MB(benchmark::State& st) {
  const std::string body = to_compact_json(
      Json{{"id", 2}, {"method", "get_version"}, {"params", {{"image", {{"data", random_base64(6 << 20, 1)}}}}}});
  run_requests(st, body, 10);
}
BENCHMARK(BM_NativeRequestIn8MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 6 MB file read back: 8 MB of base64 in the reply.
void BM_NativeReplyOut6MB(benchmark::State& st) {
  test::TempDir dir;
  const std::string path = (dir.path() / "picture.bin").string();
  {
    std::mt19937 rng(3);
    std::string raw(6 << 20, '\0');
    for (auto& b : raw) b = static_cast<char>(rng());
    std::ofstream(path, std::ios::binary) << raw;
  }
  run_requests(st, to_compact_json(Json{{"id", 3}, {"method", "read_all_bytes"}, {"params", {{"path", path}}}}),
               8 << 20);
}
BENCHMARK(BM_NativeReplyOut6MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 1920x1080 screenshot and a 64 px pattern cut from it, both PNG in base64,
// searched through `search_image`: the request as a browser page sends it,
// next to OpenCV's matchTemplate on the same screen (its own row).
void BM_NativeSearchImage1080p(benchmark::State& st) {
  const RgbImage screen = bench::make_screen_picture(1920, 1080, 7);
  const RgbImage pattern = bench::cut_template(screen, 64, 11);
  const auto png_base64 = [](const RgbImage& image) {
    auto png = encode_png(image.pixels, image.width, image.height, PixelLayout::Rgb, 3780);
    return png ? base64_encode(std::string_view(reinterpret_cast<const char*>(png->data()), png->size()))
               : std::string();
  };
  const std::string body = to_compact_json(Json{{"id", 4},
                                                {"method", "search_image"},
                                                {"params",
                                                 {{"image", {{"data", png_base64(screen)}}},
                                                  {"pattern", {{"data", png_base64(pattern)}}},
                                                  {"minSimilarity", 0.9}}}});
  run_requests(st, body, 20);
}
BENCHMARK(BM_NativeSearchImage1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel
