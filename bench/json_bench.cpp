// Screenshot-sized native-messaging payloads through the JSON layer, each over
// a pipe with a peer thread on the other end, as with the browser:
// - in: an 8 MB request carrying a picture in base64 (frame read, parse,
//   the picture's bytes decoded);
// - out: a 6 MB file read back as base64 (encode, reply object, compact
//   text, frame write).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/json.h"
#include "dispatch/native_host_loop.h"

namespace ostrel {
namespace {

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// 6 MB of picture bytes: 8 MB of base64 in the request.
constexpr size_t kPictureBytes = 6 * 1024 * 1024;

void BM_JsonNativeRequestIn(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string picture = base64_encode(random_bytes(kPictureBytes, 1));
  const std::string pattern = base64_encode(random_bytes(3000, 2));
  const std::string body = R"({"id":12,"method":"search_image","params":{"image":{"data":")" + picture +
                           R"("},"minSimilarity":0.9,"pattern":{"data":")" + pattern + R"("}}})";
  const std::string frame = native_frame(body);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    state.SkipWithError("no pipe");
    return;
  }
  // The browser side: sends the same request again and again until the pipe closes.
  std::thread browser([&frame, fd = fds[1]] {
    for (;;) {
      size_t done = 0;
      while (done < frame.size()) {
        ssize_t n = ::write(fd, frame.data() + done, frame.size() - done);
        if (n <= 0) {
          ::close(fd);
          return;
        }
        done += static_cast<size_t>(n);
      }
    }
  });

  for (auto _ : state) {
    auto got = read_native_frame(fds[0]);
    if (!got) {
      state.SkipWithError("frame lost");
      break;
    }
    auto request = parse_json_message(*got);
    if (!request) {
      state.SkipWithError("request unreadable");
      break;
    }
    const Json* params = json_member(*request, "params");
    const Json* image = params ? json_member(*params, "image") : nullptr;
    const Json* data = image ? json_member(*image, "data") : nullptr;
    auto bytes = base64_decode(data->get_ref<const std::string&>());
    if (!bytes || bytes->size() != kPictureBytes) {
      state.SkipWithError("picture lost");
      break;
    }
    benchmark::DoNotOptimize(bytes->data());
  }
  ::close(fds[0]);
  browser.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_JsonNativeRequestIn)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JsonNativeReplyOut(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<uint8_t> file = random_bytes(kPictureBytes, 3);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    state.SkipWithError("no pipe");
    return;
  }
  // The browser side: reads everything until the pipe closes.
  std::thread browser([fd = fds[0]] {
    std::vector<char> buf(1 << 16);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  });

  size_t written = 0;
  for (auto _ : state) {
    const Json reply{{"id", 12}, {"result", Json{{"content", base64_encode(file)}, {"errorCode", 0}}}};
    const CompactJson text(reply);
    if (!write_native_frame(fds[1], text.pieces())) {
      state.SkipWithError("write failed");
      break;
    }
    written += text.size() + 4;
  }
  ::close(fds[1]);
  browser.join();
  state.SetBytesProcessed(static_cast<int64_t>(written));
}
BENCHMARK(BM_JsonNativeReplyOut)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel
