/*
 * Drives the desktop app's MCP tools through the fixture's `call` and checks each answer text
 * together with what the tool changed: files in the macro folder, the shared editor state, the log
 * and the data folder. The macro tests create, save, open, list and delete JS files, and they
 * check that names leading out of the folder are refused. The run tests cover how the source is
 * chosen, the hand-off of browser macros to an extension client, cutting the log, and a wait clock
 * that runs out. The screenshot tests use a private display, and the last one sends calls through
 * the link session at once while a reader thread keeps reading the picture file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "backend/displays.h"
#include "common/base64.h"
#include "common/file_io.h"
#include "config/macro_folder.h"
#include "png/png_codec.h"
#include "links/mcp/authoring_guide.h"
#include "links/mcp/run_report.h"
#include "mcp_fixture.h"
#include "runtime/macro_run.h"
#include "support/private_display.h"
#include "support/test_window.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;
using McpTools = McpTest;

// Reads the whole file for a comparison. On failure it returns a marker with the error text, so a
// failed EXPECT_EQ shows why the file could not be read.
std::string file_text(const fs::path& path) {
  auto text = read_file_string(path);
  return text ? *text : "(missing: " + text.error().text() + ")";
}

// Lists only the folder's direct entries, not those of its subfolders, so a set comparison catches
// a leftover temporary file or any other stray entry.
std::set<std::string> folder_entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The tools take the macro as a JSON string in `macro_json`, not as a nested object, so the object
// is dumped to text first.
Json macro_json(const Json& macro) { return Json{{"macro_json", macro.dump()}}; }

TEST_F(McpTools, MacrosAreCreatedSavedOpenedListedAndDeletedOnDisk) {
  EXPECT_EQ(call("list_macros").text, "No macros yet (desktop app). Create one with create_macro {Name, Script}.");

  // A created macro lies directly in the folder under a free name.
  for (const char* expected : {"a_b.js", "a_b-2.js", "a_b-3.js"}) {
    // The name " a/b " is trimmed and its slash turned into "_", giving a_b.js. Later creates with
    // the same name get "-2" and "-3" rather than replacing it. The count is in bytes: "// " is 3
    // and "é" is 2 in UTF-8, which makes 5.
    const ToolResult created = call("create_macro", macro_json({{"Name", " a/b "}, {"Script", "// é"}}));
    ASSERT_TRUE(created.ok) << created.text;
    EXPECT_EQ(created.text, "Saved " + std::string(expected) + " (5 chars) and opened it in the editor.");
    EXPECT_EQ(file_text(macro_folder() / expected), "// é");
  }
  // The last created macro is the one in the editor, and its name is shown without ".js".
  EXPECT_EQ(call("get_macro").text, R"({"Name":"a_b-3","Script":"// é"})");

  // With a macro in the editor, set_macro writes that file whatever Name says;
  // another name of the file shows the new text too.
  TempDir elsewhere;
  fs::create_hard_link(macro_folder() / "a_b-3.js", elsewhere.path() / "other.js");
  // The editor holds a_b-3.js, so the Name "elsewhere" is ignored.
  ToolResult saved = call("set_macro", macro_json({{"Name", "elsewhere"}, {"Script", "osr.log(1);"}}));
  EXPECT_EQ(saved.text, "Saved a_b-3.js (11 chars) and opened it in the editor.");
  EXPECT_EQ(file_text(macro_folder() / "a_b-3.js"), "osr.log(1);");
  EXPECT_EQ(file_text(elsewhere.path() / "other.js"), "osr.log(1);");

  write_macro("sub/tool.d.js", "'use desktop-app';");
  // The listing includes the subfolder's file as a relative path and is sorted by byte: "-" (0x2D)
  // sorts before "." (0x2E), so a_b-2.js comes before a_b.js.
  EXPECT_EQ(call("list_macros").text, "a_b-2.js\na_b-3.js\na_b.js\nsub/tool.d.js");
  // Nothing but the macros: no temporary file is left behind.
  EXPECT_EQ(folder_entries(macro_folder()), (std::set<std::string>{"a_b-2.js", "a_b-3.js", "a_b.js", "sub"}));

  // The name is trimmed and ".js" is added. Opening also loads the file's text into the editor
  // state.
  EXPECT_EQ(call("open_macro", {{"name", " sub/tool.d "}}).text, "Opened sub/tool.d.js in the editor.");
  EXPECT_EQ(state->editor_state.copy().macro_text, "'use desktop-app';");
  const ToolResult missing = call("open_macro", {{"name", " nope "}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text, "no macro named 'nope' — list_macros shows what exists");

  // Delete adds ".js" to the name. A second delete of the same name fails with the OS error.
  EXPECT_EQ(call("delete_macro", {{"name", "a_b"}}).text, "Deleted a_b.js.");
  EXPECT_FALSE(fs::exists(macro_folder() / "a_b.js"));
  const ToolResult gone = call("delete_macro", {{"name", "a_b"}});
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.text, "delete failed: No such file or directory (os error 2)");
  // The editor keeps a deleted macro.
  EXPECT_EQ(state->editor_state.copy().macro_name, "sub/tool.d.js");
}

TEST_F(McpTools, SaveRefusalsLeaveFilesAndEditorAlone) {
  struct Case {
    std::string tool;
    Json args;
    std::string error;
  };
  // The cases are: JSON that is not an object with a string Script, text that is not JSON, create
  // without a Name, names with ":" or ones that climb out of the folder, and a subfolder that does
  // not exist (the save does not create folders).
  const Case cases[] = {
      {"set_macro", {{"macro_json", "{}"}}, R"(macro_json needs a "Script" string (the desktop app runs JS macros only, no "Commands" tables))"},
      {"set_macro", {{"macro_json", "[1]"}}, R"(macro_json needs a "Script" string (the desktop app runs JS macros only, no "Commands" tables))"},
      {"set_macro", macro_json({{"Name", "x"}, {"Script", 5}}), R"(macro_json needs a "Script" string (the desktop app runs JS macros only, no "Commands" tables))"},
      {"set_macro", {{"macro_json", "{"}}, "macro_json is not valid JSON: "},
      {"create_macro", macro_json({{"Script", "x"}}), "create_macro needs a Name"},
      {"create_macro", macro_json({{"Name", "a:b"}, {"Script", "x"}}), "Macro name must be a folder-relative JavaScript macro name"},
      {"set_macro", macro_json({{"Name", "../up"}, {"Script", "x"}}), "Macro name must be a folder-relative JavaScript macro name"},
      {"set_macro", macro_json({{"Name", "no-folder/x"}, {"Script", "x"}}),
       "cannot write " + (macro_folder() / "no-folder/x.js").string() + ": No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    const ToolResult result = call(c.tool, c.args);
    EXPECT_FALSE(result.ok) << c.args.dump();
    // Only the start is compared, because the JSON parse error goes on with the parser's own
    // detail.
    EXPECT_TRUE(result.text.starts_with(c.error)) << c.args.dump() << ": " << result.text;
  }
  // No refusal touched the editor or wrote anything into the folder.
  EXPECT_EQ(state->editor_state.copy().macro_name, "");
  EXPECT_TRUE(fs::is_empty(macro_folder()));

  // An empty editor and no Name: "Untitled.js", or the next free name when a
  // macro saved before holds it (never replaced).
  EXPECT_EQ(call("set_macro", macro_json({{"Script", "1"}})).text, "Saved Untitled.js (1 chars) and opened it in the editor.");
  // Emptying the editor leaves nothing to write back into, so the second save needs a new name.
  // Untitled.js is taken, so the save picks Untitled-2.js.
  state->editor_state.replace(EditorState{});
  EXPECT_EQ(call("set_macro", macro_json({{"Script", "22"}})).text,
            "Saved Untitled-2.js (2 chars) and opened it in the editor.");
  EXPECT_EQ(file_text(macro_folder() / "Untitled.js"), "1");
  EXPECT_EQ(state->editor_state.copy().macro_name, "Untitled-2.js");
  // The name shown drops every ".js".
  state->editor_state.replace(EditorState{"demo.js.js", "x", false});
  // "demo.js.js" loses both suffixes, not just the last one.
  EXPECT_EQ(call("get_macro").text, R"({"Name":"demo","Script":"x"})");
}

TEST_F(McpTools, SetMacroWritesAFileLoadedFromElsewhereBackThere) {
  // As after "--run ~/Downloads/clash.d.js": the editor holds a file from
  // outside the macro folder, whose own clash.d.js is another macro.
  write_macro("clash.d.js", "// the folder's own");
  TempDir downloads;
  const fs::path opened = downloads.path() / "clash.d.js";
  std::ofstream(opened) << "// opened";
  // The fourth field names the file outside the folder that the editor's text came from.
  state->editor_state.replace(EditorState{"clash.d.js", "// opened", false, opened});

  // Nine bytes: "// edited". The save goes to `opened`, not to the folder's file of the same name.
  EXPECT_EQ(call("set_macro", macro_json({{"Script", "// edited"}})).text,
            "Saved clash.d.js (9 chars) and opened it in the editor.");
  EXPECT_EQ(file_text(opened), "// edited");
  EXPECT_EQ(file_text(macro_folder() / "clash.d.js"), "// the folder's own");
  EXPECT_EQ(state->editor_state.copy().outside_file, opened);
}

TEST_F(McpTools, DeleteRemovesNothingOutsideTheMacroFolder) {
  TempDir outside;
  std::ofstream(outside.path() / "victim.js") << "keep me";
  fs::create_directories(macro_folder());
  // A directory link inside the folder points outside it, so "linked/victim" reaches a real file.
  fs::create_directory_symlink(outside.path(), macro_folder() / "linked");
  // Files beside the macro folder, and their namesakes inside it.
  for (const char* name : {"secret.txt", "secret.txt.js", "keys.json", "keys.json.js"}) {
    std::ofstream(macro_folder().parent_path() / name) << "keep me";
    std::ofstream(macro_folder() / name) << "keep me";
  }
  fs::create_directories(macro_folder() / "sub");

  // A name that leads outside, through a link or by climbing above the
  // folder, is refused as such, whatever lies at the end of it.
  for (const char* name : {"linked/victim", "../secret.txt", "../keys.json", "..\\secret.txt", "sub/../../secret.txt",
                           "./../keys.json", "../nothing-there"}) {
    // The same message covers "../nothing-there" too, where no file exists, and the backslash
    // form.
    const ToolResult refused = call("delete_macro", {{"name", name}});
    EXPECT_FALSE(refused.ok) << name;
    EXPECT_EQ(refused.text, "delete failed: the file lies outside the macro folder") << name;
  }
  EXPECT_TRUE(fs::exists(outside.path() / "victim.js"));
  for (const char* name : {"secret.txt", "secret.txt.js", "keys.json", "keys.json.js"}) {
    EXPECT_TRUE(fs::exists(macro_folder().parent_path() / name)) << name;
    EXPECT_TRUE(fs::exists(macro_folder() / name)) << name;
  }
  // One that stays inside deletes the macro there.
  EXPECT_EQ(call("delete_macro", {{"name", "./secret.txt"}}).text, "Deleted ./secret.txt.js.");
  EXPECT_FALSE(fs::exists(macro_folder() / "secret.txt.js"));
  EXPECT_TRUE(fs::exists(macro_folder().parent_path() / "secret.txt.js"));
}

TEST_F(McpTools, RunMacroChoosesItsSourceAndWhereItRuns) {
  write_macro("x.JS.js", "'use desktop-app';\nosr.log('x.JS.js ran');");
  // This one has no directive but ends in ".D.js". It runs on the desktop (case below), so the
  // ".d.js" test ignores case.
  write_macro("A.D.js", "osr.log('A.D.js ran');");
  write_macro("a.js", "osr.log('browser macro');");
  // This name ends in ".JS.js", not ".d.js", so it counts as a plain browser macro.
  write_macro("a.d.JS.js", "osr.log('browser macro too');");
  const std::string browser_needed =
      "this script runs in the browser (\"use browser\" directive, or a plain .js macro name), but no Ostrel side "
      "panel is connected to this app — open the Ostrel panel in the browser, or send run_macro to the browser "
      "connection (select_browser). Desktop-tier scripts carry \"use desktop-app\" or a .d.js name.";
  struct Case {
    Json args;
    bool ok;
    std::string text;  // the beginning of the answer
  };
  // An empty inline script still runs on the desktop as "mcp-inline". A non-string script counts
  // as nothing to run, as if no source were given.
  const Case cases[] = {
      {{{"macro", "x.JS"}}, true, "Run completed OK.\n--- log ---\n[status] x.JS.js started\n"},
      {{{"macro", "A.D"}}, true, "Run completed OK.\n--- log ---\n[status] A.D.js started\n"},
      {{{"script", ""}}, true, "Run completed OK.\n--- log ---\n[status] mcp-inline started\n"},
      {{{"script", "'use browser';"}}, false, browser_needed},
      {{{"macro", "a"}}, false, browser_needed},
      {{{"macro", "a.d.JS"}}, false, browser_needed},
      {{{"macro", "tools/a"}}, false, "no macro named 'tools/a'"},
      {{{"script", 5}}, false, "nothing to run: pass {script} or {macro}, or open a macro first"},
  };
  for (const Case& c : cases) {
    const ToolResult result = call("run_macro", c.args);
    EXPECT_EQ(result.ok, c.ok) << c.args.dump() << ": " << result.text;
    // Only the start of each answer is compared, because the log after it varies.
    EXPECT_TRUE(result.text.starts_with(c.text)) << c.args.dump() << ": " << result.text;
  }

  // The editor's macro; blank text is nothing to run, an unnamed one is a browser macro.
  state->editor_state.replace(EditorState{"", " \n\t", false});
  EXPECT_EQ(call("run_macro").text, "nothing to run: pass {script} or {macro}, or open a macro first");
  state->editor_state.replace(EditorState{"", "osr.log(1)", false});
  EXPECT_EQ(call("run_macro").text, browser_needed);
  state->editor_state.replace(EditorState{"", "'use desktop-app'; osr.log(1)", false});
  EXPECT_TRUE(call("run_macro").text.starts_with("Run completed OK.\n--- log ---\n[status] editor started\n"));

  // Refused at once while a run is going on, before anything is read.
  state->engine_running = true;
  EXPECT_EQ(call("run_macro", {{"macro", "tools/a"}}).text,
            "a macro is already running — run_status shows it; wait or stop it in the app");
  state->engine_running = false;
}

TEST_F(McpTools, BrowserMacrosGoToTheExtensionAndAreReportedWhenItAnswers) {
  write_macro("page.js", "osr.page.click('#go');");
  // One connected extension client, so browser runs have somewhere to be sent.
  state->ext_clients.lock()->push_back(ExtClient{"Firefox v1", 4, true});

  // The extension's side: the message arrives, the run finishes there.
  auto answer = [&](bool ok, const std::string& error) {
    // This has to run on another thread because `call` blocks until the browser run ends. It polls
    // the outbox for the sent message, removes it, logs a line as the page would, and finishes the
    // run with the message's id, which lets `call` return.
    return std::async(std::launch::async, [this, ok, error] {
      Json message;
      EXPECT_TRUE(wait_until([&] {
        auto outbox = state->ext_outbox.lock();
        if (outbox->empty()) return false;
        message = outbox->front().message;
        outbox->clear();
        return true;
      }));
      append_log(*state, "echo", "clicked in the page");
      finish_browser_run(*state, message["id"], ok, error);
      return message;
    });
  };

  // The answerer is started before the call, since the call does not return until the answerer
  // finishes the run.
  auto played = answer(true, "");
  const ToolResult named = call("run_macro", {{"macro", "page"}});
  const Json sent = played.get();
  EXPECT_EQ(sent["type"], "run_macro");
  EXPECT_EQ(sent["name"], "page.js");
  EXPECT_FALSE(sent.contains("script"));
  ASSERT_TRUE(named.ok) << named.text;
  EXPECT_TRUE(named.text.starts_with("Run completed OK.\n--- log ---\n[status] page.js sent to the browser (Firefox v1)"))
      << named.text;
  // Lines logged while the browser run was going on are part of the report.
  EXPECT_NE(named.text.find("[echo] clicked in the page"), std::string::npos);

  auto failed = answer(false, "no such element");
  const ToolResult inline_run = call("run_macro", {{"script", "'use browser';\nosr.log(2)"}});
  EXPECT_EQ(failed.get()["script"], "'use browser';\nosr.log(2)");
  EXPECT_FALSE(inline_run.ok);
  EXPECT_TRUE(inline_run.text.starts_with("Run FAILED: no such element\n--- log ---\n")) << inline_run.text;
}

TEST_F(McpTools, TheRunReportKeepsTheTailOfTheLog) {
  // 500 lines of 99 bytes each, more than any limit.
  const std::string macro = "for (var i = 0; i < 500; i++) osr.log(new Array(92).join('x'));";
  struct Case {
    Json log_limit;
    size_t kept;
  };
  // The limit 0 is raised to 1000 and 100000 is lowered to 40000. A fraction, a negative number or
  // a string falls back to 4000, and 1500 is kept as is.
  const Case cases[] = {{0, 1000}, {100000, 40000}, {2500.5, 4000}, {-5, 4000}, {"9", 4000}, {1500, 1500}};
  for (const Case& c : cases) {
    const ToolResult result = call("run_macro", {{"script", macro}, {"log_limit", c.log_limit}});
    const std::string head = "Run completed OK.\n--- log ---\n…(truncated)\n";
    ASSERT_TRUE(result.text.starts_with(head)) << result.text.substr(0, 100);
    // `kept` counts the bytes after the "…(truncated)" marker line.
    EXPECT_EQ(result.text.size() - head.size(), c.kept) << c.log_limit.dump();
  }
}

TEST_F(McpTools, TheRunReportListsTheRunsOwnLinesWhenTheLogIsFull) {
  // Fills the log to its capacity, so every entry the run adds pushes out an old one.
  for (size_t i = 0; i < kLogCapacity; ++i) append_log(*state, "info", "old line " + std::to_string(i));
  const ToolResult result = call("run_macro", {{"script", "osr.log('mine')"}});
  EXPECT_TRUE(result.text.starts_with("Run completed OK.\n--- log ---\n[status] mcp-inline started\n")) << result.text;
  EXPECT_NE(result.text.find("\n[echo] mine\n"), std::string::npos);
  // The report holds the run's own lines and none of the older ones, even though the log was full
  // when the run began.
  EXPECT_EQ(result.text.find("old line"), std::string::npos);
}

TEST_F(McpTools, ARunThatOutlastsTheWaitIsReportedAsStillGoing) {
  // The wait's clock moves 100 s with every pause.
  class HundredSeconds final : public WaitClock {
   public:
    // The time is just the shared counter, read as seconds.
    time_point now() override { return time_point(std::chrono::seconds(clock->load())); }
    void sleep_for(duration) override {
      // Calling `on_pause` first and then adding 100 s means the wait's clock moves only when the
      // wait pauses.
      on_pause();
      *clock += 100;
    }
    std::shared_ptr<std::atomic<int64_t>> clock = std::make_shared<std::atomic<int64_t>>(0);
    std::function<void()> on_pause;
  } wait_clock;
  // Each pause first waits until the script has logged "waiting", so the wait cannot run out
  // before the run has really started.
  wait_clock.on_pause = [this] { EXPECT_TRUE(wait_for_log("waiting")); };
  auto& clock = wait_clock.clock;
  McpToolHooks hooks;
  hooks.run_wait.clock = &wait_clock;
  // Calls the tool directly rather than through `call`, so that the hooks with the fake clock are
  // used.
  const ToolResult result = mcp_tool_call(state, "run_macro", {{"script", "osr.log('waiting'); osr.sleep(600000);"}}, hooks);
  EXPECT_TRUE(result.ok);
  EXPECT_TRUE(result.text.starts_with("Run still in progress (timed out waiting).\n--- log ---\n[status] mcp-inline started"))
      << result.text;
  // Only whole steps of 100 s are possible, so these bounds mean the wait gave up after 9 or 10
  // pauses.
  EXPECT_GT(clock->load(), 840);
  EXPECT_LE(clock->load(), 1000);
  // Giving up on the wait does not stop the run.
  EXPECT_TRUE(state->engine_running.load());
}

TEST_F(McpTools, RunStatusShowsTheRunAndTheNewestLines) {
  EXPECT_EQ(call("run_status").text, "Run not running — macro: \"\" (desktop app, runtime 0.0s)\n--- last 20 log lines ---\n");
  for (int i = 1; i <= 3; ++i) append_log(*state, "info", "line " + std::to_string(i));
  // Asking for 0 lines gives 1, 500 gives 100, and -1 falls back to the 20 of the default.
  EXPECT_EQ(call("run_status", {{"lines", 0}}).text,
            "Run not running — macro: \"\" (desktop app, runtime 0.0s)\n--- last 1 log lines ---\n[info] line 3");
  EXPECT_TRUE(call("run_status", {{"lines", 500}}).text.ends_with("--- last 100 log lines ---\n[info] line 1\n[info] line 2\n[info] line 3"));
  EXPECT_NE(call("run_status", {{"lines", -1}}).text.find("--- last 20 log lines ---"), std::string::npos);

  // The long sleep keeps the run going while its status is read.
  ASSERT_TRUE(start_macro_run_default(state, "busy.d.js", "osr.sleep(600000);"));
  const std::string running = call("run_status", {{"lines", 1}}).text;
  EXPECT_TRUE(running.starts_with("Run IN PROGRESS — macro: \"busy.d.js\" (desktop app, runtime ")) << running;
  // The runtime is shown with exactly one decimal.
  EXPECT_TRUE(std::regex_search(running, std::regex(R"(runtime \d+\.\ds\)\n)"))) << running;
}

TEST_F(McpTools, FixedAnswers) {
  const ToolResult unknown = call("click_everything");
  EXPECT_FALSE(unknown.ok);
  // An unknown tool name is refused, and the answer lists the tools the desktop app has.
  EXPECT_EQ(unknown.text,
            "tool 'click_everything' is not available in the Ostrel desktop app (desktop automation only: run_macro, "
            "run_status, list_macros, open_macro, get_macro, set_macro, create_macro, delete_macro, screenshot, "
            "get_authoring_guide)");
  EXPECT_EQ(call("get_ai_settings").text,
            R"({"app":"ostrel-desktop-app","cv_scope":"desktop","note":"no AI provider in the desktop app"})");
  EXPECT_EQ(call("get_authoring_guide").text, mcp_authoring_guide());
}

TEST_F(McpTools, TheGuideNamesOnlyCallsThePreludeHas) {
  const std::string guide(mcp_authoring_guide());
  // The guide is a single line.
  EXPECT_EQ(guide.find('\n'), std::string::npos);
  std::set<std::string> names;
  // Picks up every dotted `osr.` name. `osr.context.` names are removed below because they are
  // data.
  const std::regex call_name(R"(osr(\.[A-Za-z_$][\w$]*)+)");
  for (auto it = std::sregex_iterator(guide.begin(), guide.end(), call_name); it != std::sregex_iterator(); ++it) {
    names.insert(it->str());
  }
  std::erase_if(names, [](const std::string& n) { return n.starts_with("osr.context."); });  // data, not calls
  // More than 20 names, so the pattern really found the guide's calls.
  ASSERT_GT(names.size(), 20u);
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "'" : ", '") + name + "'";
  // Builds a script that evaluates `typeof` for each name inside the prelude and throws, listing
  // the names, if any is undefined. The run must then end OK.
  const std::string check = "var missing = [" + list +
                            "].filter(function (n) { return eval('typeof ' + n) === 'undefined'; });\n"
                            "if (missing.length) throw new Error('not in the prelude: ' + missing.join(', '));";
  const ToolResult result = call("run_macro", {{"script", check}});
  EXPECT_TRUE(result.ok && result.text.starts_with("Run completed OK.")) << result.text;
}

TEST_F(McpTools, ScreenshotIsAtMost1600Wide) {
  struct Case {
    int width;
    int height;
    uint32_t sent_width;
    uint32_t sent_height;
  };
  // 3840x2160 is scaled to 1600 wide and keeps its aspect: 2160·1600/3840 = 900. A display 1600
  // wide is sent unchanged.
  for (const Case& c : {Case{3840, 2160, 1600, 900}, Case{1600, 1000, 1600, 1000}}) {
    PrivateDisplay display(c.width, c.height);
    // Clears the display cache, so the tool sees the display made just before and not one from an
    // earlier case.
    clear_display_cache();
    ASSERT_TRUE(display.ok());
    const ToolResult shot = call("screenshot");
    ASSERT_TRUE(shot.ok) << shot.text;
    EXPECT_EQ(shot.text, "Desktop screenshot " + std::to_string(c.sent_width) + "x" + std::to_string(c.sent_height) +
                             " (scaled from the full display).");
    ASSERT_TRUE(shot.image);
    auto bytes = base64_decode(*shot.image);
    ASSERT_TRUE(bytes.ok()) << bytes.error().text();
    auto header = read_png_header(*bytes);
    ASSERT_TRUE(header.ok()) << header.error().text();
    EXPECT_EQ(header->width, c.sent_width);
    EXPECT_EQ(header->height, c.sent_height);
    // The full capture stays in the data folder.
    auto full = read_file_bytes(home.data_folder() / "mcp_shot.png");
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(read_png_header(*full)->width, static_cast<uint32_t>(c.width));
  }
}

// Screenshot calls that run at once, through the bridge, each answer a whole
// picture of the display; the picture file in the data folder is whole
// whenever it is read meanwhile.
TEST_F(McpTools, ScreenshotsAtOnceEachAnswerAWholePicture) {
  constexpr int kWidth = 960;
  constexpr int kHeight = 640;
  PrivateDisplay display(kWidth, kHeight);
  ASSERT_TRUE(display.ok());
  clear_display_cache();
  std::string why;
  // A textured picture, so that writing it takes a while.
  auto window = TestWindow::create_placed(display.name(), 0, 0, kWidth, kHeight, Rgb{}, &why);
  ASSERT_TRUE(window) << why;
  window->draw_pattern(7);
  // The calls in this test go through the link session (the bridge), not `call`.
  start_link();
  auto peer = next_session();
  ASSERT_TRUE(peer);

  const fs::path file = home.data_folder() / "mcp_shot.png";
  std::atomic<int> reads{0};
  std::atomic<int> broken_reads{0};
  // Reads the file over and over until told to stop. A read that fails is skipped, and any bytes
  // that do not decode as a PNG count as broken.
  std::jthread reader([&](std::stop_token calls_over) {
    while (!calls_over.stop_requested()) {
      auto bytes = read_file_bytes(file);
      if (!bytes) continue;  // not written yet
      ++reads;
      if (!decode_png(*bytes, PixelLayout::Rgb)) ++broken_reads;
    }
  });

  constexpr int kCalls = 24;
  for (int i = 0; i < kCalls; ++i) {
    // All 24 requests are sent before any answer is read, so the calls overlap.
    peer->send_json({{"type", "tool_call"}, {"id", i}, {"tool", "screenshot"}, {"clientName", "cc"}});
  }
  std::set<int> answered;
  for (int i = 0; i < kCalls; ++i) {
    // Answers may come back in any order and are matched by their id.
    const auto result = peer->next_of_type("tool_result", 60s);
    if (!result) break;
    const int id = (*result)["id"].get<int>();
    answered.insert(id);
    SCOPED_TRACE(id);
    EXPECT_EQ((*result)["text"], "Desktop screenshot 960x640 (scaled from the full display).");
    const Json* image = json_member(*result, "base64Image");
    ASSERT_TRUE(image && image->is_string());
    auto bytes = base64_decode(image->get<std::string>());
    ASSERT_TRUE(bytes.ok());
    auto picture = decode_png(*bytes, PixelLayout::Rgb);
    ASSERT_TRUE(picture.ok()) << picture.error().text();
    for (const auto& [x, y] :
         {std::pair{0, 0}, std::pair{kWidth / 2, kHeight / 3}, std::pair{kWidth - 1, kHeight - 1}}) {
      // Pixels are RGB, row by row, 3 bytes each. For the middle point (480, 213) the offset is
      // (213·960+480)·3 = 614880.
      const uint8_t* pixel = picture->pixels.data() + (size_t(y) * kWidth + x) * 3;
      EXPECT_EQ((Rgb{pixel[0], pixel[1], pixel[2]}), window->painted(x, y)) << x << "," << y;
    }
  }
  // Stops the reader before the final checks, so no read overlaps them.
  reader.request_stop();
  reader.join();
  EXPECT_EQ(answered.size(), size_t{kCalls});
  EXPECT_EQ(broken_reads.load(), 0) << "of " << reads.load() << " reads of " << file;
  // The file is left as the last call wrote it, and nothing beside it.
  auto last = read_file_bytes(file);
  ASSERT_TRUE(last.ok());
  EXPECT_TRUE(decode_png(*last, PixelLayout::Rgb).ok());
  for (const auto& entry : fs::directory_iterator(home.data_folder())) {
    // No temporary file is left in the data folder.
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

}  // namespace
}  // namespace ostrel::test
