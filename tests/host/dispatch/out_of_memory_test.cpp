#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <new>
#include <string>

#include "common/base64.h"
#include "dispatch/host_dispatch.h"
#include "png/png_codec.h"
#include "support/native_client.h"

namespace ostrel {
namespace {

using test::NativeHostClient;

TEST(OutOfMemory, TheGuardAnswersTheMethodsErrorAndPassesEverythingElse) {
  auto throws = [](std::string_view, const Json&) -> HostReply { throw std::bad_alloc(); };
  HostReply r = run_guarded("search_image", Json::object(), throws);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "out_of_memory: not enough memory for search_image");

  auto answers = [](std::string_view method, const Json& params) -> HostReply {
    return Json{{"method", method}, {"params", params}};
  };
  r = run_guarded("get_version", Json{{"a", 1}}, answers);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(to_compact_json(*r), R"({"method":"get_version","params":{"a":1}})");

  auto fails = [](std::string_view, const Json&) -> HostReply { return Error::bad_params("x"); };
  EXPECT_EQ(run_guarded("send_text", Json::object(), fails).error().text(), "bad_params: x");
}

// The program's virtual memory in bytes, from /proc.
uint64_t virtual_size(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// A valid 1x1 PNG whose header claims 16384 x 8192 pixels.
std::string huge_claimed_png() {
  auto png = encode_png(std::vector<uint8_t>(3, 0), 1, 1, PixelLayout::Rgb, 0).value();
  const uint8_t dims[8] = {0, 0, 0x40, 0, 0, 0, 0x20, 0};  // width and height at bytes 16..23
  std::copy(dims, dims + 8, png.begin() + 16);
  uint32_t crc = 0xffffffffu;
  for (size_t i = 12; i < 29; ++i) {
    crc ^= png[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xffffffffu;
  for (size_t k = 0; k < 4; ++k) png[29 + k] = static_cast<uint8_t>(crc >> (24 - 8 * k));
  return base64_encode(std::string(png.begin(), png.end()));
}

TEST(OutOfMemory, TheNativeHostAnswersAndGoesOnUnderAMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than any limit allows";
#endif
  NativeHostClient host;
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(host.call("get_version").has_value());  // up and idle
  const uint64_t limit = virtual_size(host.pid()) + (uint64_t{256} << 20);
  ASSERT_GT(limit, uint64_t{256} << 20);
  const rlimit as{limit, limit};
  ASSERT_EQ(::prlimit(host.pid(), RLIMIT_AS, &as, nullptr), 0);

  // A file that never ends: no memory holds it. The host reads it until the
  // limit refuses more, which takes seconds of processor time; a busy machine
  // stretches them far beyond the usual reply wait, so only a hang ends this one.
  ASSERT_TRUE(host.send_body(R"({"id":1,"method":"read_all_bytes","params":{"path":"/dev/zero"}})"));
  auto read = host.read_body(240'000);
  ASSERT_TRUE(read.has_value()) << host.stderr_text();
  auto reply = parse_json(*read);
  ASSERT_TRUE(reply) << *read;
  EXPECT_EQ(to_compact_json(*reply), R"({"id":1,"result":{"content":"","errorCode":1}})");

  // An image whose pixels do not fit: an error, whichever step refuses it.
  auto search = host.call("search_image", {{"image", {{"data", huge_claimed_png()}}}});
  ASSERT_TRUE(search.has_value()) << host.stderr_text();
  EXPECT_NE(json_member(*search, "error"), nullptr) << to_compact_json(*search);

  auto version = host.call("get_version");
  ASSERT_TRUE(version.has_value()) << host.stderr_text();
  EXPECT_EQ(to_compact_json(*version), R"({"id":1,"result":"2.1.41"})");
  host.close_input();
  EXPECT_EQ(host.wait_exit(), 0);
}

}  // namespace
}  // namespace ostrel
