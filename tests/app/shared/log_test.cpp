#include "shared/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "system/local_time.h"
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
  EXPECT_EQ(format_log_record(e), "14:03:07.250 [status] [] hello\n");
}

// Every line of log.txt begins an entry: a line break inside a field is
// written as an escape, so no text can pass itself off as an entry of its own.
TEST(LogRecord, LineBreaksStayInsideTheirEntry) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"first\nsecond", "first\\nsecond"},
      {"a\r\nb", "a\\r\\nb"},
      {"a\rb", "a\\rb"},
      {"a\vb\fc", "a\\vb\\fc"},
      {"a\xc2\x85" "b", "a\\u0085b"},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "a\\u2028b\\u2029c"},
      {"tab\tand caf\xc3\xa9 \xe2\x82\xac stay", "tab\tand caf\xc3\xa9 \xe2\x82\xac stay"},
      {"\n", "\\n"},
  };
  for (const Case& c : cases) {
    LogEntry e{"", "", "14:03:07.250", "echo", c.text, "", 1};
    EXPECT_EQ(format_log_record(e), "14:03:07.250 [echo] [] " + c.written + "\n") << c.written;
  }
  LogEntry forged{"x\ny", "r.d.js\n14:03:07.251 [status] [r.d.js", "14:03:07.250", "echo", "t", "", 1};
  EXPECT_EQ(format_log_record(forged), "14:03:07.250 [echo] [r.d.js\\n14:03:07.251 [status] [r.d.js / x\\ny] t\n");
}

TEST(AppendLog, WritesLogTxtLinesWithTheLocalTime) {
  TempDir dir;
  const fs::path path = dir.path() / "log.txt";
  auto state = state_logging_to(path);
  const int64_t offset = offset_from_bin_date();

  const std::string before = time_now_with(offset);
  append_log(*state, "info", "first line");
  {
    RunLogScope run(RunLogTag{"demo.d.js", ""});
    append_log(*state, "error", "broken\nin two", "red");
    RunLogScope call(RunLogTag{"Folder/called.d.js", "call-9"});
    append_log(*state, "echo", "from a call", "blue");
  }
  append_log(*state, "status", "after the run");
  const std::string after = time_now_with(offset);

  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 4u);
  const std::string expected[] = {
      " [info] [] first line",
      " [error] [demo.d.js] broken\\nin two",
      " [echo] [Folder/called.d.js / call-9] from a call",
      " [status] [] after the run",
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_GE(lines[i].size(), 12u);
    const std::string time = lines[i].substr(0, 12);
    EXPECT_EQ(lines[i].substr(12), expected[i]);
    if (before <= after) {  // not across midnight
      EXPECT_LE(before, time);
      EXPECT_LE(time, after);
    }
  }

  // The memory log keeps the message as it was: the Logs tab shows its lines.
  auto entries = state->log_entries.copy();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].seq, 1u);
  EXPECT_EQ(entries[0].run, "");
  EXPECT_EQ(entries[1].color, "red");
  EXPECT_EQ(entries[1].text, "broken\nin two");
  EXPECT_EQ(entries[1].run, "demo.d.js");
  EXPECT_EQ(entries[2].call_id, "call-9");
  EXPECT_EQ(entries[2].run, "Folder/called.d.js");
  EXPECT_EQ(entries[3].run, "");
  EXPECT_EQ(entries[3].seq, 4u);
  EXPECT_EQ(state->log_seq.load(), 4u);
}

// A run's name tags only the lines its own thread logs while it runs: not
// lines logged after it ended (its name stays in the run record for the
// window), and not lines other threads log meanwhile.
TEST(AppendLog, OnlyTheRunsOwnLinesCarryItsName) {
  SharedState state(default_settings());
  state.run.lock()->name = "probe.d.js";
  state.run.lock()->macro_call = MacroCallInfo{"call-1", "probe.d.js", 1};
  append_log(state, "status", "extension endpoint listening on ws://127.0.0.1:50889/");
  {
    RunLogScope scope(RunLogTag{"r.d.js", ""});
    std::thread([&] { append_log(state, "info", "desktop animations OFF"); }).join();
    append_log(state, "echo", "from the run");
    EXPECT_EQ(RunLogScope::current()->run, "r.d.js");
  }
  append_log(state, "info", "overlay test done");
  EXPECT_FALSE(RunLogScope::current().has_value());

  const auto entries = state.log_entries.copy();
  ASSERT_EQ(entries.size(), 4u);
  for (const LogEntry& entry : entries) {
    const bool own = entry.text == "from the run";
    EXPECT_EQ(entry.run, own ? "r.d.js" : "") << entry.text;
    EXPECT_EQ(entry.call_id, "") << entry.text;
  }
}

// log.txt holds exactly the text the memory log holds, always UTF-8.
TEST(AppendLog, IllFormedUtf8IsWrittenAsTheMemoryLogHoldsIt) {
  TempDir dir;
  const fs::path path = dir.path() / "log.txt";
  auto state = state_logging_to(path);
  {
    RunLogScope scope(RunLogTag{"run\xff.d.js", ""});
    append_log(*state, "info", "home folder: /home/u\xff/Ostrel (caf\xc3\xa9)", "re\xc0" "d");
  }
  const auto entries = state->log_entries.copy();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "home folder: /home/u\xef\xbf\xbd/Ostrel (caf\xc3\xa9)");
  EXPECT_EQ(entries[0].run, "run\xef\xbf\xbd.d.js");
  EXPECT_EQ(entries[0].color, "re\xef\xbf\xbd" "d");
  const auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(12), " [info] [run\xef\xbf\xbd.d.js] " + entries[0].text);
}

// Whoever logs, one entry holds at most 8 KiB of text and 256 bytes of each
// other field; what is cut is counted in the marker.
TEST(AppendLog, LongValuesAreCutWithAMarkerSayingHowMuch) {
  const std::string euro = "\xe2\x82\xac";
  struct Case {
    std::string text;
    size_t limit;
    std::string kept;
  };
  const Case cases[] = {
      {std::string(kLogTextLimit, 'a'), kLogTextLimit, std::string(kLogTextLimit, 'a')},
      {std::string(kLogTextLimit + 1, 'a'), kLogTextLimit, std::string(kLogTextLimit, 'a') + "…(1 byte cut)"},
      {std::string(8 << 20, 'x'), kLogTextLimit,
       std::string(kLogTextLimit, 'x') + "…(" + std::to_string((8 << 20) - kLogTextLimit) + " bytes cut)"},
      // A character across the limit goes whole.
      {std::string(kLogFieldLimit - 1, 'b') + euro, kLogFieldLimit,
       std::string(kLogFieldLimit - 1, 'b') + "…(3 bytes cut)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bounded_log_text(c.text, c.limit), c.kept) << c.text.size();
  }

  TempDir dir;
  const fs::path path = dir.path() / "log.txt";
  auto state = state_logging_to(path);
  const std::string huge(8 << 20, 'x');
  {
    RunLogScope scope(RunLogTag{huge, huge});
    append_log(*state, huge, huge, huge);
  }
  // Nothing of the long texts' memory stays with the entry.
  {
    auto entries = state->log_entries.lock();
    const LogEntry& kept = entries->at(0);
    for (const std::string* field : {&kept.text, &kept.kind, &kept.color, &kept.run, &kept.call_id}) {
      EXPECT_LT(field->capacity(), 2 * kLogTextLimit);
    }
  }
  const LogEntry entry = state->log_entries.copy().at(0);
  EXPECT_EQ(entry.text, bounded_log_text(huge, kLogTextLimit));
  for (const std::string* field : {&entry.kind, &entry.color, &entry.run, &entry.call_id}) {
    EXPECT_EQ(*field, bounded_log_text(huge, kLogFieldLimit));
  }
  EXPECT_LT(fs::file_size(path), kLogTextLimit + 4 * kLogFieldLimit + 256);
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
