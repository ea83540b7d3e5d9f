// The natives as the prelude calls them, from real macros.
#include <gtest/gtest.h>

#include <regex>

#include "app/runtime/runtime_fixture.h"
#include "runtime/variables.h"

namespace ostrel {
namespace {

using test::RuntimeTest;
using namespace std::chrono_literals;

// Runs a macro that logs one JSON text and answers that text parsed.
class NativesTest : public RuntimeTest {
 protected:
  // The log is cleared first so that only this macro's entries are scanned. The macro must succeed
  // with an empty reply, and only the first entry of kind "echo" is parsed and returned.
  Json logged_json(const std::string& source) {
    state_->log_entries.lock()->clear();
    EXPECT_EQ(run(source), RunOutcome::succeeded("")) << testing::PrintToString(texts());
    for (const LogEntry& e : log()) {
      // Entries of other kinds are skipped, such as the "info" lines that bridge calls log as
      // "Executing: ".
      if (e.kind == "echo") {
        auto parsed = parse_json(e.text);
        EXPECT_TRUE(parsed) << e.text;
        // A null Json after a failed parse lets the calling test go on and fail on its own
        // comparisons.
        return parsed ? *parsed : Json();
      }
    }
    ADD_FAILURE() << "nothing logged";
    return Json();
  }
};

// The five quick argument lists are a negative number, NaN, no argument, a fraction of a
// millisecond and a string. Each must answer {ok:true} within 20 ms. Only the pause of 120 must
// take at least 120 ms, which gives six pairs in the expected array.
TEST_F(NativesTest, PauseReturnsAtOnceForNothingToWaitFor) {
  const Json out = logged_json(
      "var r = [];\n"
      "[[-5], [NaN], [], [0.0004], ['abc']].forEach(function (a) {\n"
      "  var t = __osr_now(); var reply = __osr_pause.apply(null, a);\n"
      "  r.push([reply, __osr_now() - t < 20]);\n"
      "});\n"
      "var t = __osr_now(); var reply = __osr_pause(120); r.push([reply, __osr_now() - t >= 120]);\n"
      "osr.log(JSON.stringify(r));");
  EXPECT_EQ(out, Json::parse(R"([[{"ok":true},true],[{"ok":true},true],[{"ok":true},true],[{"ok":true},true],
                                 [{"ok":true},true],[{"ok":true},true]])"));
}

// Names are trimmed and compared without case, and 'straße' meets 'STRASSE'. Names starting with
// '!' read built-ins. For a missing name, a second argument of true answers {ok:true, unset:true},
// while false answers an error.
TEST_F(NativesTest, VariablesAndBuiltIns) {
  const Json out = logged_json(
      "var r = {};\n"
      "r.os = __osr_get('  !os ', false);\n"
      "__osr_set('!OS', 1); r.osAfterSet = __osr_get('!OS', false);\n"
      "__osr_set(' my var ', {a: [1, 'x']}); r.mine = __osr_get('MY VAR', false); r.mine2 = __osr_get('my Var', 0);\n"
      "__osr_set('straße', 2); r.street = __osr_get('STRASSE', false);\n"
      "__osr_set('u', undefined); r.undef = __osr_get('U', false);\n"
      "r.missing = __osr_get(' Missing', false); r.fallback = __osr_get('missing', true);\n"
      "r.browser = __osr_get('!browser', false); r.version = __osr_get('!TARNLET_VERSION', false);\n"
      "r.name = __osr_get('!MACRONAME', false); r.wayland = __osr_get('!WAYLAND', false);\n"
      "r.runtime = __osr_get('!RUNTIME', false).value;\n"
      "r.width = __osr_get('!SCREEN_WIDTH', true); r.height = __osr_get('!SCREEN_HEIGHT', false);\n"
      "osr.log(JSON.stringify(r));");
  EXPECT_EQ(out["os"], Json::parse(R"({"ok":true,"value":"linux"})"));
  // Setting '!OS' does not change what the built-in reads, though the store keeps 1 under that
  // key.
  EXPECT_EQ(out["osAfterSet"], Json::parse(R"({"ok":true,"value":"linux"})"));
  EXPECT_EQ(out["mine"], Json::parse(R"({"ok":true,"value":{"a":[1,"x"]}})"));
  EXPECT_EQ(out["mine2"], out["mine"]);
  EXPECT_EQ(out["street"], Json::parse(R"({"ok":true,"value":2})"));
  // An undefined value is stored and reads back as null.
  EXPECT_EQ(out["undef"], Json::parse(R"({"ok":true,"value":null})"));
  EXPECT_EQ(out["missing"]["ok"], false);
  EXPECT_EQ(out["missing"]["error"],
            "osr.getVar: variable ' Missing' is not set — pass a fallback: osr.getVar(' Missing', '')");
  EXPECT_EQ(out["fallback"], Json::parse(R"({"ok":true,"unset":true})"));
  EXPECT_EQ(out["browser"]["value"], "desktop-app");
  EXPECT_EQ(out["version"]["value"], "2.1.41");
  EXPECT_EQ(out["name"]["value"], "test.d.js");
  EXPECT_EQ(out["wayland"]["value"], "false");
  // The value is checked only by its shape: digits, a point and three decimals.
  EXPECT_TRUE(std::regex_match(out["runtime"].get<std::string>(), std::regex(R"(\d+\.\d{3})"))) << out["runtime"];
  // No display: the screen size reads as unset.
  EXPECT_EQ(out["width"], Json::parse(R"({"ok":true,"unset":true})"));
  // With false as the second argument, the unset height is an error rather than {unset:true}.
  EXPECT_EQ(out["height"]["ok"], false);

  // The store outlives the run, under the normalised keys.
  EXPECT_EQ(get_variable(*state_, "MY VAR"), Json::parse(R"({"a":[1,"x"]})"));
  EXPECT_EQ(get_variable(*state_, "!OS"), Json(1));
}

// builtin_variable is called directly here. !WAYLAND reads "true" when XDG_SESSION_TYPE is
// "wayland", or when WAYLAND_DISPLAY is set at all, even to an empty string.
TEST_F(NativesTest, WaylandFlag) {
  struct Case {
    std::optional<std::string> session;
    std::optional<std::string> wayland_display;
    std::string want;
  };
  const Case cases[] = {
      {"wayland", std::nullopt, "true"},
      {"x11", std::string(""), "true"},  // set, even empty
      {"x11", std::nullopt, "false"},
      {std::nullopt, std::nullopt, "false"},
  };
  for (const Case& c : cases) {
    test::ScopedEnv env;
    // Every case sets or unsets both variables, so no case depends on the one before it.
    c.session ? env.set("XDG_SESSION_TYPE", *c.session) : env.unset("XDG_SESSION_TYPE");
    c.wayland_display ? env.set("WAYLAND_DISPLAY", *c.wayland_display) : env.unset("WAYLAND_DISPLAY");
    // Both optionals are expected to be engaged, holding the flag as a string.
    EXPECT_EQ(builtin_variable(*state_, "!WAYLAND"), std::optional<std::optional<Json>>(Json(c.want)));
  }
}

TEST_F(NativesTest, ValuesWithoutJsonAreNotStored) {
  // For each value here, JSON has no form, so __osr_set throws and 'stored' is never pushed. The
  // key is left without a value.
  const Json out = logged_json(
      "var r = []; var cyclic = {}; cyclic.self = cyclic;\n"
      "[cyclic, 10n, Symbol('s'), function () {}].forEach(function (v) {\n"
      "  try { __osr_set('bad', v); r.push('stored'); } catch (e) { r.push(String(e)); }\n"
      "});\n"
      "osr.log(JSON.stringify(r));");
  EXPECT_EQ(out, Json::parse(R"(["TypeError: cyclic object value", "TypeError: BigInt value can't be serialized in JSON",
                                 "Error: a Symbol cannot be converted to JSON",
                                 "Error: a function cannot be converted to JSON"])"));
  // The lookup uses "BAD" because stored keys are upper-cased.
  EXPECT_FALSE(get_variable(*state_, "BAD"));
}

TEST_F(NativesTest, ArgumentsAreReadAsStrings) {
  // The calls pass no argument, then an object whose toString gives the text, then a number. The
  // Symbol call throws, and its message is logged in its place.
  EXPECT_EQ(run("__osr_log(); __osr_log({toString: function () { return 'made'; }}, 'orange'); __osr_log(12.5, '');\n"
                "try { __osr_log(Symbol('s'), '') } catch (e) { __osr_log(String(e), '') }"),
            RunOutcome::succeeded(""));
  auto entries = log();
  ASSERT_EQ(entries.size(), 7u) << testing::PrintToString(texts());
  EXPECT_EQ(entries[2].text, "undefined");
  // A missing colour argument is read as the string "undefined", just as the missing text is.
  EXPECT_EQ(entries[2].color, "undefined");
  EXPECT_EQ(entries[3].text, "made");
  EXPECT_EQ(entries[3].color, "orange");
  EXPECT_EQ(entries[4].text, "12.5");
  EXPECT_EQ(entries[5].text, "TypeError: can't convert symbol to string");
}

TEST_F(NativesTest, BridgeRepliesAndExecutingLines) {
  // 200 characters is more than the Executing line shows, so the arguments there are cut.
  const std::string long_text(200, 'x');
  const Json out = logged_json(
      "var r = [];\n"
      "r.push(__osr_bridge('appVersion', '{\"b\": 2,   \"a\": 1}'));\n"
      "r.push(__osr_bridge('appVersion', 'not json'));\n"
      "r.push(__osr_bridge('pixels', '{}'));\n"
      "r.push(__osr_bridge('appVersion', JSON.stringify({text: '" + long_text + "'})));\n"
      "r.push(__osr_bridge('csvRead', '{}'));\n"
      "osr.log(JSON.stringify(r));");
  ASSERT_EQ(out.size(), 5u);
  // The arguments are re-serialised with sorted keys and no spaces, as the Executing line
  // {"a":1,"b":2} shows. The value holds the version as JSON text, hence the escaped quotes.
  EXPECT_EQ(out[0], Json::parse(R"({"ok":true,"value":"\"2.1.41\""})"));
  // Arguments that are not JSON fail the call; the operation does not run.
  EXPECT_EQ(out[1]["ok"], false);
  EXPECT_TRUE(out[1]["error"].get<std::string>().starts_with("osr appVersion: cannot read the call's arguments ("))
      << out[1];
  EXPECT_EQ(out[2], Json::parse(R"({"ok":false,"error":"osr.pixels: the desktop app only reads the SCREEN — pass {scope: 'desktop'}"})"));
  // An unknown operation still gets an Executing line, while the unreadable arguments and the
  // refused pixels call get none.
  EXPECT_EQ(out[4]["error"],
            "unknown osr bridge op 'csvRead' — no such osr call in this app version (update the desktop app and the "
            "browser extension together)");

  std::vector<std::string> executing;
  for (const LogEntry& e : log()) {
    if (e.text.starts_with("Executing: ")) {
      EXPECT_EQ(e.kind, "info");
      // The elapsed milliseconds vary, so they become N before comparing.
      executing.push_back(std::regex_replace(e.text, std::regex(R"(\(\d+ ms\)$)"), "(N ms)"));
    }
  }
  // The shown arguments stop at 120 characters and end with an ellipsis: the 9 characters of
  // {"text":" plus 111 x's.
  const std::string cut = R"({"text":")" + std::string(120 - 9, 'x') + "…";
  EXPECT_EQ(executing, (std::vector<std::string>{
                           R"(Executing: osr appVersion {"a":1,"b":2} (N ms))",
                           "Executing: osr appVersion " + cut + " (N ms)",
                           "Executing: osr csvRead {} (N ms)",
                       }));
}

TEST_F(NativesTest, PreludeTurnsRepliesIntoValuesAndErrors) {
  // osr.__bridge in the prelude unwraps an ok reply into its value, here the version without JSON
  // quotes. On an error reply it throws, here for an operation that needs the browser.
  const Json out = logged_json(
      "var r = [osr.__bridge('appVersion')];\n"
      "try { osr.__bridge('bWheel', {deltaY: 1}) } catch (e) { r.push(e.message) }\n"
      "osr.log(JSON.stringify(r));");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], "2.1.41");
  EXPECT_TRUE(out[1].get<std::string>().starts_with("osr.browser.mouse.wheel needs the browser — ")) << out[1];
}

}  // namespace
}  // namespace ostrel
