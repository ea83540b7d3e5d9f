// The osr API's run control, variables, call data, general calls and the
// texts of its wrong-name shims and sandbox traps.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "app/assets/api_fixture.h"
#include "runtime/api_scripts.h"

namespace ostrel::test {
namespace {

// Expected failure text shared by every case in which something JSON cannot hold reaches call
// data: functions, undefined, NaN, Infinity, array holes and a missing value all end with it.
const std::string kJsonValuesOnly =
    "Macro data must contain only JSON values (no functions, undefined or non-finite numbers)";

// Builds the expected failure of osr.requireAppVersion from the minimum asked for and the version
// the host reported, e.g. needs_version("2.1.42", "2.1.41").
std::string needs_version(const std::string& minimum, const std::string& running) {
  return "This macro requires Ostrel Desktop " + minimum + " or newer; running " + running +
         ". Update Ostrel for Desktop and restart it.";
}

using RunApiTest = ApiTest;

// Names that begin with "!" reach the host (clipboard, app version) or fixed values, while others
// are the macro's own variables. Names are trimmed and compared without regard to case, so '
// !clipboard ' and '!CLIPBOARD' both send clipboardRead.
TEST_F(RunApiTest, VariablesClipboardAndVersion) {
  refuse("clipboardRead", "clipboard: no text");
  // Each entry gives a script, the host calls it must make in order, the failure text it must end
  // with (empty for success) and the lines it must log.
  check({
      {"osr.log(osr.getVar(' !clipboard ', 'fallback'))", {{"clipboardRead", "{}"}}, "", {"fallback"}},
      {"osr.getVar('!CLIPBOARD')", {{"clipboardRead", "{}"}}, "clipboard: no text"},
      {"osr.log(osr.getVar('!tarnlet_version'))", {{"appVersion", "{}"}}, "", {"2.1.41"}},
      {"osr.log(osr.getVar(' !os'))", {}, "", {"linux"}},
      // An explicit undefined is a fallback too.
      {"osr.log(typeof osr.getVar('never set', undefined))", {}, "", {"undefined"}},
      {"osr.getVar('never set')", {},
       "osr.getVar: variable 'never set' is not set — pass a fallback: osr.getVar('never set', '')"},
      {"osr.setVar('!Clipboard ', 5); osr.setVar('!CLIPBOARD', null); osr.setVar('!clipboard');\n"
       "osr.log(typeof osr.setVar('kept', 1))",
       {{"clipboardWrite", R"({"text": "5"})"}, {"clipboardWrite", R"({"text": ""})"},
        {"clipboardWrite", R"({"text": ""})"}},
       "", {"undefined"}},
      {"osr.setVar(' my value', {a: [1]}); osr.log(JSON.stringify(osr.getVar('MY VALUE')));", {}, "",
       {R"({"a":[1]})"}},
  });

  // The same reads now meet a clipboard that answers and an appVersion that fails, so the fallback
  // is used only where the host refuses.
  answer("clipboardRead", "copied");
  refuse("appVersion", "host gone");
  check({
      {"osr.log(osr.getVar('!clipboard', 'x'))", {{"clipboardRead", "{}"}}, "", {"copied"}},
      {"osr.log(osr.getVar('!TARNLET_VERSION', 'none'))", {{"appVersion", "{}"}}, "", {"none"}},
      {"osr.getVar('!TARNLET_VERSION')", {{"appVersion", "{}"}}, "host gone"},
  });

  // A stop is never turned into a fallback.
  refuse("clipboardRead", "__osr_stop__: stopped by the user");
  // The "__osr_stop__: " prefix marks the refusal as a stop; the expected failure is only the
  // reason after that prefix, even where a fallback was given.
  refuse("appVersion", "__osr_stop__: stopped by the user");
  check({
      {"osr.getVar('!CLIPBOARD', '')", {{"clipboardRead", "{}"}}, "stopped by the user"},
      {"osr.requireAppVersion('1.0.0')", {{"appVersion", "{}"}}, "stopped by the user"},
  });
}

// The host reports 2.1.41 here, as the first case shows, and the parts are compared as numbers
// from the left. '2.1.9' passes because 9 < 41, though "9" sorts after "41" as text, and
// '1.99.999' passes on its first part alone. A minimum that is not three dotted numbers in a
// string fails before the host is asked, so those cases list no calls.
TEST_F(RunApiTest, RequireAppVersion) {
  const std::string use_minimum = "osr.requireAppVersion: use a minimum version such as 2.1.10";
  check({
      {"osr.log(osr.requireAppVersion('2.1.41'))", {{"appVersion", "{}"}}, "", {"2.1.41"}},
      // Numbers, not texts, are compared.
      {"osr.requireAppVersion('2.1.9'); osr.requireAppVersion('1.99.999')",
       {{"appVersion", "{}"}, {"appVersion", "{}"}}, ""},
      {"osr.requireAppVersion('2.1.42')", {{"appVersion", "{}"}}, needs_version("2.1.42", "2.1.41")},
      {"osr.requireAppVersion('10.0.0')", {{"appVersion", "{}"}}, needs_version("10.0.0", "2.1.41")},
      {"osr.requireAppVersion('2.1')", {}, use_minimum},
      {"osr.requireAppVersion(2.1)", {}, use_minimum},
      {"osr.requireAppVersion('v2.1.0')", {}, use_minimum},
      {"osr.requireAppVersion()", {}, use_minimum},
  });

  // A prerelease tag ranks the running version below the same release, so 2.1.41-beta.1 fails a
  // 2.1.41 minimum yet meets 2.1.40.
  answer("appVersion", "2.1.41-beta.1");
  check({
      {"osr.requireAppVersion('2.1.41')", {{"appVersion", "{}"}}, needs_version("2.1.41", "2.1.41-beta.1")},
      {"osr.requireAppVersion('2.1.40')", {{"appVersion", "{}"}}, ""},
  });
  // Build metadata after "+" plays no part: 2.1.41+build.7 meets 2.1.41.
  answer("appVersion", "2.1.41+build.7");
  check({{"osr.requireAppVersion('2.1.41')", {{"appVersion", "{}"}}, ""}});
  // A running version of only two parts is not compared at all, so even a 1.0.0 minimum fails, and
  // the message shows the text as reported.
  answer("appVersion", "2.1");
  check({{"osr.requireAppVersion('1.0.0')", {{"appVersion", "{}"}}, needs_version("1.0.0", "2.1")}});
  // When the host cannot report its version, the check fails instead of passing, and the message
  // says "an unknown version".
  refuse("appVersion", "host gone");
  check({{"osr.requireAppVersion('1.0.0')", {{"appVersion", "{}"}}, needs_version("1.0.0", "an unknown version")}});
}

// osr.result sends its value in a macroResult call only after checking it. The value may nest at
// most 64 levels and hold no cycles, only plain objects (a null prototype counts) or arrays, and
// only JSON values. A failing check sends nothing.
TEST_F(RunApiTest, CallDataIsCheckedAndCopied) {
  std::string nested64 = "1";
  // Wraps "1" in 64 pairs of brackets, the JSON the 64-level script must send; e.g. two rounds
  // give "[[1]]".
  for (int i = 0; i < 64; ++i) nested64 = "[" + nested64 + "]";
  // Script prefix that nests v N times. N is replaced by 64 or 65 below, so 64 arrays pass and a
  // 65th fails.
  const std::string nest = "var v = 1; for (var i = 0; i < N; i++) v = [v];\n";
  check({
      {std::regex_replace(nest, std::regex("N"), "64") + "osr.result(v)",
       {{"macroResult", R"({"value": )" + nested64 + "}"}}, ""},
      {std::regex_replace(nest, std::regex("N"), "65") + "osr.result(v)", {}, "Macro data is nested too deeply"},
      // The same object twice on separate branches is no cycle.
      {"var shared = {n: 1}; osr.result({a: shared, b: [shared, shared]})",
       {{"macroResult", R"({"value": {"a": {"n": 1}, "b": [{"n": 1}, {"n": 1}]}})"}}, ""},
      {"var o = Object.create(null); o.k = 'v'; osr.result(o); osr.result(null); osr.result([true, -0.5, ''])",
       {{"macroResult", R"({"value": {"k": "v"}})"},
        {"macroResult", R"({"value": null})"},
        {"macroResult", R"({"value": [true, -0.5, ""]})"}},
       ""},
      {"var c = {a: {}}; c.a.back = c; osr.result(c)", {}, "Macro data cannot contain circular references"},
      {"var a = []; a.push([a]); osr.result(a)", {}, "Macro data cannot contain circular references"},
      {"osr.result({when: new Date(0)})", {}, "Macro data must use plain objects or arrays"},
      {"osr.result(new Map())", {}, "Macro data must use plain objects or arrays"},
      {"osr.result({f: function () {}})", {}, kJsonValuesOnly},
      {"osr.result()", {}, kJsonValuesOnly},
      {"osr.result([1, NaN])", {}, kJsonValuesOnly},
      {"osr.result({u: undefined})", {}, kJsonValuesOnly},
      {"osr.result([1, , 3])", {}, kJsonValuesOnly},
      {"osr.result(Infinity)", {}, kJsonValuesOnly},
  });

  // At most 1,048,576 UTF-16 code units of JSON text; a string's text adds its quotes.
  const Played fits = play("osr.result('\\u00e9'.repeat(1048574))");
  // 1,048,574 copies of é plus the two quotes make 1,048,576 code units, exactly the limit; one
  // more é, in the next check, goes over.
  EXPECT_EQ(fits.outcome, RunOutcome::succeeded(""));
  ASSERT_EQ(fits.calls.size(), 1u);
  // The host receives UTF-8, in which each é takes two bytes, so the string holds 2 × 1,048,574
  // bytes.
  EXPECT_EQ(fits.calls[0].params["value"].get<std::string>().size(), 2u * 1048574);
  check({{"osr.result('\\u00e9'.repeat(1048575))", {}, "Macro data exceeds 1 MB"}});
}

// The app and browser run calls send name, args and options. Missing args become {}, and options
// are passed on as given, other keys too. timeoutMs must be a whole number of milliseconds from 1
// to 3,600,000, which is one hour. No failing case sends anything.
TEST_F(RunApiTest, MacroCalls) {
  const std::string timeout_text = "timeoutMs must be an integer between 1 and 3600000";
  check({
      {"osr.app.run('Folder/Tool.d.js', {a: 1})",
       {{"appRun", R"({"name": "Folder/Tool.d.js", "args": {"a": 1}, "options": {}})"}}, ""},
      {"osr.browser.run('x', undefined, {timeoutMs: 3600000, note: 'n'}); osr.browser.run('y', {}, {timeoutMs: 1})",
       {{"browserRun", R"({"name": "x", "args": {}, "options": {"timeoutMs": 3600000, "note": "n"}})"},
        {"browserRun", R"({"name": "y", "args": {}, "options": {"timeoutMs": 1}})"}},
       ""},
      {"osr.browser.run('x', [])", {}, "Macro arguments must be a plain object"},
      {"osr.browser.run('x', null)", {}, "Macro arguments must be a plain object"},
      {"osr.app.run('x', 'a=1')", {}, "Macro arguments must be a plain object"},
      {"osr.browser.run('x', {}, [])", {}, "Macro call options must be a plain object"},
      {"osr.browser.run('x', {}, null)", {}, "Macro call options must be a plain object"},
      {"osr.browser.run('x', {}, {timeoutMs: 0})", {}, timeout_text},
      {"osr.browser.run('x', {}, {timeoutMs: 1.5})", {}, timeout_text},
      {"osr.browser.run('x', {}, {timeoutMs: 3600001})", {}, timeout_text},
      {"osr.browser.run('x', {}, {timeoutMs: '5'})", {}, timeout_text},
      {"osr.browser.run('x', {}, {timeoutMs: NaN})", {}, timeout_text},
      {"osr.browser.run(5)", {}, "Macro name must be a string"},
      // The checks come in order: arguments, options, time-out, name.
      {"osr.browser.run(5, [], {timeoutMs: 0})", {}, "Macro arguments must be a plain object"},
      {"osr.browser.run(5, {}, {timeoutMs: 0})", {}, timeout_text},
      {"osr.browser.run('x', {f: function () {}})", {}, kJsonValuesOnly},
      {"osr.browser.run('x', {}, {d: new Date()})", {}, "Macro data must use plain objects or arrays"},
  });
}

TEST_F(RunApiTest, GeneralCalls) {
  // The answers set here come back to the script parsed from JSON, as the last cases read them.
  answer("clipboardRead", "copied");
  answer("filesExists", false);
  answer("filesList", Json::parse(R"(["a.png", "notes.txt"])"));
  // Only the first log argument is logged, so 'red' is dropped and osr.log() logs "undefined", and
  // sleep sends nothing. banner(null) sends an empty html, an html option replaces the text, and
  // run turns target and value into text (null gives "null", missing gives ""). move turns '5'
  // into 5, resize rounds 1280.4 to 1280 and 899.5 to 900 but refuses text or a side under 100,
  // and computerUse(7) sends "7".
  check({
      {"osr.log('a'); osr.log(5, 'red'); osr.log(); osr.sleep(1); osr.sleep();", {}, "", {"a", "5", "undefined"}},
      {"osr.banner(null); osr.banner('<b>Step</b>', {seconds: 2, html: 'over'})",
       {{"banner", R"({"html": ""})"}, {"banner", R"({"html": "over", "seconds": 2})"}}, ""},
      {"osr.run('OPEN', 'https://example.com'); osr.run('echo', null, 5)",
       {{"run", R"({"cmd": "OPEN", "target": "https://example.com", "value": ""})"},
        {"run", R"({"cmd": "echo", "target": "null", "value": "5"})"}},
       ""},
      {"osr.goto('about:blank'); osr.lastCapture(); osr.app.focus()",
       {{"open", R"({"url": "about:blank"})"}, {"lastCapture", "{}"}, {"appFocus", "{}"}}, ""},
      {"osr.window.focus(); osr.window.minimize(); osr.window.rect(); osr.window.move('5', 6);\n"
       "osr.window.resize(1280.4, 899.5); osr.window.resize(100, 100)",
       {{"windowFocus", "{}"},
        {"windowMinimize", "{}"},
        {"windowRect", "{}"},
        {"windowMove", R"({"x": 5, "y": 6})"},
        {"windowResize", R"({"width": 1280, "height": 900})"},
        {"windowResize", R"({"width": 100, "height": 100})"}},
       ""},
      {"osr.window.resize(99, 900)", {},
       "osr.window.resize: needs the viewport width and height in CSS pixels, both >= 100 — e.g. "
       "osr.window.resize(1280, 900)"},
      {"osr.window.resize('1280', 900)", {},
       "osr.window.resize: needs the viewport width and height in CSS pixels, both >= 100 — e.g. "
       "osr.window.resize(1280, 900)"},
      {"osr.ai.ask('Sum?', {json: true, images: ['a.png']});\n"
       "osr.ai.find('the OK button', {area: {x: 0, y: 0, width: 5, height: 5}}); osr.ai.computerUse(7)",
       {{"aiAsk", R"({"prompt": "Sum?", "json": true, "images": ["a.png"]})"},
        {"aiFind", R"({"question": "the OK button", "area": {"x": 0, "y": 0, "width": 5, "height": 5}})"},
        {"aiComputerUse", R"({"task": "7"})"}},
       ""},
      {"osr.text.read('notes'); osr.text.write('out', null); osr.text.write('n.txt', 12);\n"
       "osr.files.list({store: 'x'}); osr.files.exists('a.png', {store: 's'}); osr.files.remove('a.png');\n"
       "osr.clipboard.write(); osr.clipboard.write('hi');",
       {{"textRead", R"({"file": "notes"})"},
        {"textWrite", R"({"file": "out", "text": ""})"},
        {"textWrite", R"({"file": "n.txt", "text": "12"})"},
        {"filesList", R"({"store": "x"})"},
        {"filesExists", R"({"name": "a.png", "store": "s"})"},
        {"filesRemove", R"({"name": "a.png"})"},
        {"clipboardWrite", R"({"text": ""})"},
        {"clipboardWrite", R"({"text": "hi"})"}},
       ""},
      // Answers come back parsed; a null answer is undefined.
      {"osr.log(osr.clipboard.read()); osr.log(typeof osr.clipboard.write('x'));\n"
       "osr.log(JSON.stringify([osr.files.exists('a'), osr.files.list(), typeof osr.files.remove('a')]));",
       {{"clipboardRead", "{}"},
        {"clipboardWrite", R"({"text": "x"})"},
        {"filesExists", R"({"name": "a"})"},
        {"filesList", "{}"},
        {"filesRemove", R"({"name": "a"})"}},
       "", {"copied", "undefined", R"([false,["a.png","notes.txt"],"undefined"])"}},
      // Options that are not JSON are refused by the engine before anything is sent.
      {"var o = {}; o.o = o; osr.files.list(o)", {}, "TypeError: cyclic object value"},
  });

  // A host refusal reaches the macro as its failure text unchanged.
  refuse("textRead", "osr.text.read: no stored file named 'x'");
  check({{"osr.text.read('x')", {{"textRead", R"({"file": "x"})"}}, "osr.text.read: no stored file named 'x'"}});
}

TEST_F(RunApiTest, ExitIsCaughtLikeAnErrorAndTheRunStillSucceeds) {
  // Caught, the exit is an error like any other; the run still succeeds, and
  // with the reason once the macro fails later.
  Played played = play("try { osr.exit('done') } catch (e) { osr.log(e.message) }\nosr.log('after');");
  // The caught exit('done') leaves no reason behind, so the run ends as a plain success and the
  // script keeps logging.
  EXPECT_EQ(played.outcome, RunOutcome::succeeded(""));
  EXPECT_EQ(played.logged, (std::vector<std::string>{"__osr_exit__", "after"}));
  // Here the later osr.findText shim throws, yet the outcome is success with the exit's reason
  // "42", and the only log line is "exit: 42".
  played = play("try { osr.exit(42) } catch (e) {}\nosr.findText('x');");
  EXPECT_EQ(played.outcome, RunOutcome::succeeded("42"));
  EXPECT_EQ(played.logged, (std::vector<std::string>{"exit: 42"}));
  // A null reason ends the run as a success with empty text.
  EXPECT_EQ(play("osr.exit(null)").outcome, RunOutcome::succeeded(""));
}

// The osr.csv helpers still shape their calls: a flat row such as ['x', 'y'] becomes [["x","y"]],
// 'line' or null becomes a one-item list, and the file 3 is sent as "3". The host answers each
// call with an unknown operation, which the script catches and logs.
TEST_F(RunApiTest, CsvCallsAreUnknownOperations) {
  check({{"[function () { osr.csv.read('a') }, function () { osr.csv.write('a', [[1]]) },\n"
          " function () { osr.csv.append('a', ['x', 'y']) }, function () { osr.csv.append('a', [['x'], ['y']]) },\n"
          " function () { osr.csv.append('a', 'line') }, function () { osr.csv.append('a', null) },\n"
          " function () { osr.csv.exists(3) }, function () { osr.csv.list() }\n"
          "].forEach(function (f) { try { f() } catch (e) { osr.log(e.message) } });",
          {{"csvRead", R"({"file": "a"})"},
           {"csvWrite", R"({"file": "a", "rows": [[1]]})"},
           {"csvAppend", R"({"file": "a", "rows": [["x", "y"]]})"},
           {"csvAppend", R"({"file": "a", "rows": [["x"], ["y"]]})"},
           {"csvAppend", R"({"file": "a", "rows": ["line"]})"},
           {"csvAppend", R"({"file": "a", "rows": [null]})"},
           {"csvExists", R"({"file": "3"})"},
           {"csvList", "{}"}},
          "",
          {unknown_operation("csvRead"), unknown_operation("csvWrite"), unknown_operation("csvAppend"),
           unknown_operation("csvAppend"), unknown_operation("csvAppend"), unknown_operation("csvAppend"),
           unknown_operation("csvExists"), unknown_operation("csvList")}}});
}

// None of these cases lists a host call: the shims and traps throw their guidance text without
// sending anything.
TEST_F(RunApiTest, WrongNamesAndSandboxTraps) {
  // Shared tail of the document traps, appended to the member's own name, as in "document.write",
  // even when the function is called detached.
  const std::string no_dom =
      ": the macro sandbox has NO DOM. Find elements with osr.$(locator) / osr.$$(locator) (each match carries "
      ".text/.value/.rect), or run real page JS with osr.evaluate(code) - the code string executes in the page: "
      "osr.evaluate('return document.title')";
  // document has only the ten listed keys, each of which throws; any other member, such as body,
  // is undefined.
  check({
      {"osr.findText('Total')", {},
       "osr.findText does not exist - OCR text search is osr.ocr.findText(text, opts) (first match) / "
       "osr.ocr.findTexts (all matches); a DOM element is found with osr.$(locator)"},
      {"osr.findTexts('Total')", {},
       "osr.findTexts does not exist - it is osr.ocr.findTexts(text, opts) (all OCR matches; singular "
       "osr.ocr.findText returns the first)"},
      {"osr.refresh()", {},
       "osr.refresh does not exist - reload the page through the classic bridge: osr.run('refresh') (the reload is "
       "waited for automatically)"},
      {"osr.runMacro('x')", {},
       "osr.runMacro does not exist - a JS script reuses code via include: put the shared functions in a .js macro "
       "and splice it in with a comment line // @include Folder/Name.js (resolved before compile; osr.main stays "
       "true only in the started file)"},
      {"osr.text.exists('a')", {},
       "osr.text.exists does not exist - file existence lives once in the STORE api: osr.files.exists(name). "
       "osr.text.read/write only decode a stored file as raw text"},
      {"osr.page.executeScript('x')", {},
       "osr.page.executeScript does not exist - page JavaScript is osr.evaluate(code): the code STRING runs in the "
       "page and its return value comes back, e.g. osr.evaluate('return document.title')"},
      {"osr.browser.executeScript('x')", {},
       "osr.browser.executeScript does not exist - page JavaScript is osr.evaluate(code); osr.browser.* only "
       "carries CDP input (click/type/move)"},
      {"document.querySelector('#a')", {}, "document.querySelector" + no_dom},
      {"var w = document.write; w('x')", {}, "document.write" + no_dom},
      {"osr.log(JSON.stringify(Object.keys(document)) + ' ' + typeof document.body)", {}, "",
       {R"(["querySelector","querySelectorAll","getElementById","getElementsByClassName","getElementsByTagName",)"
        R"("getElementsByName","createElement","addEventListener","evaluate","write"] undefined)"}},
      {"prompt('name?')", {},
       "prompt() dialogs do not exist in the sandbox - ask through the classic command: osr.run('prompt', 'Your "
       "question@default value', 'answer'); var answer = osr.getVar('answer');"},
      {"confirm('sure?')", {},
       "confirm() dialogs do not exist in the sandbox - use osr.run('prompt', 'Type y to continue@y', 'ok') and "
       "test osr.getVar('ok')"},
      {"alert('hi')", {},
       "alert() dialogs do not exist in the sandbox - osr.log(text) writes to the log; osr.run('echo', text, "
       "'#shownotification') shows a browser notification"},
  });
}

// Tools collect the API's names from the prelude's plain assignment lines:
// every call of the object osr has one, and the wrong-name shims have none.
TEST_F(RunApiTest, EveryCallHasItsOwnAssignmentLine) {
  // The walk collects every function on osr down to names of four parts, such as
  // osr.desktop.mouse.click, skipping keys that start with "__". It stops recursing once the path
  // has three parts, but functions on that object are still pushed.
  const Played played = play(
      "var names = [];\n"
      "var walk = function (o, path) {\n"
      "  Object.keys(o).forEach(function (k) {\n"
      "    if (k.indexOf('__') === 0) return;\n"
      "    if (typeof o[k] === 'function') names.push(path + '.' + k);\n"
      "    else if (o[k] && typeof o[k] === 'object' && path.split('.').length < 3) walk(o[k], path + '.' + k);\n"
      "  });\n"
      "};\n"
      "walk(osr, 'osr');\n"
      "osr.log(JSON.stringify(names));");
  ASSERT_EQ(played.outcome, RunOutcome::succeeded(""));
  ASSERT_EQ(played.logged.size(), 1u);
  std::set<std::string> defined;
  // These are the call names the runtime really defines.
  for (const auto& name : Json::parse(played.logged[0])) defined.insert(name.get<std::string>());

  std::set<std::string> assigned;
  // Matches an assignment at line start such as "osr.window.move = function" and captures the
  // dotted name; names with a "__" part are dropped next, as in the walk.
  const std::regex line(R"(^(osr(\.[A-Za-z_$][\w$]*)+) = function)");
  // Both scripts are scanned, so calls that the addon defines count too.
  for (const std::string_view script : {osr_api_prelude(), osr_api_addon()}) {
    std::istringstream in{std::string(script)};
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      if (std::regex_search(l, m, line) && m[1].str().find(".__") == std::string::npos) assigned.insert(m[1]);
    }
  }
  // The seven shims are defined but must have no assignment line, so they are taken out before the
  // comparison.
  const std::set<std::string> shims = {"osr.findText",     "osr.findTexts",          "osr.refresh",
                                       "osr.runMacro",     "osr.text.exists",        "osr.page.executeScript",
                                       "osr.browser.executeScript"};
  std::set<std::string> calls;
  for (const std::string& name : defined) {
    if (!shims.contains(name)) calls.insert(name);
  }
  // Equality works both ways: a call without its own line, or a line for a name that is not a
  // call, fails the test.
  EXPECT_EQ(assigned, calls);
  // Guards against a walk that stops too early: a four-part name and a call on a nested object
  // must be among the calls.
  EXPECT_TRUE(calls.contains("osr.desktop.mouse.click"));
  EXPECT_TRUE(calls.contains("osr.app.focus"));
  for (const std::string& shim : shims) EXPECT_TRUE(defined.contains(shim)) << shim;
}

}  // namespace
}  // namespace ostrel::test
