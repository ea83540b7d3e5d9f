// Native messaging end to end: a real `ostrel-app --native-host` on the
// other end of real pipes, driven as the browser drives it (frame written,
// reply frame read back). Times are per request, the reply included.

#include <benchmark/benchmark.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/json.h"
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

}  // namespace
}  // namespace ostrel
