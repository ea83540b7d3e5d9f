/*
 * Checks the host's file methods against the real file system: listings, whole-file and ranged
 * reads and writes, size and existence queries, creating, removing, copying and moving, special
 * folders and parameter errors. The FileMethods fixture runs each of its tests once per Transport
 * value, calling through HostCaller, so the in-process dispatch and the native messaging host must
 * give the same replies. Each fixture test gets its own TempHome and TempDir. The tests outside
 * the fixture start a NativeHostClient directly to see how the running process behaves when a
 * write meets a FIFO, or when a copy is cut short by a signal, a closed output or a stalled file
 * system. marked_temporaries, built on temporary_file_owner, is how those tests see whether a
 * copy's temporary file was left behind.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/file_io.h"
#include "dispatch/host_dispatch.h"
#include "host/files/host_caller.h"
#include "host/files/stalled_file.h"
#include "support/native_client.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/wait.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::write_file;
using test::read_file;
using test::HostCaller;
using test::Transport;

// Wraps a path as the {"path": ...} object that most file methods read their only argument from.
Json path_param(const fs::path& p) { return Json{{"path", p.string()}}; }

// call gives the HostReply so single fields can be checked. text gives the reply as one string,
// and the tests compare it whole: a bare true or false, a compact JSON object, or "error: "
// followed by the message.
class FileMethods : public ::testing::TestWithParam<Transport> {
 protected:
  HostReply call(std::string_view method, const Json& params = Json::object()) { return host_.call(method, params); }
  std::string text(std::string_view method, const Json& params = Json::object()) { return host_.text(method, params); }
  const fs::path& dir() const { return dir_.path(); }

  // These are declared before host_, so they are built before it and outlive it; SpecialFolders
  // expects the host to answer with home_'s folder.
  test::TempHome home_;
  test::TempDir dir_;
  // GetParam picks whether this instance calls in process or through a native messaging host.
  HostCaller host_{GetParam()};
};

// The prefix is empty, and transport_name names each instance after its transport.
INSTANTIATE_TEST_SUITE_P(, FileMethods, ::testing::Values(Transport::InProcess, Transport::NativeMessaging),
                         test::transport_name);

TEST_P(FileMethods, ListingsAreSortedByBytesAndSplitByType) {
  write_file(dir() / "b.txt", "b");
  write_file(dir() / "A.txt", "a");
  write_file(dir() / "\xff.txt", "x");  // not UTF-8: answered with U+FFFD
  fs::create_directory(dir() / "c");
  fs::create_directory_symlink(dir() / "c", dir() / "link");  // a link is not a folder

  // Links count as files here even when they point to folders. Names sort by raw bytes: 'A' (0x41)
  // comes before 'b' (0x62), and the 0xff name comes last, although it is answered with U+FFFD.
  HostReply files = call("get_files", path_param(dir()));
  ASSERT_TRUE(files.ok()) << files.error().text();
  EXPECT_EQ(files.value(), Json::parse(R"({"entries":["A.txt","b.txt","link","\ufffd.txt"],"errorCode":0})"));
  EXPECT_EQ(text("get_directories", path_param(dir())), R"({"entries":["c"],"errorCode":0})");

  // Every listing method fails the same way on a missing path and on a file, with no entries and
  // errorCode 1. An empty folder succeeds with errorCode 0.
  for (const char* method : {"get_files", "get_directories", "get_file_system_entries"}) {
    EXPECT_EQ(text(method, path_param(dir() / "missing")), R"({"entries":[],"errorCode":1})") << method;
    EXPECT_EQ(text(method, path_param(dir() / "b.txt")), R"({"entries":[],"errorCode":1})") << method;
    EXPECT_EQ(text(method, path_param(dir() / "c")), R"({"entries":[],"errorCode":0})") << method;
  }
}

TEST_P(FileMethods, EntriesFilteredByExtensionKeepFolders) {
  // The last name is split into two literals so that "\x84" ends its escape; written as one,
  // "\x84BC" would be read as a single longer hex escape.
  for (const char* name : {"notes.txt", "README.Txt", "txt", "a.txt.bak", "BILD.\xc3\x84" "BC"}) {
    write_file(dir() / name, "x");
  }
  fs::create_directory(dir() / "sub");
  fs::create_directory(dir() / "sub.dir");
  // The answer whenever extensions gives no usable string: an empty array, an array of only
  // non-strings, a bare string, or no member at all.
  const std::string all = R"({"entries":["BILD.ÄBC","README.Txt","a.txt.bak","notes.txt","sub","sub.dir","txt"],"errorCode":0})";
  // Matching ignores case, also beyond ASCII ("äbc" matches "ÄBC"). Leading dots are optional, so
  // ".TXT", "..txt" and "bak" all work. Only the last extension counts, so "txt" and "a.txt.bak"
  // do not match ".TXT". Folders are always kept, and non-string items such as 5 or null are
  // ignored.
  struct Case {
    Json extensions;
    std::string expected;
  } cases[] = {
      {Json::array({".TXT"}), R"({"entries":["README.Txt","notes.txt","sub","sub.dir"],"errorCode":0})"},
      {Json::array({"..txt", 5, nullptr}), R"({"entries":["README.Txt","notes.txt","sub","sub.dir"],"errorCode":0})"},
      {Json::array({"\xc3\xa4" "bc", "bak"}), R"({"entries":["BILD.ÄBC","a.txt.bak","sub","sub.dir"],"errorCode":0})"},
      {Json::array(), all},
      {Json::array({7}), all},
      {Json("txt"), all},
      {Json(), all},
  };
  for (const auto& c : cases) {
    Json params = path_param(dir());
    // A null case leaves the member out entirely, so it tests the absent parameter rather than a
    // JSON null.
    if (!c.extensions.is_null()) params["extensions"] = c.extensions;
    EXPECT_EQ(text("get_file_system_entries", params), c.expected) << to_compact_json(c.extensions);
  }
}

TEST_P(FileMethods, WholeFileReadsAndWrites) {
  const fs::path t = dir() / "t.txt";
  // The write methods answer a bare true or false, not an errorCode object. The content is UTF-8,
  // with "é" as C3 A9.
  EXPECT_EQ(text("write_all_text", {{"path", t.string()}, {"content", "h\xc3\xa9llo\n"}}), "true");
  EXPECT_EQ(text("append_all_text", {{"path", t.string()}, {"content", "more"}}), "true");
  EXPECT_EQ(read_file(t), "h\xc3\xa9llo\nmore");
  EXPECT_EQ(text("read_all_text", path_param(t)), "{\"content\":\"h\xc3\xa9llo\\nmore\",\"errorCode\":0}");
  // Writing empty content truncates the existing file to zero bytes.
  EXPECT_EQ(text("write_all_text", {{"path", t.string()}, {"content", ""}}), "true");
  EXPECT_EQ(fs::file_size(t), 0u);

  const fs::path b = dir() / "b.bin";
  // "AAEC/w==" decodes to 00 01 02 FF and "gA==" to 80. The file then holds five bytes, which read
  // back as "AAEC/4A=".
  EXPECT_EQ(text("write_all_bytes", {{"path", b.string()}, {"content", "AAEC/w=="}}), "true");
  EXPECT_EQ(text("append_all_bytes", {{"path", b.string()}, {"content", "gA=="}}), "true");
  EXPECT_EQ(read_file(b), std::string("\x00\x01\x02\xff\x80", 5));
  // Not UTF-8: only the byte reader takes it.
  EXPECT_EQ(text("read_all_text", path_param(b)), R"({"content":"","errorCode":1})");
  EXPECT_EQ(text("read_all_bytes", path_param(b)), R"({"content":"AAEC/4A=","errorCode":0})");

  // Content that is not base64 touches no file.
  const fs::path nb = dir() / "never.bin";
  // "!!" is not base64, and "AAE" lacks its padding; both are refused before any file is created.
  EXPECT_EQ(text("write_all_bytes", {{"path", nb.string()}, {"content", "!!"}}), "false");
  EXPECT_EQ(text("append_all_bytes", {{"path", nb.string()}, {"content", "AAE"}}), "false");
  EXPECT_FALSE(fs::exists(nb));
  // A trailing newline also makes the content invalid, and b.bin keeps its five bytes, so decoding
  // comes before the file is opened for truncation.
  EXPECT_EQ(text("write_all_bytes", {{"path", b.string()}, {"content", "Zm9v\n"}}), "false");
  EXPECT_EQ(read_file(b), std::string("\x00\x01\x02\xff\x80", 5));

  // Failures: missing file, missing parent folder, a folder.
  EXPECT_EQ(text("read_all_text", path_param(dir() / "none")), R"({"content":"","errorCode":1})");
  // A folder given to a whole-file read fails with errorCode 1, just like a missing file.
  EXPECT_EQ(text("read_all_bytes", path_param(dir())), R"({"content":"","errorCode":1})");
  // Writes do not create missing parent folders.
  EXPECT_EQ(text("write_all_text", {{"path", (dir() / "no/such/x").string()}, {"content", "x"}}), "false");
  EXPECT_EQ(text("append_all_text", {{"path", dir().string()}, {"content", "x"}}), "false");
}

// The four methods that write a whole file or append to one; both FIFO tests run over all of them.
constexpr const char* kWriteMethods[] = {"write_all_text", "write_all_bytes", "append_all_text", "append_all_bytes"};

// A write, whole or appended, never waits for another program and never
// writes into one: a FIFO is refused at once, a reader there or not, and
// stays a FIFO. A device is written as the shell writes it, so /dev/null
// takes the text.
TEST_P(FileMethods, WritesRefuseAFifoAndWriteADevice) {
  const fs::path fifo = dir() / "fifo.txt";
  ASSERT_TRUE(test::make_fifo(fifo));
  // The non-blocking open succeeds without a writer. With this reader present, an open for writing
  // would succeed, so each "false" below is the host refusing the FIFO itself.
  const UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  for (const char* method : kWriteMethods) {
    EXPECT_EQ(text(method, {{"path", fifo.string()}, {"content", "AAEC"}}), "false") << method;
  }
  // A copy onto the FIFO with a missing source must also fail without writing into it.
  EXPECT_EQ(text("copy_file", {{"sourcePath", (dir() / "none").string()}, {"targetPath", fifo.string()}}), "false");
  char byte = 0;
  // With no writer left, a non-blocking read returns 0, or -1 if it would block; either way, no
  // byte arrived.
  EXPECT_LE(::read(reader.get(), &byte, 1), 0) << "the reader got what was written";
  EXPECT_TRUE(fs::is_fifo(fifo));

  // Character devices are accepted. /dev/null takes every write and append, and afterwards it is
  // still a device and not a regular file.
  for (const char* method : kWriteMethods) {
    EXPECT_EQ(text(method, {{"path", "/dev/null"}, {"content", "AAEC"}}), "true") << method;
  }
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// Nothing reads the FIFO: each write is refused at once, holds none of the
// requests after it, and the host ends when its input does, as a shell
// pipeline's host must.
TEST(NativeHostWrites, WritesOntoAFifoWithoutAReaderAnswerAtOnceAndTheHostEnds) {
  test::TempDir dir;
  const fs::path fifo = dir.path() / "fifo.txt";
  ASSERT_TRUE(test::make_fifo(fifo));
  test::NativeHostClient host;
  ASSERT_TRUE(host.started());
  // Each call gets the next id, so every reply can be matched to its request.
  int id = 0;
  bool answered = true;
  for (const char* method : kWriteMethods) {
    const auto reply = host.call(method, {{"path", fifo.string()}, {"content", "AAEC"}}, ++id);
    answered = reply.has_value();
    // Stops at the first call left unanswered, so one hang is reported once instead of once per
    // method.
    if (!answered) {
      ADD_FAILURE() << method << " was not answered";
      break;
    }
    EXPECT_EQ(to_compact_json(*reply), "{\"id\":" + std::to_string(id) + ",\"result\":false}") << method;
  }
  // Answering get_version after the writes shows that the host still reads requests.
  if (answered) {
    const auto version = host.call("get_version", Json::object(), ++id);
    EXPECT_TRUE(version && version->contains("result")) << "a request after the writes";
  }
  // Closing the input must end the host with status 0, and the FIFO stays a FIFO.
  host.close_input();
  EXPECT_EQ(host.wait_exit(), 0) << host.stderr_text();
  EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_P(FileMethods, RangeReadsOfALargeFile) {
  std::string content(600000, '\0');
  // The pattern (i*7 + i/251) & 0xff avoids a short period, so a range read from a shifted offset
  // would not match. For example, i=251 gives (1757+1) & 0xff = 222.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  const fs::path big = dir() / "big.bin";
  write_file(big, content);

  // A read covers at most 524288 bytes, the value get_max_file_range answers. A start of 524288
  // gives the remaining 75712 bytes, and 599999 gives the last byte. Starts at or past the end
  // give an empty range where rangeStart equals rangeEnd, so 700000 is not clamped. A negative,
  // fractional or string start counts as absent, that is 0.
  struct Case {
    Json start;  // null: absent
    uint64_t range_start, range_end;
  } cases[] = {
      {Json(), 0, 524288},          {Json(524288), 524288, 600000}, {Json(600000), 600000, 600000},
      {Json(700000), 700000, 700000}, {Json(-5), 0, 524288},        {Json(1.5), 0, 524288},
      {Json("10"), 0, 524288},      {Json(599999), 599999, 600000},
  };
  for (const auto& c : cases) {
    Json params = path_param(big);
    if (!c.start.is_null()) params["rangeStart"] = c.start;
    HostReply r = call("read_file_range", params);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->at("rangeStart"), c.range_start) << to_compact_json(c.start);
    EXPECT_EQ(r->at("rangeEnd"), c.range_end) << to_compact_json(c.start);
    auto bytes = base64_decode(r->at("buffer").get<std::string>());
    ASSERT_TRUE(bytes.ok());
    // The guard is needed because substr throws for a start past the end, here 700000. Those
    // starts expect an empty buffer.
    std::string expected = c.range_start < content.size() ? content.substr(c.range_start, c.range_end - c.range_start) : "";
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), expected) << to_compact_json(c.start);
  }

  // Reading on from each "rangeEnd" until the buffer is empty gives the file.
  std::string joined;
  uint64_t next = 0;
  // Three rounds are enough: 0 to 524288, then to 600000, then an empty buffer at 600000. The cap
  // of five only keeps a wrong rangeEnd from looping forever.
  for (int rounds = 0; rounds < 5; ++rounds) {
    HostReply r = call("read_file_range", {{"path", big.string()}, {"rangeStart", next}});
    ASSERT_TRUE(r.ok());
    auto bytes = base64_decode(r->at("buffer").get<std::string>());
    if (bytes->empty()) break;
    joined.append(bytes->begin(), bytes->end());
    next = r->at("rangeEnd").get<uint64_t>();
  }
  EXPECT_EQ(joined, content);

  EXPECT_EQ(text("get_max_file_range"), "524288");
  // Unlike the whole-file reads, range reads report failure as an error carrying the OS message
  // and errno.
  EXPECT_EQ(text("read_file_range", path_param(dir() / "none")), "error: No such file or directory (os error 2)");
  EXPECT_EQ(text("read_file_range", path_param(dir())), "error: Is a directory (os error 21)");
}

TEST_P(FileMethods, SizeInformationAndExistence) {
  const fs::path f = dir() / "f.txt";
  write_file(f, "12345");
  fs::create_directory(dir() / "d");
  fs::create_directory_symlink(dir() / "d", dir() / "dlink");
  // UTIME_OMIT leaves the access time alone; the modification time becomes 1700000000 s and
  // 123987654 ns.
  timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123987654}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);

  EXPECT_EQ(text("get_file_size", path_param(f)), "5");
  // lastWriteTime is in milliseconds and truncated, not rounded: 1700000000*1000 + 123, because
  // 123987654 ns gives 123 ms.
  EXPECT_EQ(text("get_file_system_entry_info", path_param(f)),
            R"({"isDirectory":false,"lastWriteTime":1700000000123,"length":5})");
  // Entry info follows a link to a folder and reports the folder.
  HostReply info = call("get_file_system_entry_info", path_param(dir() / "dlink"));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->at("isDirectory"), true);
  EXPECT_GT(info->at("lastWriteTime").get<uint64_t>(), 0u);

  // A modification time before 1970 is answered as 0.
  times[1] = {-5, 0};  // before 1970
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  EXPECT_EQ(text("get_file_system_entry_info", path_param(f)),
            R"({"isDirectory":false,"lastWriteTime":0,"length":5})");

  EXPECT_EQ(text("get_file_size", path_param(dir() / "none")), "error: No such file or directory (os error 2)");
  EXPECT_EQ(text("get_file_system_entry_info", path_param(dir() / "none")),
            "error: No such file or directory (os error 2)");

  // Existence checks follow links, so dlink counts as a folder; a folder is never a file, and a
  // missing path is neither.
  struct Case {
    fs::path path;
    bool is_file, is_dir;
  } cases[] = {{f, true, false}, {dir() / "d", false, true}, {dir() / "dlink", false, true},
               {dir() / "none", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(text("file_exists", path_param(c.path)), c.is_file ? "true" : "false") << c.path;
    EXPECT_EQ(text("directory_exists", path_param(c.path)), c.is_dir ? "true" : "false") << c.path;
  }
}

TEST_P(FileMethods, CreateRemoveAndDelete) {
  const fs::path nested = dir() / "x/y/z";
  // create_directory makes missing parents as well. Repeating it on a folder that exists still
  // answers true. A file in the way, or a path through a file, fails.
  EXPECT_EQ(text("create_directory", path_param(nested)), "true");
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(text("create_directory", path_param(nested)), "true");
  write_file(dir() / "file", "x");
  EXPECT_EQ(text("create_directory", path_param(dir() / "file")), "false");
  EXPECT_EQ(text("create_directory", path_param(dir() / "file/sub")), "false");

  // A link to a folder goes, the folder's content stays.
  const fs::path keep = dir() / "keep";
  write_file(keep / "inside.txt", "x");
  fs::create_directory_symlink(keep, dir() / "keep-link");
  // Removing a link to a folder removes only the link.
  EXPECT_EQ(text("remove_directory", path_param(dir() / "keep-link")), "true");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "keep-link")));
  EXPECT_TRUE(fs::exists(keep / "inside.txt"));

  // Links inside a removed folder are not followed.
  fs::create_directory_symlink(keep, nested / "link-out");
  write_file(dir() / "x/file.txt", "x");
  EXPECT_EQ(text("remove_directory", path_param(dir() / "x")), "true");
  EXPECT_FALSE(fs::exists(dir() / "x"));
  EXPECT_TRUE(fs::exists(keep / "inside.txt"));

  // remove_directory refuses a plain file and leaves it in place; a missing path fails too.
  EXPECT_EQ(text("remove_directory", path_param(dir() / "file")), "false");
  EXPECT_TRUE(fs::exists(dir() / "file"));
  EXPECT_EQ(text("remove_directory", path_param(dir() / "none")), "false");

  // delete_file refuses a folder. A second delete of the same file fails because it is gone.
  EXPECT_EQ(text("delete_file", path_param(keep)), "false");
  EXPECT_EQ(text("delete_file", path_param(dir() / "file")), "true");
  EXPECT_FALSE(fs::exists(dir() / "file"));
  EXPECT_EQ(text("delete_file", path_param(dir() / "file")), "false");
}

// However a link to a folder is spelled, a destructive method removes the link
// or fails: the folder behind it keeps its content.
TEST_P(FileMethods, NothingIsDeletedThroughALinkToAFolder) {
  const fs::path real = dir() / "real";
  const fs::path link = dir() / "link";
  // Rebuilds the real folder, with one file and one subfolder, and the link to it before every
  // case, since a case may remove either of them.
  auto make_fixture = [&] {
    fs::remove_all(real);
    fs::remove(link);
    write_file(real / "inside.txt", "x");
    fs::create_directory(real / "sub");
    fs::create_directory_symlink(real, link);
  };
  // Spellings that name the link itself, even with trailing slashes, remove just the link.
  // Spellings ending in "." or ".." name a folder through its own path and are refused; "link/.."
  // is dir() itself. "real/" removes the real folder and leaves the link dangling.
  struct Case {
    std::string path;
    const char* answer;
    bool link_stays;
    bool real_stays;
  } cases[] = {
      {"link", "true", false, true},
      {"link/", "true", false, true},
      {"link//", "true", false, true},
      {"link/.", "false", true, true},
      {"link/./", "false", true, true},
      {"link/..", "false", true, true},  // the folder holding the test itself
      {"real/.", "false", true, true},
      {"real/sub/..", "false", true, true},
      {"real/", "true", true, false},
  };
  for (const auto& c : cases) {
    make_fixture();
    // The path is joined as text rather than with fs::path, so its slashes and dots stay exactly
    // as written.
    EXPECT_EQ(text("remove_directory", path_param(dir().string() + "/" + c.path)), c.answer) << c.path;
    // symlink_status sees the link even when it dangles, which happens after "real/" removes its
    // target.
    EXPECT_EQ(fs::is_symlink(fs::symlink_status(link)), c.link_stays) << c.path;
    EXPECT_EQ(fs::exists(real / "inside.txt") && fs::is_directory(real / "sub"), c.real_stays) << c.path;
  }

  // Every other destructive method, given the link spelled with "/", "/." or "//", fails. It
  // changes neither the link nor the file and subfolder behind it.
  for (const char* suffix : {"/", "/.", "//"}) {
    make_fixture();
    const std::string path = link.string() + suffix;
    EXPECT_EQ(text("delete_file", path_param(path)), "false") << suffix;
    EXPECT_EQ(text("move_file", {{"sourcePath", path}, {"targetPath", (dir() / "moved").string()}}), "false")
        << suffix;
    EXPECT_EQ(text("copy_file", {{"sourcePath", (real / "inside.txt").string()}, {"targetPath", path}}), "false")
        << suffix;
    EXPECT_EQ(text("write_all_text", {{"path", path}, {"content", "x"}}), "false") << suffix;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link))) << suffix;
    EXPECT_EQ(read_file(real / "inside.txt"), "x") << suffix;
    EXPECT_TRUE(fs::is_directory(real / "sub")) << suffix;
  }
}

TEST_P(FileMethods, CopyAndMove) {
  const fs::path a = dir() / "a.sh";
  write_file(a, "#!/bin/sh\n");
  // The source is 0750 and the existing target 0640, so the check after the copy can tell whose
  // bits were kept.
  fs::permissions(a, fs::perms(0750));
  const fs::path b = dir() / "b.sh";
  write_file(b, "an older and longer content");

  auto pair = [](const fs::path& s, const fs::path& t) { return Json{{"sourcePath", s.string()}, {"targetPath", t.string()}}; };
  fs::permissions(b, fs::perms(0640));
  EXPECT_EQ(text("copy_file", pair(a, b)), "true");
  EXPECT_EQ(read_file(b), "#!/bin/sh\n");
  // As cp leaves them: a new file gets the source's bits, a file there keeps its own.
  EXPECT_EQ(fs::status(b).permissions(), fs::perms(0640));
  EXPECT_EQ(text("copy_file", pair(a, dir() / "new.sh")), "true");
  EXPECT_EQ(fs::status(dir() / "new.sh").permissions(), fs::perms(0750));
  EXPECT_EQ(read_file(a), "#!/bin/sh\n");

  // Copying a file onto itself keeps it whole.
  EXPECT_EQ(text("copy_file", pair(a, a)), "false");
  EXPECT_EQ(read_file(a), "#!/bin/sh\n");
  // A missing source, a folder as source, and a target in a missing folder all fail.
  EXPECT_EQ(text("copy_file", pair(dir() / "none", b)), "false");
  EXPECT_EQ(text("copy_file", pair(dir(), dir() / "folder-copy")), "false");
  EXPECT_EQ(text("copy_file", pair(a, dir() / "no/such/target")), "false");

  const fs::path c = dir() / "c.sh";
  EXPECT_EQ(text("move_file", pair(b, c)), "true");
  EXPECT_FALSE(fs::exists(b));
  EXPECT_EQ(read_file(c), "#!/bin/sh\n");
  // The second move fails because b is gone, and c keeps the content it got from the first move.
  EXPECT_EQ(text("move_file", pair(b, c)), "false");
  EXPECT_EQ(read_file(c), "#!/bin/sh\n");
}

// The names in `folder` that the program's whole-file writes give their
// temporary files.
std::vector<std::string> marked_temporaries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // An empty result means no copy left a temporary file in this folder.
    if (temporary_file_owner(name)) names.push_back(name);
  }
  return names;
}

// A copy writes the file that the target names, as an open for writing
// reaches it: through a link, the link stays and its file gets the copy.
// A target the user may not write stays as it is. No temporary file is left.
TEST_P(FileMethods, ACopyReplacesTheFileTheTargetNames) {
  const fs::path source = dir() / "source.txt";
  write_file(source, "new");
  auto pair = [](const fs::path& s, const fs::path& t) { return Json{{"sourcePath", s.string()}, {"targetPath", t.string()}}; };

  const fs::path linked = dir() / "linked.txt";
  const fs::path link = dir() / "link.txt";
  write_file(linked, "old");
  // The link target is relative, so it resolves against the link's own folder.
  fs::create_symlink("linked.txt", link);
  EXPECT_EQ(text("copy_file", pair(source, link)), "true");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_EQ(read_file(linked), "new");

  const fs::path kept = dir() / "read-only.txt";
  write_file(kept, "old");
  fs::permissions(kept, fs::perms(0444));
  // A user whose rights override 0444, such as root, could write the file, so the refusal is
  // checked only when access says it is read-only.
  if (::access(kept.c_str(), W_OK) != 0) {
    EXPECT_EQ(text("copy_file", pair(source, kept)), "false");
    EXPECT_EQ(read_file(kept), "old");
  }
  // Neither the copy through the link nor the refused copy may leave a temporary file behind.
  EXPECT_EQ(marked_temporaries(dir()), std::vector<std::string>{});
}

TEST_P(FileMethods, MoveAcrossFileSystemsCopiesThenDeletes) {
  struct stat shm{};
  struct stat tmp{};
  // A move within one file system would be a rename, so the test needs a writable /dev/shm on a
  // different device from the temporary folder.
  if (::stat("/dev/shm", &shm) != 0 || ::access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no writable /dev/shm";
  ASSERT_EQ(::stat(dir().c_str(), &tmp), 0);
  if (shm.st_dev == tmp.st_dev) GTEST_SKIP() << "/dev/shm and the temporary folder share a file system";

  // mkdtemp fills in the XXXXXX in place, so pattern names the new folder afterwards.
  char pattern[] = "/dev/shm/ostrel-move-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path other = pattern;
  const fs::path src = other / "moved.txt";
  write_file(src, "across");
  fs::permissions(src, fs::perms(0604));
  const fs::path dst = dir() / "arrived.txt";
  EXPECT_EQ(text("move_file", {{"sourcePath", src.string()}, {"targetPath", dst.string()}}), "true");
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(read_file(dst), "across");
  // The copy across file systems keeps the source's permission bits, 0604, as a rename would.
  EXPECT_EQ(fs::status(dst).permissions(), fs::perms(0604));

  // The copy stays when the source cannot be deleted afterwards.
  const fs::path stuck = other / "stuck.txt";
  write_file(stuck, "stays");
  // With 0500, entries in the folder cannot be removed, so the delete fails after the copy has
  // succeeded. A privileged user bypasses this, so that case is skipped then.
  fs::permissions(other, fs::perms(0500));
  bool privileged = ::access(other.c_str(), W_OK) == 0;
  if (!privileged) {
    EXPECT_EQ(text("move_file", {{"sourcePath", stuck.string()}, {"targetPath", (dir() / "copy.txt").string()}}),
              "false");
    EXPECT_TRUE(fs::exists(stuck));
    // The answer is false, yet copy.txt holds the content: the finished copy is kept, not rolled
    // back.
    EXPECT_EQ(read_file(dir() / "copy.txt"), "stays");
  }
  // Write permission is given back so that remove_all can clean up.
  fs::permissions(other, fs::perms(0700));
  fs::remove_all(other);
}

TEST_P(FileMethods, SpecialFolders) {
  // Folder 0 is the home folder. Folder 1 is an error until user-dirs.dirs names it; then $HOME is
  // expanded and the non-ASCII name is kept.
  EXPECT_EQ(text("get_special_folder_path", {{"folder", 0}}), Json(home_.home().string()).dump());
  EXPECT_EQ(text("get_special_folder_path", {{"folder", 1}}), "error: Special folder not available");
  write_file(home_.home() / ".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Arbeitsfläche\"\n");
  EXPECT_EQ(text("get_special_folder_path", {{"folder", 1}}),
            Json((home_.home() / "Arbeitsfläche").string()).dump());

  EXPECT_EQ(text("get_special_folder_path", {{"folder", 2}}), "error: Unknown special folder 2");
  // A numeric string, a negative number, 1.0 and null are all treated as missing, even though 1.0
  // equals a valid number.
  for (const Json& bad : {Json("0"), Json(-1), Json(1.0), Json(nullptr)}) {
    EXPECT_EQ(text("get_special_folder_path", {{"folder", bad}}), "error: Missing numeric param 'folder'")
        << to_compact_json(bad);
  }
  EXPECT_EQ(text("get_special_folder_path"), "error: Missing numeric param 'folder'");
}

TEST_P(FileMethods, MissingStringParameters) {
  for (const char* method :
       {"get_files", "get_directories", "get_file_system_entries", "get_file_system_entry_info", "directory_exists",
        "file_exists", "create_directory", "remove_directory", "delete_file", "read_all_text", "read_all_bytes",
        "write_all_text", "append_all_text", "write_all_bytes", "append_all_bytes", "read_file_range",
        "get_file_size"}) {
    // An absent path and a non-string path give the same message.
    EXPECT_EQ(text(method), "error: Missing string param 'path'") << method;
    EXPECT_EQ(text(method, {{"path", 5}}), "error: Missing string param 'path'") << method;
  }
  const std::string p = (dir() / "never.txt").string();
  for (const char* method : {"write_all_text", "append_all_text", "write_all_bytes", "append_all_bytes"}) {
    // The write methods also need a string content; an array counts as missing, and no call
    // creates the file.
    EXPECT_EQ(text(method, {{"path", p}}), "error: Missing string param 'content'") << method;
    EXPECT_EQ(text(method, {{"path", p}, {"content", Json::array()}}), "error: Missing string param 'content'");
  }
  EXPECT_FALSE(fs::exists(p));
  for (const char* method : {"copy_file", "move_file"}) {
    // copy_file and move_file each report whichever of sourcePath or targetPath is missing.
    EXPECT_EQ(text(method, {{"targetPath", p}}), "error: Missing string param 'sourcePath'") << method;
    EXPECT_EQ(text(method, {{"sourcePath", p}}), "error: Missing string param 'targetPath'") << method;
  }
}

TEST_P(FileMethods, PathsWithNulBytesFail) {
  // Cut at the NUL, the path would name dir/a.
  const std::string nul_path = (dir() / "a").string() + std::string(1, '\0') + "b";
  write_file(dir() / "x", "x");
  // Writes, appends, create_directory and copies onto a path with a NUL all fail, and dir/a never
  // appears, so the path is not silently cut at the NUL.
  EXPECT_EQ(text("write_all_text", {{"path", nul_path}, {"content", "x"}}), "false");
  EXPECT_EQ(text("append_all_bytes", {{"path", nul_path}, {"content", "eA=="}}), "false");
  EXPECT_EQ(text("create_directory", path_param(nul_path)), "false");
  EXPECT_FALSE(fs::exists(dir() / "a"));
  EXPECT_EQ(text("copy_file", {{"sourcePath", (dir() / "x").string()}, {"targetPath", nul_path}}), "false");
  EXPECT_FALSE(fs::exists(dir() / "a"));
  // file_exists answers false for a path with a trailing NUL, although x exists.
  EXPECT_EQ(text("file_exists", path_param((dir() / "x").string() + std::string(1, '\0'))), "false");
  // get_file_size reports EINVAL, errno 22.
  EXPECT_EQ(text("get_file_size", path_param(nul_path)), "error: Invalid argument (os error 22)");
  // A listing of a folder path with a trailing NUL fails with errorCode 1.
  EXPECT_EQ(text("get_files", path_param(dir().string() + std::string(1, '\0'))), R"({"entries":[],"errorCode":1})");
}

// A read that never ends (a device) or a file above the bound fails instead of
// taking all memory; files the system reports as empty are still read whole.
// A copy that the end of its process cuts short (SIGKILL, as Chromium sends
// it, or a crash) leaves the target as it was: the copy goes to a temporary
// file beside it, renamed onto it only once complete. The next copy into the
// folder removes what the cut one left there.
TEST(CopyCutShort, LeavesTheTargetWhole) {
  test::TempDir dir;
  const fs::path source = dir.path() / "big.bin";
  const fs::path target = dir.path() / "notes.txt";
  // 256 MiB, far more than gets written before the kill.
  constexpr uintmax_t kSize = uintmax_t{256} << 20;
  const std::string old_text = "the user's text";
  {
    // Sparse, with a mark at its end: quick to make, and a whole copy shows.
    std::ofstream(source) << "";
    // Resizing to kSize - 4 and then appending the four bytes "tail" makes exactly kSize bytes,
    // all holes except the end.
    fs::resize_file(source, kSize - 4);
    std::ofstream(source, std::ios::app) << "tail";
  }
  write_file(target, old_text);
  // Sums the sizes of everything in the folder except the source, the target and any temporary
  // file alike, to see that the copy has started writing.
  const auto written = [&] {
    uintmax_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      std::error_code ec;
      if (entry.path() != source) bytes += entry.file_size(ec);
    }
    return bytes;
  };

  test::NativeHostClient host;
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(host.send_body(to_compact_json(Json{
      {"id", 1}, {"method", "copy_file"}, {"params", {{"sourcePath", source.string()}, {"targetPath", target.string()}}}})));
  // Under way: its bytes land in the folder.
  ASSERT_TRUE(test::wait_until([&] { return written() > (1u << 20); }, std::chrono::seconds(60)));
  // SIGKILL cannot be caught, so the host gets no chance to clean up.
  ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
  host.wait_exit();
  const uintmax_t size = fs::file_size(target);
  // The target must be either whole (all kSize bytes) or untouched, never a partial copy.
  EXPECT_TRUE(size == kSize || read_file(target) == old_text) << size << " bytes";

  const fs::path small = dir.path() / "small.txt";
  write_file(small, "small");
  // This copy runs in process into the same folder. Its success, and the empty temporary list
  // after it, show that it removed what the killed copy left.
  EXPECT_EQ(host_dispatch("copy_file", {{"sourcePath", small.string()}, {"targetPath", target.string()}}).value(),
            Json(true));
  EXPECT_EQ(read_file(target), "small");
  EXPECT_EQ(marked_temporaries(dir.path()), std::vector<std::string>{});
}

// Every end of the host that the host runs itself removes the temporary file
// of a copy under way: SIGTERM, SIGINT and the output's reader gone stop the
// copy, which removes it; a copy held in a read that no stop reaches (a file
// system that stopped answering) is ended by the quick end after the grace,
// which removes it too. The target keeps its text; the host ends with 0.
TEST(CopyCutShort, EveryEndOfTheHostRemovesItsTemporaryFile) {
  // One case for each way the host can be ended while a copy runs; each case gets a fresh folder
  // and host.
  enum class End { sigterm, sigint, output_gone, quick_end };
  const std::pair<End, const char*> ends[] = {{End::sigterm, "SIGTERM"},
                                              {End::sigint, "SIGINT"},
                                              {End::output_gone, "the output's reader gone"},
                                              {End::quick_end, "the quick end of a copy that no stop reaches"}};
  for (const auto& [end, name] : ends) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    const fs::path target = dir.path() / "notes.txt";
    const std::string old_text = "the user's text";
    write_file(target, old_text);
    const auto temporary_bytes = [&] {
      uintmax_t bytes = 0;
      for (const std::string& temporary : marked_temporaries(dir.path())) {
        std::error_code ec;
        bytes += fs::file_size(dir.path() / temporary, ec);
      }
      return bytes;
    };

    test::NativeHostClient host;
    ASSERT_TRUE(host.started());
    // Goes before the host: a read it holds keeps the host from ending.
    std::optional<test::StalledFile> stalled;
    fs::path source = dir.path() / "big.bin";
    if (end == End::quick_end) {
      stalled.emplace(dir.path() / "stalled", 4u << 20);
      // Without the right to mount, this end is left out with a printed note instead of a failure.
      if (!stalled->mounted()) {
        std::printf("[ left out ] %s: no right to mount a file system\n", name);
        continue;
      }
      source = stalled->file();
    } else {
      // Sparse: quick to make, far longer to copy than any end takes.
      std::ofstream(source) << "";
      // 64 GiB sparse, so the copy is still running whichever end comes.
      fs::resize_file(source, uintmax_t{64} << 30);
    }
    ASSERT_TRUE(host.send_body(
        to_compact_json(Json{{"id", 1},
                             {"method", "copy_file"},
                             {"params", {{"sourcePath", source.string()}, {"targetPath", target.string()}}}})));
    // Under way: its bytes land in the temporary file.
    ASSERT_TRUE(test::wait_until([&] { return temporary_bytes() >= (1u << 20); }, std::chrono::seconds(60)));
    switch (end) {
      case End::sigterm: ASSERT_EQ(::kill(host.pid(), SIGTERM), 0); break;
      case End::sigint: ASSERT_EQ(::kill(host.pid(), SIGINT), 0); break;
      // Closing the host's output leaves its writes with no reader; the host must treat this as an
      // end and stop the copy.
      case End::output_gone: host.close_output(); break;
      case End::quick_end:
        // Waits until the host's read is stuck, then sends SIGTERM. The stop cannot reach the
        // read, so only the quick end after the grace can remove the temporary file, and it must
        // do so within 10 s while the read is still held.
        ASSERT_TRUE(stalled->wait_until_stalled(std::chrono::seconds(60)));
        ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
        // The read holds the host's end until the file system answers, as a
        // hung network file system holds it; the quick end has come by then.
        EXPECT_TRUE(test::wait_until([&] { return marked_temporaries(dir.path()).empty(); }, std::chrono::seconds(10)));
        // Releases the stalled file system so the held read returns and the host can finish.
        stalled.reset();
        break;
    }
    // Whichever way it ends, the host must leave with 0, with no temporary file left and the
    // target's old text intact.
    EXPECT_EQ(host.wait_exit(10000), 0) << host.stderr_text();
    EXPECT_EQ(marked_temporaries(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(read_file(target), old_text);
  }
}

TEST(WholeFileReads, StopAtTheirBound) {
  test::TempDir dir;
  const fs::path f = dir.path() / "ten";
  write_file(f, "0123456789");
  // /dev/zero never ends and passes any bound. The ten-byte file fits a bound of 10 but not 9.
  // /proc/self/status, reported as empty, is still read whole.
  struct Case {
    fs::path path;
    size_t bound;
    bool ok;
  } cases[] = {
      {"/dev/zero", 1 << 20, false}, {f, 10, true}, {f, 9, false}, {"/proc/self/status", 1 << 20, true},
  };
  for (const auto& c : cases) {
    int err = 0;
    auto read = read_file_string(c.path, &err, c.bound);
    EXPECT_EQ(read.ok(), c.ok) << c.path << " " << c.bound;
    if (read.ok()) {
      EXPECT_FALSE(read->empty()) << c.path;
    } else {
      // Any read over its bound fails with EFBIG and the message "File too large (os error 27)".
      EXPECT_EQ(err, EFBIG) << c.path;
      EXPECT_EQ(read.error().text(), "File too large (os error 27)") << c.path;
    }
  }
}

TEST(FileDispatch, UnknownNamesAndRunProcessRoute) {
  // An empty method name is unknown, and the message ends right after the colon.
  EXPECT_EQ(host_dispatch("", Json::object()).error().text(), "Unknown method: ");
  // run_process is routed, as its own parameter error shows.
  EXPECT_EQ(host_dispatch("run_process", Json::object()).error().text(), "Missing string param 'fileName'");
  // get_max_file_range ignores its params, even when they are not an object.
  EXPECT_EQ(to_compact_json(host_dispatch("get_max_file_range", Json("not an object")).value()), "524288");
}

}  // namespace
}  // namespace ostrel
