#include "shared/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/local_time.h"
#include "shared/shared_state.h"
#include "support/temp_home.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::unique_ptr<SharedState> state_logging_to(const fs::path& path) {
  auto file = LogFile::open_append(path);
  EXPECT_TRUE(file.has_value());
  return std::make_unique<SharedState>(default_settings(), std::move(file));
}

int64_t offset_from_bin_date() {
  FILE* p = ::popen("/bin/date +%z", "r");
  char buf[64] = {};
  size_t n = p ? std::fread(buf, 1, sizeof buf - 1, p) : 0;
  if (p) ::pclose(p);
  return parse_utc_offset(std::string(buf, n));
}

std::string time_now_with(int64_t offset) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return format_time_of_day(ns / 1000000000, static_cast<uint32_t>(ns % 1000000000), offset);
}

TEST(LogRecord, Format) {
  LogEntry e{"c1", "demo.d.js", "14:03:07.250", "status", "hello", "green", 7};
  EXPECT_EQ(format_log_record(e), "14:03:07.250 [status] [demo.d.js / c1] hello\n");
  e.call_id.clear();
  EXPECT_EQ(format_log_record(e), "14:03:07.250 [status] [demo.d.js] hello\n");
  e.run.clear();
  e.text = "two\nlines";
  EXPECT_EQ(format_log_record(e), "14:03:07.250 [status] [] two\nlines\n");
}

TEST(AppendLog, WritesLogTxtLinesWithTheLocalTime) {
  TempDir dir;
  const fs::path path = dir.path() / "log.txt";
  auto state = state_logging_to(path);
  const int64_t offset = offset_from_bin_date();

  const std::string before = time_now_with(offset);
  append_log(*state, "info", "first line");
  state->run.lock()->name = "demo.d.js";
  append_log(*state, "error", "broken\nin two", "red");
  state->run.lock()->macro_call = MacroCallInfo{"call-9", "Folder/called.d.js", 3};
  append_log(*state, "echo", "from a call", "blue");
  state->run.lock()->macro_call = std::nullopt;
  append_log(*state, "status", "after the call");
  const std::string after = time_now_with(offset);

  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 5u);
  const std::string expected[] = {
      " [info] [] first line",
      " [error] [demo.d.js] broken",
      "in two",
      " [echo] [Folder/called.d.js / call-9] from a call",
      " [status] [demo.d.js] after the call",
  };
  for (size_t i : {0u, 1u, 3u, 4u}) {
    ASSERT_GE(lines[i].size(), 12u);
    const std::string time = lines[i].substr(0, 12);
    EXPECT_EQ(lines[i].substr(12), expected[i]);
    if (before <= after) {  // not across midnight
      EXPECT_LE(before, time);
      EXPECT_LE(time, after);
    }
  }
  EXPECT_EQ(lines[2], expected[2]);

  auto entries = state->log_entries.copy();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].seq, 1u);
  EXPECT_EQ(entries[0].run, "");
  EXPECT_EQ(entries[1].color, "red");
  EXPECT_EQ(entries[1].text, "broken\nin two");
  EXPECT_EQ(entries[2].call_id, "call-9");
  EXPECT_EQ(entries[2].run, "Folder/called.d.js");
  EXPECT_EQ(entries[3].run, "demo.d.js");
  EXPECT_EQ(entries[3].seq, 4u);
  EXPECT_EQ(state->log_seq.load(), 4u);
}

TEST(AppendLog, KeepsTheNewest5000) {
  SharedState state(default_settings());
  for (int i = 1; i <= 5001; ++i) append_log(state, "info", std::to_string(i));
  auto entries = state.log_entries.copy();
  ASSERT_EQ(entries.size(), 5000u);
  EXPECT_EQ(entries.front().seq, 2u);
  EXPECT_EQ(entries.front().text, "2");
  EXPECT_EQ(entries.back().seq, 5001u);
}

TEST(AppendLog, WithoutAFileTheLogStaysInMemory) {
  SharedState state(default_settings(), LogFile::open_append("/nonexistent/folder/log.txt"));
  append_log(state, "info", "kept");
  EXPECT_EQ(state.log_entries.copy().size(), 1u);
}

TEST(AppendLog, ConcurrentThreadsKeepSequenceOrderInListAndFile) {
  TempDir dir;
  const fs::path path = dir.path() / "log.txt";
  auto state = state_logging_to(path);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&state, t] {
      for (int i = 0; i < kPerThread; ++i) append_log(*state, "info", "t" + std::to_string(t) + "-" + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();

  auto entries = state->log_entries.copy();
  ASSERT_EQ(entries.size(), size_t{kThreads * kPerThread});
  for (size_t i = 0; i < entries.size(); ++i) ASSERT_EQ(entries[i].seq, i + 1) << "at " << i;

  // The file holds the same entries in the same (sequence) order.
  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), entries.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i].substr(12), " [info] [] " + entries[i].text) << "at " << i;
  }
}

}  // namespace
}  // namespace ostrel
