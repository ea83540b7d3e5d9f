// What a call's arguments become on their way from a macro to its operation:
// the engine's JSON text, read back whatever the macro's values held.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "app/runtime/runtime_fixture.h"
#include "runtime/bridge_dispatch.h"
#include "runtime/variables.h"
#include "support/temp_home.h"

namespace ostrel {
namespace {

using test::RuntimeTest;

const std::string kFffd = "\xef\xbf\xbd";

std::string nested_text(int levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); }

// Runs macros whose operations only record the parameters they were given.
class BridgeArgs : public RuntimeTest {
 protected:
  struct Call {
    std::string op;
    Json params;
  };

  RunOutcome play(const std::string& body) {
    {
      std::lock_guard guard(mutex_);
      calls_.clear();
    }
    state_->log_entries.lock()->clear();
    EngineConfig config = default_engine_config();
    config.bridge_route = [this](BridgeContext&, std::string_view op, const Json& params) -> Result<Json> {
      std::lock_guard guard(mutex_);
      calls_.push_back(Call{std::string(op), params});
      return Json(nullptr);
    };
    const std::string helpers = "function nest(n) { var v = 1; for (var i = 0; i < n; i++) v = [v]; return v; }\n";
    return run(request(helpers + body), std::move(config));
  }

  std::vector<Call> calls() {
    std::lock_guard guard(mutex_);
    return calls_;
  }

  std::mutex mutex_;
  std::vector<Call> calls_;
};

TEST_F(BridgeArgs, LoneSurrogatesAndDeepNestingReachTheOperation) {
  struct Case {
    std::string args;  // script
    std::string want;  // the parameters' compact JSON
  } cases[] = {
      {"{file: 'report.txt', text: 'Report \\ud83d\\ude00'.slice(0, 8)}",
       R"({"file":"report.txt","text":"Report )" + kFffd + R"("})"},
      {"{text: 'hi\\ud83d'}", R"({"text":"hi)" + kFffd + R"("})"},
      {"{x: 5, y: 5, tag: '\\udc00'}", R"({"tag":")" + kFffd + R"(","x":5,"y":5})"},
      {"{'\\udbff': 'a\\udc00\\ud800b', pair: '\\ud83d\\ude00'}",
       R"({"pair":"😀",")" + kFffd + R"(":"a)" + kFffd + kFffd + R"(b"})"},
      {"{v: nest(128)}", R"({"v":)" + nested_text(128) + "}"},
      // With the parameters' own object, exactly as many levels as the limit.
      {"{v: nest(" + std::to_string(kScriptJsonNestingLimit - 1) + ")}",
       R"({"v":)" + nested_text(kScriptJsonNestingLimit - 1) + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(play("osr.__bridge('probe', " + c.args + ");"), RunOutcome::succeeded(""));
    const auto got = calls();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].op, "probe");
    EXPECT_EQ(to_compact_json(got[0].params), c.want);
  }
}

// Arguments that cannot be read fail the call, naming it; the operation
// never runs on something it was not given.
TEST_F(BridgeArgs, UnreadableArgumentsFailTheCallNamingIt) {
  // One level past the limit with the parameters' own object.
  const std::string too_deep = "nest(" + std::to_string(kScriptJsonNestingLimit) + ")";
  const RunOutcome end = play(
      "var r = [];\n"
      "try { osr.__bridge('probe', {v: " +
      too_deep +
      "}); r.push('ran'); }\n"
      "catch (e) { r.push(e.message); }\n"
      "r.push(__osr_bridge('textWrite', '{\"file\": \"a.txt\"} x').error);\n"
      "osr.log(JSON.stringify(r));");
  EXPECT_EQ(end, RunOutcome::succeeded(""));
  EXPECT_TRUE(calls().empty());
  std::optional<Json> logged;
  for (const LogEntry& e : log()) {
    if (e.kind == "echo") logged = parse_json(e.text).value();
    EXPECT_FALSE(e.text.starts_with("Executing: ")) << e.text;
  }
  ASSERT_TRUE(logged);
  ASSERT_EQ(logged->size(), 2u);
  // At the bracket that opens the level past the limit: `{"v":` and 10,000 more.
  EXPECT_EQ(logged->at(0).get<std::string>(),
            "osr probe: cannot read the call's arguments (recursion limit exceeded at line 1, column " +
                std::to_string(5 + kScriptJsonNestingLimit) + ")");
  EXPECT_TRUE(
      logged->at(1).get<std::string>().starts_with("osr textWrite: cannot read the call's arguments (parse "
                                                   "error at line 1, column 19: "))
      << logged->at(1);
}

// A waiting option that is not a finite number (NaN and Infinity would reach
// the operation as null, read as the option left out) or a negative timeout
// (read as the default) fails the call with the function's name and the
// option's; nothing reaches the operation. Good values go through.
TEST_F(BridgeArgs, BadWaitingOptionsAreNamedByTheFunctionCalled) {
  struct Case {
    std::string call;
    std::string error;  // empty: the operation is called
  } cases[] = {
      {"osr.desktop.waitStill(area, {stillMs: NaN, timeout: 0.5})",
       "osr.desktop.waitStill: stillMs must be a finite number of milliseconds, not NaN"},
      {"osr.desktop.waitChange(area, {timeout: 'soon'})",
       "osr.desktop.waitChange: timeout must be a finite number of seconds, 0 or more, not 'soon'"},
      {"osr.findColors('#ff0000', {timeout: -5})",
       "osr.findColors: timeout must be a finite number of seconds, 0 or more, not -5"},
      {"osr.findColor('#ff0000', {timeout: Infinity})",
       "osr.findColor: timeout must be a finite number of seconds, 0 or more, not Infinity"},
      {"osr.findImage('a.png', {interval: NaN})",
       "osr.findImage: interval must be a finite number of milliseconds, not NaN"},
      {"osr.ocr.findTexts('Save', {timeout: -1})",
       "osr.ocr.findTexts: timeout must be a finite number of seconds, 0 or more, not -1"},
      {"osr.desktop.waitStill(area, {stillMs: 200, timeout: 0.5, interval: null})", ""},
      {"osr.findColors('#ff0000', {timeout: 0})", ""},
  };
  std::string script = "var area = {x: 0, y: 0, width: 5, height: 5};\nvar r = [];\n";
  for (const Case& c : cases) script += "try { " + c.call + "; r.push(''); } catch (e) { r.push(e.message); }\n";
  script += "osr.log(JSON.stringify(r));";
  EXPECT_EQ(play(script), RunOutcome::succeeded(""));
  std::optional<Json> logged;
  for (const LogEntry& e : log()) {
    if (e.kind == "echo") logged = parse_json(e.text).value();
  }
  ASSERT_TRUE(logged);
  ASSERT_EQ(logged->size(), std::size(cases));
  size_t reached = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(logged->at(i), cases[i].error) << cases[i].call;
    if (cases[i].error.empty()) ++reached;
  }
  EXPECT_EQ(calls().size(), reached);
}

TEST_F(BridgeArgs, AStopOutranksUnreadableArguments) {
  BridgeContext context{state_, false};
  auto unreadable = read_bridge_params(context, "textWrite", "{\"file\": ");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().text().starts_with("osr textWrite: cannot read the call's arguments ("))
      << unreadable.error().text();
  state_->stop_requested = true;
  unreadable = read_bridge_params(context, "textWrite", "{\"file\": ");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text(), stop_error().text());
  EXPECT_EQ(*read_bridge_params(context, "textWrite", R"({"file": "\udc00"})"), (Json{{"file", kFffd}}));
}

TEST_F(BridgeArgs, SetVarReadsWhatTheEngineWritesAndNamesItselfWhenItCannot) {
  const std::string deepest = "nest(" + std::to_string(kScriptJsonNestingLimit) + ")";
  const std::string too_deep = "nest(" + std::to_string(kScriptJsonNestingLimit + 1) + ")";
  const RunOutcome end = play(
      "osr.setVar('half', 'a\\ud800');\n"
      "osr.setVar('deep', " +
      deepest +
      ");\n"
      "try { osr.setVar('deeper', " +
      too_deep + "); } catch (e) { osr.log(e.message); }");
  EXPECT_EQ(end, RunOutcome::succeeded(""));
  EXPECT_EQ(get_variable(*state_, "HALF"), Json("a" + kFffd));
  const auto deep = get_variable(*state_, "DEEP");
  ASSERT_TRUE(deep);
  EXPECT_EQ(to_compact_json(*deep), nested_text(kScriptJsonNestingLimit));
  EXPECT_FALSE(get_variable(*state_, "DEEPER"));
  std::optional<LogEntry> refusal;
  for (const LogEntry& e : log()) {
    if (e.kind == "echo") refusal = e;
  }
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->text, "osr.setVar: cannot read the value (recursion limit exceeded at line 1, column " +
                               std::to_string(kScriptJsonNestingLimit + 1) + ")");
}

// The macro of the report: the text lands in the file it names, with the cut
// character replaced, and nothing else is written.
TEST_F(BridgeArgs, AWriteOfAHalfCharacterWritesTheNamedFile) {
  test::TempHome home;
  EXPECT_EQ(run("osr.text.write('report.txt', 'Report 😀'.slice(0, 8));"), RunOutcome::succeeded(""));
  const auto files = home.data_folder() / "files";
  std::ifstream report(files / "report.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(report), {}), "Report " + kFffd);
  EXPECT_FALSE(std::filesystem::exists(files / "out.txt"));
}

}  // namespace
}  // namespace ostrel
