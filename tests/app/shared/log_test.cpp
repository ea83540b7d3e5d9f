#include "shared/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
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

// The text of a log.txt field as it was logged: the reverse of the record's
// escapes; none when the field holds what no record writes.
std::optional<std::string> unescape_field(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    const auto byte = static_cast<unsigned char>(field[i]);
    if (byte < 0x20 || byte == 0x7f) return std::nullopt;
    if (field[i] != '\\') {
      out += field[i];
      continue;
    }
    if (++i == field.size()) return std::nullopt;
    switch (field[i]) {
      case '\\': out += '\\'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      case 'f': out += '\f'; continue;
      case 'u': break;
      default: return std::nullopt;
    }
    if (i + 4 >= field.size()) return std::nullopt;
    const std::string hex(field.substr(i + 1, 4));
    if (hex.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
    const unsigned code = static_cast<unsigned>(std::stoul(hex, nullptr, 16));
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xc0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
      out += static_cast<char>(0xe0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    }
    i += 4;
  }
  return out;
}

// Every line of log.txt begins an entry, and nothing in it acts on the
// terminal that shows it: line breaks and every other control character
// inside a field are written as escapes, so no text can pass itself off as
// an entry of its own or rewrite the lines shown before it.
TEST(LogRecord, ControlCharactersAreWrittenAsEscapes) {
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
      // C1 controls, the one-character CSI among them, and the first and last of the range.
      {"x\xc2\x9b" "31mRED\xc2\x9b" "0m", "x\\u009b31mRED\\u009b0m"},
      {"\xc2\x80|\xc2\x9f|\xc2\xa0", "\\u0080|\\u009f|\xc2\xa0"},
      // Bidirectional embeddings, overrides and isolates; their neighbours stay.
      {"\xe2\x80\xaa\xe2\x80\xae" "evil\xe2\x81\xa6\xe2\x81\xa9", "\\u202a\\u202eevil\\u2066\\u2069"},
      {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\\u2029\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      // A lead byte at the end, or before what continues no escape, stays.
      {"end\xc2", "end\xc2"},
      {"\n", "\\n"},
      {"tab\there", "tab\\there"},
      {"a\x1b[2K\x1b[1G00:00:00.000 [error] [] FORGED", "a\\u001b[2K\\u001b[1G00:00:00.000 [error] [] FORGED"},
      {std::string("nul\0end", 7), "nul\\u0000end"},
      {"bell\a back\b esc\x1b us\x1f del\x7f", "bell\\u0007 back\\u0008 esc\\u001b us\\u001f del\\u007f"},
      // The escape character itself: a logged "\n" stays two characters.
      {"C:\\new\\table", "C:\\\\new\\\\table"},
      {"\\\n", "\\\\\\n"},
      {"caf\xc3\xa9 \xe2\x82\xac \xc2\xa9 \xe2\x80\xa6 stay", "caf\xc3\xa9 \xe2\x82\xac \xc2\xa9 \xe2\x80\xa6 stay"},
  };
  for (const Case& c : cases) {
    LogEntry e{"", "", "14:03:07.250", "echo", c.text, "", 1};
    EXPECT_EQ(format_log_record(e), "14:03:07.250 [echo] [] " + c.written + "\n") << c.written;
    EXPECT_EQ(unescape_field(c.written), c.text) << c.written;
  }
  LogEntry forged{"x\ny", "r.d.js\n14:03:07.251 [status] [r.d.js", "14:03:07.250", "echo\x1b[2K", "t", "", 1};
  EXPECT_EQ(format_log_record(forged),
            "14:03:07.250 [echo\\u001b[2K] [r.d.js\\n14:03:07.251 [status] [r.d.js / x\\ny] t\n");

  // Two texts never make one record: a real line feed and the two characters
  // backslash and n are told apart, whatever surrounds them.
  const std::string texts[] = {"\n", "\\n", "\\\n", "\\\\n", "\\", "\\u000a", "\x7f", "\\u007f"};
  std::set<std::string> records;
  for (const std::string& text : texts) {
    LogEntry e{"", "", "14:03:07.250", "echo", text, "", 1};
    records.insert(format_log_record(e));
  }
  EXPECT_EQ(records.size(), std::size(texts));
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

// What a macro or an extension page logs reaches log.txt as text only: a
// terminal following the file shows the entry's own prefix and the control
// bytes as escapes, and the file stays text for tools such as grep.
TEST(AppendLog, LogTxtHoldsNoControlBytesButTheLineEnds) {
  TempDir dir;
  const fs::path path = dir.path() / "log.txt";
  auto state = state_logging_to(path);
  const std::string texts[] = {
      "a\x1b[2K\x1b[1G" "00:00:00.000 [error] [] FORGED",
      std::string("before\0after", 12),
      "[browser] \x07\x08\t\x7f done",
      "C:\\new\\ and a real\nline feed",
  };
  {
    RunLogScope run(RunLogTag{"evil\x1b[31m.d.js", "c\r1"});
    for (const std::string& text : texts) append_log(*state, "echo", text);
  }

  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string expected;
  for (const char* text : {
           "a\\u001b[2K\\u001b[1G00:00:00.000 [error] [] FORGED",
           "before\\u0000after",
           "[browser] \\u0007\\u0008\\t\\u007f done",
           "C:\\\\new\\\\ and a real\\nline feed",
       }) {
    expected += "HH:MM:SS.mmm [echo] [evil\\u001b[31m.d.js / c\\r1] " + std::string(text) + "\n";
  }
  ASSERT_EQ(bytes.size(), expected.size()) << bytes;
  for (size_t line = 0, at = 0; at < bytes.size(); ++line) {
    const size_t end = bytes.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    // The time is the clock's; every other byte is as expected.
    EXPECT_EQ(bytes.substr(at + 12, end - at - 12), expected.substr(at + 12, end - at - 12)) << "line " << line;
    at = end + 1;
  }
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(c == '\n' || (byte >= 0x20 && byte != 0x7f)) << "byte " << int(byte);
  }

  // The memory log, which the Logs tab shows, keeps the texts as they came,
  // and each line of the file reads back to its entry.
  const auto entries = state->log_entries.copy();
  const auto lines = read_lines(path);
  ASSERT_EQ(entries.size(), std::size(texts));
  ASSERT_EQ(lines.size(), std::size(texts));
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].text, texts[i]);
    EXPECT_EQ(entries[i].run, "evil\x1b[31m.d.js");
    const std::string prefix = " [echo] [evil\\u001b[31m.d.js / c\\r1] ";
    ASSERT_EQ(lines[i].substr(12, prefix.size()), prefix);
    EXPECT_EQ(unescape_field(lines[i].substr(12 + prefix.size())), texts[i]);
  }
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
// other field, the marker included; what is cut is counted in the marker.
TEST(AppendLog, LongValuesAreCutWithAMarkerSayingHowMuch) {
  const std::string euro = "\xe2\x82\xac";
  struct Case {
    std::string text;
    size_t limit;
    std::string kept;
  };
  const Case cases[] = {
      {std::string(kLogTextLimit, 'a'), kLogTextLimit, std::string(kLogTextLimit, 'a')},
      {std::string(kLogTextLimit + 1, 'a'), kLogTextLimit, std::string(kLogTextLimit - 17, 'a') + "…(18 bytes cut)"},
      {std::string(8 << 20, 'x'), kLogTextLimit, std::string(kLogTextLimit - 22, 'x') + "…(8380438 bytes cut)"},
      // A character across the place of the cut goes whole.
      {std::string(237, 'b') + euro + std::string(20, 'b'), kLogFieldLimit, std::string(237, 'b') + "…(23 bytes cut)"},
      {std::string(kLogFieldLimit + 1, 'b'), kLogFieldLimit, std::string(kLogFieldLimit - 17, 'b') + "…(18 bytes cut)"},
  };
  for (const Case& c : cases) {
    const std::string kept = bounded_log_text(c.text, c.limit);
    EXPECT_EQ(kept, c.kept) << c.text.size();
    EXPECT_LE(kept.size(), c.limit);
  }
  // Wherever the marker's count gains a digit, the whole fills the bound exactly.
  for (size_t size = kLogFieldLimit + 1; size < kLogFieldLimit + 1200; ++size) {
    const std::string kept = bounded_log_text(std::string(size, 'c'), kLogFieldLimit);
    ASSERT_EQ(kept.size(), kLogFieldLimit) << size;
    const size_t prefix = kept.find("…(");
    ASSERT_EQ(kept.substr(prefix), "…(" + std::to_string(size - prefix) + " bytes cut)") << size;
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
  EXPECT_EQ(entry.text.size(), kLogTextLimit);
  for (const std::string* field : {&entry.kind, &entry.color, &entry.run, &entry.call_id}) {
    EXPECT_EQ(*field, bounded_log_text(huge, kLogFieldLimit));
    EXPECT_EQ(field->size(), kLogFieldLimit);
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
