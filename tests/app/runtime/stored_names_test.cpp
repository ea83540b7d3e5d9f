// Names that become paths in the app's files folder: a NUL in one, a FIFO or
// another non-regular file where a whole file is read, and names as long as
// the file system takes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "runtime/bridge_dispatch.h"
#include "shared/shared_state.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StoredNames : public ::testing::Test {
 protected:
  StoredNames() { fs::create_directories(files()); }

  Result<Json> call(const std::string& op, const Json& params) { return dispatch_bridge_op(context_, op, params); }
  fs::path files() const { return home_.data_folder() / "files"; }

  test::TempHome home_;
  std::shared_ptr<SharedState> state_ = std::make_shared<SharedState>(default_settings());
  BridgeContext context_{state_, false};
};

// The system ends a path at its first NUL, so such a name would reach the file
// named by the part before it.
TEST_F(StoredNames, ANulInANameIsRefusedAndTouchesNoFile) {
  test::write_file(files() / "report.txt", "kept");
  test::write_file(files() / "tpl.png", "not really a picture");
  const std::string report = std::string("report.txt\0.bak", 15);
  const std::string tpl = std::string("tpl.png\0junk", 12);
  struct Case {
    std::string op;
    Json params;
    std::string label;
  } cases[] = {
      {"textWrite", {{"file", report}, {"text", "scratch"}}, "osr.text.write"},
      {"textRead", {{"file", report}}, "osr.text.read"},
      {"filesRemove", {{"name", report}}, "osr.files.remove"},
      {"filesExists", {{"name", tpl}}, "osr.files.exists"},
      {"imageSearch", {{"image", tpl}, {"scope", "desktop"}}, "osr.findImage"},
      {"ocrRead", {{"image", tpl}}, "osr.ocr.read"},
      {"aiAsk", {{"prompt", "what is it?"}, {"images", Json::array({"tpl.png", tpl})}}, "osr.ai.ask"},
      {"shotArea",
       {{"rect", {{"x", 0}, {"y", 0}, {"width", 4}, {"height", 4}}}, {"name", std::string("report.txt\0x", 12)}},
       "osr.shot.area"},
      {"shotDesktop", {{"name", std::string("report\0.png", 11)}}, "osr.shot.desktop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    auto refused = call(c.op, c.params);
    if (refused.ok()) {
      ADD_FAILURE() << "answered " << refused.value();
      continue;
    }
    EXPECT_TRUE(refused.error().text().starts_with(c.label + ": a file name cannot contain a NUL character: '"))
        << refused.error().text();
  }
  EXPECT_EQ(test::read_file(files() / "report.txt"), "kept");
  EXPECT_EQ(test::read_file(files() / "tpl.png"), "not really a picture");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(files())) ++entries;
  EXPECT_EQ(entries, 2u);
}

// Opens the FIFO for writing, and so ends a read that waits on it, whenever a
// reader waits, until it is stopped: a read that would block shows up as a
// wrong answer instead of a hung test.
class FifoUnblocker {
 public:
  explicit FifoUnblocker(fs::path fifo)
      : fifo_(std::move(fifo)), thread_([this] {
          std::unique_lock lock(mutex_);
          while (!wake_.wait_for(lock, 200ms, [this] { return done_; })) {
            // O_NONBLOCK: the open fails at once while no reader waits.
            const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
          }
        }) {}
  ~FifoUnblocker() {
    {
      std::lock_guard guard(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  fs::path fifo_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

// A whole-file read of what is not a regular file fails at once, without
// waiting for a writer that may never come.
TEST_F(StoredNames, WholeFileReadsRefuseWhatIsNotARegularFile) {
  ASSERT_EQ(::mkfifo((files() / "pipe.txt").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((files() / "pipe.png").c_str(), 0600), 0);
  struct Case {
    std::string op;
    Json params;
    std::string fifo;
    std::string error;  // the start of the error
  } cases[] = {
      {"textRead", {{"file", "pipe.txt"}}, "pipe.txt", "osr.text.read: no stored file named 'pipe.txt'"},
      {"imageSearch", {{"image", "pipe.png"}, {"scope", "desktop"}}, "pipe.png",
       "osr.findImage: cannot read 'pipe.png' from the app's files folder: not a regular file"},
      {"ocrRead", {{"image", "pipe.png"}}, "pipe.png", "osr.ocr.read: cannot read 'pipe.png': not a regular file"},
      {"aiAsk", {{"prompt", "?"}, {"images", "pipe.png"}}, "pipe.png",
       "osr.ai.ask: cannot read image 'pipe.png' from the app's files folder: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    const FifoUnblocker unblocker(files() / c.fifo);
    auto refused = call(c.op, c.params);
    if (refused.ok()) {
      ADD_FAILURE() << "answered " << refused.value();
      continue;
    }
    EXPECT_TRUE(refused.error().text().starts_with(c.error)) << refused.error().text();
  }
}

// Every name the file system takes can be written, whatever the length of the
// temporary file's name beside it would be.
TEST_F(StoredNames, WritesTakeNamesUpToTheSystemsLimit) {
  std::string accented = "d";  // 255 bytes, most of them in two-byte characters
  for (int i = 0; i < 125; ++i) accented += "\xc3\xa9";
  accented += ".txt";
  struct Case {
    std::string name;
    bool fits;
  } cases[] = {
      {std::string(241, 'a') + ".txt", true},
      {std::string(246, 'b') + ".txt", true},
      {std::string(251, 'c') + ".txt", true},
      {accented, true},
      {std::string(252, 'f') + ".txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    auto written = call("textWrite", {{"file", c.name}, {"text", "long"}});
    if (!c.fits) {
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.error().text(),
                "osr.text.write: file makes a file name of 256 bytes ('ffffffffffffffffffffffff…'); "
                "a file name has at most 255");
      continue;
    }
    ASSERT_TRUE(written.ok()) << written.error().text();
    EXPECT_EQ(*written, c.name);
    EXPECT_EQ(test::read_file(files() / c.name), "long");
    EXPECT_EQ(*call("textRead", {{"file", c.name}}), "long");
  }
  for (const auto& entry : fs::directory_iterator(files())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

}  // namespace
}  // namespace ostrel
