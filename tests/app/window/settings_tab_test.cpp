// The Settings tab's actions on their own: the port text, the self-test
// fields, saving the form, the animation switch, the test-target toggle and
// the overlay test.
#include "window/settings_tab.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/window/app_harness.h"
#include "app/window/process_overlay_rig.h"
#include "config/macro_folder.h"
#include "config/settings.h"
#include "overlay/overlay.h"
#include "shared/shared_state.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "window/app_window.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempHome;

// Scans the entries that copy() returns for one whose text and kind both match exactly.
bool has_log_line(SharedState& state, std::string_view text, std::string_view kind) {
  for (const LogEntry& entry : state.log_entries.copy()) {
    if (entry.text == text && entry.kind == kind) return true;
  }
  return false;
}

// A port is accepted with blanks around it, with one leading plus sign, or with leading zeros. It
// is refused if it is zero, negative, above 65535 (even far past any integer width), has trailing
// or inner characters, or is written as a decimal or in hex.
TEST(SettingsTabText, BridgePortReadsOnlyWholeNumbersUpTo65535) {
  struct Case {
    const char* text;
    std::optional<uint16_t> port;
  } cases[] = {
      {"50888", 50888},
      {" 50900 ", 50900},
      {"\t50900\n", 50900},
      {"+8080", 8080},
      {"0", {}},
      {" +0 ", {}},
      {"1", 1},
      {"65535", 65535},
      {"007", 7},
      {"8080x", {}},
      {"-1", {}},
      {"70000", {}},
      {"65536", {}},
      {"", {}},
      {"   ", {}},
      {"+", {}},
      {"++8080", {}},
      {"80 80", {}},
      {"8080.0", {}},
      {"0x50", {}},
      {"99999999999999999999", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_bridge_port(c.text), c.port) << '"' << c.text << '"';
}

TEST(SettingsTabText, FieldTextAndTheLastRunLine) {
  // The figures the summary names, plus values of other kinds that show how json_field_text
  // renders them. Doubles keep their ".0", integers stay bare, and a bool, null or array comes out
  // as compact JSON.
  const Json result = {{"at", "09:15:02.004"},   {"capture_fps", 58.0}, {"gap_p90_ms", 17.0},
                       {"capture_lag_ms", 21.0}, {"stalls_gt50", 2},    {"input_lag_ms", 3.0},
                       {"round_trip_ms", 40.0},  {"dropped_keys", 0},   {"verdict", "near-live"},
                       {"flag", true},           {"none", nullptr},     {"list", Json::array({1, "a"})}};
  struct Case {
    const char* key;
    const char* text;
  } cases[] = {{"at", "09:15:02.004"}, {"capture_fps", "58.0"}, {"stalls_gt50", "2"}, {"flag", "true"},
               {"none", "null"},       {"list", "[1,\"a\"]"},   {"os", "-"}};
  for (const Case& c : cases) EXPECT_EQ(json_field_text(result, c.key), c.text) << c.key;
  // Anything that is not an object gives "-" for every key, as a missing key does.
  EXPECT_EQ(json_field_text(Json::array({1}), "at"), "-");
  EXPECT_EQ(json_field_text(Json("text"), "at"), "-");

  // The summary lists the stored figures in a fixed order, each with its label and unit.
  EXPECT_EQ(self_test_summary(result),
            "last run 09:15:02.004 (-): capture 58.0 fps, frame gap p90 17.0 ms, capture lag 21.0 ms, "
            "stalls>50ms 2, input lag 3.0 ms, key→pixel 40.0 ms, dropped keys 0");
  // A stored value without any of the figures is no result.
  for (const Json& empty : {Json::object(), Json::array(), Json("text"), Json({{"other", 1}})}) {
    EXPECT_EQ(self_test_summary(empty), "No self-test result is stored.") << empty;
  }
}

// A window record as build_app fills its form, without a window.
struct FormRig {
  // Declared before settings_file on purpose: members are built in declaration order, and
  // settings_file reads home's path.
  TempHome home;
  fs::path settings_file = home.home() / "ostrel" / "settings.json";
  std::shared_ptr<SharedState> shared = std::make_shared<SharedState>(default_settings());
  AppWindow app;

  // Copies the defaults from the shared record into the form fields, so that a save with nothing
  // typed writes back the current settings.
  FormRig() {
    app.shared = shared;
    const Settings s = settings_snapshot(*shared);
    app.form_port_text = std::to_string(s.mcpBridgePort);
    app.form_macro_dir = s.macroDir;
    app.form_corner = s.failsafeCorner;
    app.form_mcp_enabled = s.mcpBridgeEnabled;
    app.form_animations = s.playDesktopAnimations;
  }

  // The save sets the process's macro folder; later tests start from the default.
  ~FormRig() { set_macro_dir_override(""); }

  // Creates the folders first, since the temporary home starts empty; binary mode writes the text
  // byte for byte.
  void write_settings_file(const std::string& text) {
    fs::create_directories(settings_file.parent_path());
    std::ofstream(settings_file, std::ios::binary) << text;
  }
};

TEST(SettingsTabSave, MergesTheFormIntoSettingsJson) {
  FormRig rig;
  // extensionOnly is not a form field, so the save must merge into the file rather than replace
  // it.
  rig.write_settings_file(R"({"extensionOnly": {"kept": true}, "mcpBridgePort": 50888})");
  const fs::path other = rig.home.root() / "other macros";
  // Blanks around the port and the folder must be trimmed; the saved values below show that they
  // were.
  rig.app.form_port_text = " 50900 ";
  rig.app.form_macro_dir = "  " + other.string() + "\t";
  rig.app.form_corner = "off";
  rig.app.form_mcp_enabled = false;
  rig.app.form_animations = false;

  save_settings_form(rig.app);

  EXPECT_EQ(rig.app.save_note, "saved");
  EXPECT_FALSE(save_note_failed(rig.app.save_note));
  auto saved = parse_json(test::read_file(rig.settings_file));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["extensionOnly"], Json({{"kept", true}}));
  EXPECT_EQ((*saved)["mcpBridgePort"], Json(50900));
  EXPECT_EQ((*saved)["macroDir"], Json(other.string()));
  EXPECT_EQ((*saved)["failsafeCorner"], Json("off"));
  EXPECT_EQ((*saved)["mcpBridgeEnabled"], Json(false));
  EXPECT_EQ((*saved)["playDesktopAnimations"], Json(false));
  const Settings record = settings_snapshot(*rig.shared);
  EXPECT_EQ(record.mcpBridgePort, 50900);
  EXPECT_EQ(record.macroDir, other.string());
  // The new folder is the macro folder at once.
  EXPECT_EQ(macro_dir(), other);

  // A second save, now over an existing file; the leading plus sign is dropped and the port is
  // stored as 8080.
  rig.app.form_port_text = "+8080";
  save_settings_form(rig.app);
  EXPECT_EQ(rig.app.save_note, "saved");
  EXPECT_EQ((*parse_json(test::read_file(rig.settings_file)))["mcpBridgePort"], Json(8080));
}

TEST(SettingsTabSave, RefusesAPortThatIsNotANumberAndWritesNothing) {
  FormRig rig;
  rig.write_settings_file(R"({"mcpBridgePort": 50888, "other": 1})");
  const std::string before = test::read_file(rig.settings_file);
  // Each round also changes the folder and the MCP switch. A bad port must stop the whole save:
  // the file stays byte-identical, the record keeps its defaults, and no keys.json appears.
  for (const char* port : {"8080x", "-1", "70000", "", "0", "000"}) {
    rig.app.form_port_text = port;
    rig.app.form_mcp_enabled = false;
    rig.app.form_macro_dir = "/elsewhere";
    save_settings_form(rig.app);
    EXPECT_EQ(rig.app.save_note, "Save failed: bridge port must be a number from 1 to 65535") << port;
    EXPECT_TRUE(save_note_failed(rig.app.save_note));
    EXPECT_EQ(test::read_file(rig.settings_file), before) << port;
    EXPECT_EQ(settings_snapshot(*rig.shared), default_settings()) << port;
    EXPECT_FALSE(fs::exists(rig.settings_file.parent_path() / "keys.json"));
  }
}

TEST(SettingsTabSave, APortIsSavedOnlyWhenTheSettingsReaderUsesIt) {
  // What the file says after a save is what the program runs with once it
  // reads the file again.
  for (const char* port : {"1", "0", "65535", "50900", "65536"}) {
    FormRig rig;
    rig.app.form_port_text = port;
    save_settings_form(rig.app);
    const Settings record = settings_snapshot(*rig.shared);
    Settings reread = default_settings();
    // When the save wrote no file, the parse fails and reread keeps its defaults.
    if (auto saved = parse_json(test::read_file(rig.settings_file))) parse_settings_object(reread, *saved);
    EXPECT_EQ(reread.mcpBridgePort, record.mcpBridgePort) << port << ": " << rig.app.save_note;
  }
}

TEST(SettingsTabSave, AFailedWriteShowsTheErrorAsAFailure) {
  FormRig rig;
  // Unparsable JSON cannot be merged. The save must report this with the file's path and leave its
  // bytes as they were.
  rig.write_settings_file("{broken");
  save_settings_form(rig.app);
  EXPECT_TRUE(rig.app.save_note.starts_with("Save failed: invalid JSON in " + rig.settings_file.string()))
      << rig.app.save_note;
  EXPECT_TRUE(save_note_failed(rig.app.save_note));
  EXPECT_EQ(test::read_file(rig.settings_file), "{broken");
}

TEST(SettingsTabAnimations, SavedAtOnceAndLogged) {
  FormRig rig;
  rig.write_settings_file(R"({"extensionOnly": 1})");
  // The switch is saved without the form's Save, merged beside the file's other keys, and logged
  // as a status line.
  save_desktop_animations(*rig.shared, false);
  EXPECT_FALSE(settings_snapshot(*rig.shared).playDesktopAnimations);
  auto saved = parse_json(test::read_file(rig.settings_file));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["playDesktopAnimations"], Json(false));
  EXPECT_EQ((*saved)["extensionOnly"], Json(1));
  EXPECT_TRUE(has_log_line(*rig.shared, "desktop animations OFF", "status"));
  save_desktop_animations(*rig.shared, true);
  EXPECT_TRUE(has_log_line(*rig.shared, "desktop animations ON", "status"));

  // A file that cannot be merged: the record keeps the value, the log says why.
  rig.write_settings_file("[1,");
  save_desktop_animations(*rig.shared, false);
  EXPECT_FALSE(settings_snapshot(*rig.shared).playDesktopAnimations);
  const LogEntry last = rig.shared->log_entries.copy().back();
  EXPECT_EQ(last.kind, "error");
  EXPECT_TRUE(last.text.starts_with("settings not saved: invalid JSON in ")) << last.text;
  EXPECT_EQ(last.color, "");
}

TEST(SettingsTabTargets, HidingRemovesTheVariableAndShowingStartsFresh) {
  FormRig rig;
  rig.app.test_targets_shown = true;
  // Sets the state of targets that are shown and partly hit: one hit, typed text, and a published
  // variable.
  rig.app.test_targets[0].hit = std::array<float, 2>{3.0f, -2.0f};
  rig.app.typed_text = "abc";
  set_variable(*rig.shared, "!TEST_TARGETS", Json{{"text", "abc"}});

  // Hiding removes the published variable.
  toggle_test_targets(rig.app);
  EXPECT_FALSE(rig.app.test_targets_shown);
  EXPECT_FALSE(get_variable(*rig.shared, "!TEST_TARGETS"));

  // Showing again clears the typed text and every hit of the five targets, then publishes them
  // afresh with sizes from 48 down to 12.
  toggle_test_targets(rig.app);
  EXPECT_TRUE(rig.app.test_targets_shown);
  EXPECT_EQ(rig.app.typed_text, "");
  ASSERT_EQ(rig.app.test_targets.size(), 5u);
  for (const TestTarget& t : rig.app.test_targets) EXPECT_FALSE(t.hit);
  auto published = get_variable(*rig.shared, "!TEST_TARGETS");
  ASSERT_TRUE(published);
  EXPECT_EQ(to_compact_json(*published),
            R"({"targets":[{"hit":null,"size":48.0},{"hit":null,"size":32.0},{"hit":null,"size":24.0},)"
            R"({"hit":null,"size":16.0},{"hit":null,"size":12.0}],"text":""})");
}

TEST(SettingsTabOverlay, TestQueuesOneOfEachThenHidesAndLogs) {
  // The recording host serves the whole process, so calls are counted from `first` rather than
  // from zero.
  test::RecordingHost& host = test::process_overlay_host();
  auto shared = std::make_shared<SharedState>(default_settings());
  // Counts the done lines, so the second run waits for two of them.
  auto done_lines = [&] {
    size_t n = 0;
    for (const LogEntry& entry : shared->log_entries.copy()) n += entry.text == "overlay test done";
    return n;
  };
  const std::vector<std::string> without_corner = {"show_display_border", "show_search_area",    "show_match_marks",
                                                   "show_input_cue",      "hide_display_border", "hide_banner"};
  // Waits until the host has first + count calls, then returns the calls from index first onward.
  auto calls_since = [&](size_t first, size_t count) {
    EXPECT_TRUE(host.wait_calls(first + count));
    auto calls = host.calls();
    return std::vector<test::RecordingHost::Call>(calls.begin() + static_cast<ptrdiff_t>(first), calls.end());
  };
  auto methods = [](const std::vector<test::RecordingHost::Call>& calls) {
    std::vector<std::string> names;
    for (const auto& call : calls) names.push_back(call.method);
    return names;
  };

  size_t first = host.calls().size();
  const auto clicked = std::chrono::steady_clock::now();
  start_overlay_test(shared, "off");
  ASSERT_TRUE(test::poll_until([&] { return done_lines() == 1; }, 10s));
  // The done line comes no sooner than 2500 ms after the start.
  EXPECT_GE(std::chrono::steady_clock::now() - clicked, 2500ms);
  auto calls = calls_since(first, without_corner.size());
  EXPECT_EQ(methods(calls), without_corner);
  ASSERT_EQ(calls.size(), without_corner.size());
  // The search area is a fixed 400 × 250 rectangle in points at (200, 200), held for 2500 ms.
  EXPECT_EQ(calls[1].params, Json({{"x", 200.0},
                                   {"y", 200.0},
                                   {"width", 400.0},
                                   {"height", 250.0},
                                   {"space", "points"},
                                   {"durationMs", 2500}}));
  EXPECT_EQ(calls[2].params["marks"].size(), 2u);
  EXPECT_EQ(calls[2].params["color"], Json("#E11D48"));
  EXPECT_EQ(calls[2].params["durationMs"], Json(2000));
  // The input cue is a click at (300, 300).
  EXPECT_EQ(calls[3].params, Json({{"x", 300.0}, {"y", 300.0}, {"kind", "click"}, {"color", "#FF6A00"}}));
  const LogEntry done = shared->log_entries.copy().back();
  EXPECT_EQ(done.kind, "info");
  EXPECT_EQ(done.color, "");

  first = host.calls().size();
  start_overlay_test(shared, "top-left");
  ASSERT_TRUE(test::poll_until([&] { return done_lines() == 2; }, 10s));
  // With a corner chosen, one call more: show_corner_marker comes after the input cue and before
  // the hides.
  calls = calls_since(first, without_corner.size() + 1);
  ASSERT_EQ(calls.size(), without_corner.size() + 1);
  EXPECT_EQ(calls[4].method, "show_corner_marker");
  EXPECT_EQ(calls[4].params, Json({{"corner", "top-left"}}));
}

}  // namespace
}  // namespace ostrel
