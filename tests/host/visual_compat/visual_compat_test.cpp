// The stored visual-compatibility reports and the chart capture, against a
// private X server and a private home.
#include "visual_compat/visual_compat.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "dispatch/host_dispatch.h"
#include "png/png_codec.h"
#include "support/native_client.h"
#include "support/private_display.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/test_window.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::PrivateDisplay;
using test::TempHome;

// The one error text every refused save gives, whatever the reason: a malformed report, an
// identity other than the stored one, an oversized report or a missing "report" key.
constexpr std::string_view kRefused =
    "visual compatibility: invalid report or machine identity changed; run the check again";

// Binary mode keeps the bytes exact, so the comparisons with expected JSON and with the identity
// text are byte for byte.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes it, so a
// read on the next line sees the whole text; any earlier content is truncated.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A private display, home and temporary folder for one test.
class VisualCompat : public ::testing::Test {
 protected:
  // TMPDIR points at this test's own folder, which is why the capture test finds its PNG under
  // tmp_ rather than the system temporary folder.
  void SetUp() override {
    ASSERT_TRUE(display_.ok());
    env_.set("TMPDIR", tmp_.path().string());
  }
  // visual_compat_dir() must equal this folder, so the identity and report files are looked for
  // here.
  fs::path folder() const { return home_.data_folder(); }
  fs::path report_file() const { return folder() / "visual-compatibility.json"; }
  fs::path id_file() const { return folder() / "visual-machine-id.txt"; }

  // A failed get is recorded as a non-fatal failure and answered with an empty string, so the
  // calling test goes on and fails on its own checks; the first call also creates the identity
  // file.
  std::string machine_id() {
    auto state = host_dispatch("get_visual_compatibility", Json::object());
    EXPECT_TRUE(state) << state.error().text();
    return state ? (*state)["machineId"].get<std::string>() : std::string();
  }
  // The smallest report a save accepts needs machineId, a "paths" array and a string "checkedAt";
  // "n" is an extra key the tests use to tell reports apart and to check their order.
  Json report(const std::string& id, int n) {
    return Json{{"machineId", id}, {"paths", Json::array({"a.png"})}, {"checkedAt", "2024-05-01T10:00:00Z"}, {"n", n}};
  }
  // The save method takes the report under the "report" key, and a call without it is refused.
  HostReply save(const Json& report) {
    return host_dispatch("save_visual_compatibility", Json{{"report", report}});
  }

  // Its size is the 1024 by 768 the capture test expects back as width and height.
  PrivateDisplay display_{1024, 768};
  TempHome home_;
  test::TempDir tmp_;
  test::ScopedEnv env_;
};

TEST_F(VisualCompat, FirstCallMakesTheIdentityAndAnswersTheState) {
  EXPECT_EQ(visual_compat_dir(), folder());
  // The getter is given an array here, and it answers as it does for an object.
  auto state = host_dispatch("get_visual_compatibility", Json::array());
  ASSERT_TRUE(state) << state.error().text();
  const std::string id = (*state)["machineId"].get<std::string>();
  // The new id has the form visual-<digits>-<pid>, ending with this process's id.
  EXPECT_TRUE(std::regex_match(id, std::regex("visual-[0-9]+-" + std::to_string(::getpid())))) << id;
  // The identity file holds exactly the id, with no trailing newline.
  EXPECT_EQ(read_text(id_file()), id);
  EXPECT_EQ((*state)["reports"], Json::array());
  EXPECT_EQ((*state)["path"], report_file().string());
  EXPECT_EQ((*state)["hostVersion"], "2.1.41");
  EXPECT_EQ((*state)["displays"], *host_dispatch("get_display_list", Json::object()));
  // Exactly five keys: machineId, reports, path, hostVersion and displays.
  EXPECT_EQ(state->size(), 5u);
  // Answering the state creates the identity file but not the report file.
  EXPECT_FALSE(fs::exists(report_file()));

  // The identity is read thereafter, also by another process.
  EXPECT_EQ(machine_id(), id);
  // A separate host process reads the same id, so the identity comes from the file and not from
  // the process; that client's reply nests the answer under "result".
  test::NativeHostClient native;
  auto reply = native.call("get_visual_compatibility");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["result"]["machineId"], id);
}

TEST_F(VisualCompat, KeepsTheNewestTwentyReportsInOrder) {
  const std::string id = machine_id();
  // The loop overwrites it on every pass, so the error it starts with is never read.
  HostReply last = Error::general("");
  // Twenty-one saves are one more than the list keeps, so the first report, n = 0, is dropped.
  for (int n = 0; n < 21; ++n) {
    last = save(report(id, n));
    ASSERT_TRUE(last) << last.error().text();
  }
  const Json& reports = (*last)["reports"];
  ASSERT_EQ(reports.size(), 20u);
  // Oldest first: after the 21 saves, reports[0] has n = 1 and reports[19] has n = 20.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(reports[i]["n"], i + 1);
  EXPECT_EQ((*last)["machineId"], id);
  EXPECT_EQ((*last)["hostVersion"], "2.1.41");

  // The file holds exactly the identity and those 20, as pretty JSON.
  const Json stored{{"machineId", id}, {"reports", reports}};
  // The file holds only machineId and the reports, as pretty JSON plus a final newline;
  // hostVersion appears in replies but is not stored.
  EXPECT_EQ(read_text(report_file()), to_pretty_json(stored) + "\n");
  EXPECT_EQ((*host_dispatch("get_visual_compatibility", Json::object()))["reports"], reports);
}

TEST_F(VisualCompat, RefusedReportsWriteNothing) {
  const std::string id = machine_id();
  // A report whose compact text has exactly `bytes` bytes.
  auto sized = [&](size_t bytes) {
    Json r = report(id, 0);
    r["pad"] = "";
    const size_t base = to_compact_json(r).size();
    r["pad"] = std::string(bytes - base, 'x');
    EXPECT_EQ(to_compact_json(r).size(), bytes);
    return r;
  };
  // Each variant breaks one rule of a report: a missing or wrongly typed paths, checkedAt or
  // machineId.
  Json no_paths = report(id, 1);
  no_paths.erase("paths");
  Json paths_object = report(id, 2);
  paths_object["paths"] = Json::object();
  Json no_checked = report(id, 3);
  no_checked.erase("checkedAt");
  Json checked_number = report(id, 4);
  checked_number["checkedAt"] = 20240501;
  Json no_id = report(id, 5);
  no_id.erase("machineId");
  // Also refused: an id one character off the stored one, a compact size one byte over 200000, and
  // a null or a string in place of the report.
  const Json refused[] = {report(id + "x", 0), no_paths, paths_object, no_checked, checked_number, no_id,
                          sized(200001), Json(nullptr), Json("report")};
  for (const Json& r : refused) {
    auto reply = save(r);
    // Only the first 200 characters are printed, because one of these reports is over 200000 bytes
    // long.
    ASSERT_FALSE(reply) << to_compact_json(r).substr(0, 200);
    EXPECT_EQ(reply.error().text(), kRefused);
  }
  EXPECT_EQ(host_dispatch("save_visual_compatibility", Json::object()).error().text(), kRefused);
  // No refused call writes the report file.
  EXPECT_FALSE(fs::exists(report_file()));

  // The limit is inclusive: a report of exactly 200000 compact bytes is saved.
  auto largest = save(sized(200000));
  ASSERT_TRUE(largest) << largest.error().text();
  EXPECT_EQ((*largest)["reports"].size(), 1u);
}

// Twenty saves, ten from each of two threads of this process, fit within the 20 the file keeps, so
// seeing 20 distinct n values shows that no read-modify-write overwrote another.
TEST_F(VisualCompat, ConcurrentSavesLoseNoReport) {
  const std::string id = machine_id();
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // t is copied because the loop changes it; its values 0 and 1 make the n values 0 to 9 and 100
    // to 109, which never collide.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(save(report(id, t * 100 + i)));
    });
  }
  for (auto& th : threads) th.join();
  // The file is read directly, so the check covers what was stored rather than any one reply.
  auto stored = parse_json(read_text(report_file()));
  ASSERT_TRUE(stored) << stored.error().text();
  std::set<int> seen;
  for (const Json& r : (*stored)["reports"]) seen.insert(r["n"].get<int>());
  EXPECT_EQ(seen.size(), 20u);
}

// Two separate host processes save at the same time, and all 20 reports must survive, so saves are
// serialised across processes as well as threads.
TEST_F(VisualCompat, SavesOfTwoHostProcessesTakeTurns) {
  const std::string id = machine_id();
  test::NativeHostClient first;
  test::NativeHostClient second;
  ASSERT_TRUE(first.started() && second.started());
  std::vector<std::thread> threads;
  int t = 0;
  // t is counted outside the range loop over the two clients and copied into each thread.
  for (test::NativeHostClient* client : {&first, &second}) {
    threads.emplace_back([&, client, t] {
      for (int i = 0; i < 10; ++i) {
        auto reply = client->call("save_visual_compatibility", Json{{"report", report(id, t * 100 + i)}});
        ASSERT_TRUE(reply);
        // A method's failure comes back from the native client as an "error" key in a reply that
        // otherwise arrived.
        EXPECT_FALSE(reply->contains("error")) << to_compact_json(*reply);
      }
    });
    ++t;
  }
  for (auto& th : threads) th.join();
  auto stored = parse_json(read_text(report_file()));
  ASSERT_TRUE(stored) << stored.error().text();
  std::set<int> seen;
  for (const Json& r : (*stored)["reports"]) seen.insert(r["n"].get<int>());
  EXPECT_EQ(seen.size(), 20u);
}

TEST_F(VisualCompat, IdentityAndReportFileEdgeCases) {
  // A blank identity file is replaced by a new id.
  fs::create_directories(folder());
  // Content of white space only counts as no identity.
  write_text(id_file(), " \n\t");
  const std::string id = machine_id();
  EXPECT_EQ(id.rfind("visual-", 0), 0u);
  EXPECT_EQ(read_text(id_file()), id);
  // An id file's content is taken whole, white space included.
  write_text(id_file(), "  machine-7\n");
  EXPECT_EQ(machine_id(), "  machine-7\n");

  // Reports of another identity read as none and are dropped at the next save.
  write_text(report_file(), R"({"machineId": "someone-else", "reports": [{"n": 1}]})");
  EXPECT_EQ((*host_dispatch("get_visual_compatibility", Json::object()))["reports"], Json::array());
  // The save keeps only the new report, dropping the foreign one.
  ASSERT_TRUE(save(report("  machine-7\n", 9)));
  auto stored = parse_json(read_text(report_file()));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["reports"].size(), 1u);

  // Reports stored in some other shape are answered as stored and replaced on save.
  write_text(report_file(), R"({"machineId": "  machine-7\n", "reports": {"odd": true}})");
  EXPECT_EQ(to_compact_json((*host_dispatch("get_visual_compatibility", Json::object()))["reports"]),
            R"({"odd":true})");
  write_text(report_file(), R"({"machineId": "  machine-7\n"})");
  EXPECT_TRUE((*host_dispatch("get_visual_compatibility", Json::object()))["reports"].is_null());
  // A save replaces such a value with a one-element list.
  auto saved = save(report("  machine-7\n", 10));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["reports"].size(), 1u);

  // A damaged report file is an error, and a save leaves it alone.
  write_text(report_file(), "{not json");
  auto broken = host_dispatch("get_visual_compatibility", Json::object());
  ASSERT_FALSE(broken);
  // The error text begins with "invalid JSON in <path>: ", followed by the parser's own detail.
  EXPECT_EQ(broken.error().text().rfind("invalid JSON in " + report_file().string() + ": ", 0), 0u) << broken.error().text();
  // A save fails with the same text and leaves the damaged file as it was.
  EXPECT_EQ(save(report("  machine-7\n", 11)).error().text(), broken.error().text());
  EXPECT_EQ(read_text(report_file()), "{not json");

  // Removing the identity file makes a new identity; the old reports then read as none.
  fs::remove(report_file());
  ASSERT_TRUE(save(report("  machine-7\n", 12)));
  // With the identity file gone, the next get makes a new id, so the reports saved under the old
  // one read as none.
  fs::remove(id_file());
  auto fresh = host_dispatch("get_visual_compatibility", Json::object());
  ASSERT_TRUE(fresh);
  EXPECT_NE((*fresh)["machineId"], "  machine-7\n");
  EXPECT_EQ((*fresh)["reports"], Json::array());
}

TEST(JsonValuesEqual, ComparesStructureAndNumberKinds) {
  // The value is taken without a check; every text in the table is valid JSON.
  auto parsed = [](const char* text) { return *parse_json(text); };
  struct Case {
    Json a;
    Json b;
    bool equal;
  } cases[] = {
      {parsed("1"), parsed("1.0"), false},
      {parsed("1"), Json(1), true},          // unsigned and signed storage of the same non-negative integer
      {parsed("-1"), Json(-1), true},
      {parsed("-1"), parsed("-1.0"), false},
      {parsed("0.5"), Json(0.5), true},
      {parsed("\"a\""), parsed("\"a\""), true},
      {parsed("\"a\""), parsed("\"A\""), false},
      {Json(nullptr), parsed("null"), true},
      {Json(nullptr), Json(false), false},
      {parsed("[1,[2]]"), parsed("[1,[2]]"), true},
      {parsed("[1,[2]]"), parsed("[1,[2.0]]"), false},
      {parsed("[1]"), parsed("[1,1]"), false},
      {parsed(R"({"a":1,"b":{"c":true}})"), parsed(R"({"b":{"c":true},"a":1})"), true},
      {parsed(R"({"a":1})"), parsed(R"({"a":1,"b":null})"), false},
      {parsed(R"({"a":1})"), parsed(R"({"b":1})"), false},
  };
  // Each pair is compared both ways, so the result must not depend on the order of the arguments.
  for (const auto& c : cases) {
    EXPECT_EQ(json_values_equal(c.a, c.b), c.equal) << to_compact_json(c.a) << " vs " << to_compact_json(c.b);
    EXPECT_EQ(json_values_equal(c.b, c.a), c.equal);
  }
}

TEST_F(VisualCompat, CaptureWritesTheDisplayPrivately) {
  // The reply's dpi follows the display's setting and comes back as 144.0.
  display_.set_dpi(144);
  test::TestWindow::Options o;
  o.x = 30;
  o.y = 40;
  o.width = 100;
  o.height = 80;
  // Override-redirect keeps the window manager from moving the window, so its pixels sit exactly
  // at screen (30, 40).
  o.override_redirect = true;
  std::string why;
  auto window = test::TestWindow::create(display_.name(), o, &why);
  ASSERT_TRUE(window) << why;
  window->draw_pattern(3);

  // An absent hint, a null hint and a hint naming a 5 by 5 region at x 10.9 all give the whole
  // 1024 by 768 screen at x 0.
  for (const Json& params : {Json::object(), Json{{"displayHint", nullptr}},
                             Json{{"displayHint", {{"x", 10.9}, {"y", 0}, {"width", 5}, {"height", 5}}}}}) {
    auto reply = host_dispatch("capture_visual_compatibility", params);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ((*reply)["width"], 1024);
    EXPECT_EQ((*reply)["height"], 768);
    EXPECT_EQ((*reply)["x"], 0.0);
    // x is a floating-point number even when it is 0.
    EXPECT_TRUE((*reply)["x"].is_number_float());
    EXPECT_EQ((*reply)["dpi"], 144.0);
    EXPECT_EQ((*reply)["hostVersion"], "2.1.41");
    const fs::path path = (*reply)["path"].get<std::string>();
    // Captures go to a per-user folder, ostrel-<euid>, inside TMPDIR.
    EXPECT_EQ(path.parent_path(), tmp_.path() / ("ostrel-" + std::to_string(::geteuid())));
    EXPECT_TRUE(std::regex_match(path.filename().string(),
                                 std::regex("osr-visual-" + std::to_string(::getpid()) + "-[0-9]+\\.png")));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The PNG is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string bytes = read_text(path);
    const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    auto header = read_png_header(data);
    ASSERT_TRUE(header);
    // In the PNG standard, colour type 2 is truecolour, three channels with no alpha.
    EXPECT_EQ(header->color_type, 2);
    auto rgb = decode_png(data, PixelLayout::Rgb);
    ASSERT_TRUE(rgb);
    // Window pixel (7, 5) is screen pixel (37, 45), so its offset is (45 × 1024 + 37) × 3 = 138351
    // bytes into the RGB buffer.
    const uint8_t* p = rgb->pixels.data() + (size_t{40 + 5} * 1024 + 30 + 7) * 3;
    EXPECT_EQ((test::Rgb{p[0], p[1], p[2]}), window->painted(7, 5));
  }

  display_.lose_server();
  auto failed = host_dispatch("capture_visual_compatibility", Json::object());
  ASSERT_FALSE(failed);
  // A capture without an X server fails with a "capture_failed: " prefix.
  EXPECT_EQ(failed.error().text().rfind("capture_failed: ", 0), 0u) << failed.error().text();
}

}  // namespace
}  // namespace ostrel
