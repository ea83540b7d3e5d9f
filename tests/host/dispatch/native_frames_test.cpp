#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "dispatch/native_host_loop.h"

namespace ostrel {
namespace {

// Requests whose id is a text of the given length: the reply echoes it, so a
// byte lost or moved on the way through the loop's buffers shows.
std::string request_with_id(size_t length, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string id(length, 'a');
  for (auto& c : id) c = static_cast<char>('a' + rng() % 26);
  return to_compact_json(Json{{"id", id}, {"method", "get_version"}});
}

std::string expected_reply(const std::string& request) {
  return to_compact_json(Json{{"id", parse_json(request)->at("id")}, {"result", "2.1.41"}});
}

bool read_exactly(int fd, char* out, size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, out, n);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Frames of changing sizes, small after big and big after small, arrive in
// pieces of every size (a byte at a time, across frame borders, several
// frames at once); each is answered with its own id.
TEST(NativeFrames, FramesOfChangingSizesArriveWholeHoweverTheyAreCut) {
  const std::vector<size_t> id_lengths = {3, 3 << 20, 5, 70000, 1, 5 << 20, 200, 64 * 1024 - 40};
  struct Cut {
    const char* name;
    size_t least, most;  // bytes a write carries
  } cuts[] = {{"one write", SIZE_MAX, SIZE_MAX}, {"single bytes", 1, 1}, {"uneven pieces", 1, 300000}};
  for (const Cut& cut : cuts) {
    std::vector<std::string> requests;
    std::string stream;
    for (size_t i = 0; i < id_lengths.size(); ++i) {
      // Single bytes only where the stream stays small enough to write that way.
      const size_t length = cut.most == 1 ? std::min<size_t>(id_lengths[i], 3000) : id_lengths[i];
      requests.push_back(request_with_id(length, static_cast<uint32_t>(i)));
      stream += native_frame(requests.back());
    }
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::thread loop([&] {
      native_host_loop(in[0], out[1]);
      ::close(out[1]);
    });
    std::thread browser([&] {
      std::mt19937 rng(11);
      size_t done = 0;
      while (done < stream.size()) {
        size_t n = stream.size() - done;
        if (cut.most != SIZE_MAX) n = std::min(n, cut.least + rng() % (cut.most - cut.least + 1));
        ssize_t wrote = ::write(in[1], stream.data() + done, n);
        if (wrote <= 0) break;
        done += static_cast<size_t>(wrote);
      }
      ::close(in[1]);
    });
    for (const std::string& request : requests) {
      uint32_t length = 0;
      ASSERT_TRUE(read_exactly(out[0], reinterpret_cast<char*>(&length), sizeof length)) << cut.name;
      std::string reply(length, '\0');
      ASSERT_TRUE(read_exactly(out[0], reply.data(), length)) << cut.name;
      EXPECT_TRUE(reply == expected_reply(request)) << cut.name << ": a reply of " << reply.size() << " bytes";
    }
    char extra = 0;
    EXPECT_EQ(::read(out[0], &extra, 1), 0) << cut.name;  // the loop ended with the input
    browser.join();
    loop.join();
    ::close(in[0]);
    ::close(out[0]);
  }
}

// A length prefix that promises more than is sent ends the loop at the end of
// input, after the frames before it were answered.
TEST(NativeFrames, AShortLastFrameEndsTheLoop) {
  const std::string request = request_with_id(10, 1);
  std::string stream = native_frame(request);
  const uint32_t promised = 1u << 30;
  stream.append(reinterpret_cast<const char*>(&promised), sizeof promised);
  stream += "{\"id\":2";
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::write(in[1], stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  ::close(in[1]);
  native_host_loop(in[0], out[1]);
  ::close(out[1]);
  uint32_t length = 0;
  ASSERT_TRUE(read_exactly(out[0], reinterpret_cast<char*>(&length), sizeof length));
  std::string reply(length, '\0');
  ASSERT_TRUE(read_exactly(out[0], reply.data(), length));
  EXPECT_EQ(reply, expected_reply(request));
  char extra = 0;
  EXPECT_EQ(::read(out[0], &extra, 1), 0);
  ::close(in[0]);
  ::close(out[0]);
}

}  // namespace
}  // namespace ostrel
