// The desktop tier of the osr API: what each call sends, and what its checks
// throw, before anything is sent.
#include <gtest/gtest.h>

#include "app/assets/api_fixture.h"

namespace ostrel::test {
namespace {

// The point record of a bare (x, y) on the screen, with `more` merged in.
std::string screen_point(double x, double y, const std::string& more = "{}") {
  // Every point record starts with frameId 0, frameLocal false, scope 'desktop' and an empty tag.
  // update() then replaces any key that `more` also has and adds the rest. For example,
  // screen_point(1, 2, R"({"scope": "browser"})") keeps x 1 and y 2 and changes only the scope.
  Json p = {{"x", x}, {"y", y}, {"frameId", 0}, {"frameLocal", false}, {"scope", "desktop"}, {"tag", ""}};
  p.update(Json::parse(more));
  return p.dump();
}

// Builds the params of the text-carrying ops (tType, keyDown, keyUp, clipboardWrite) as a one-key
// object, so text("hi") dumps as {"text":"hi"}.
std::string text(const std::string& s) { return Json{{"text", s}}.dump(); }

// A screen match as the finders answer it.
const std::string kMatch =
    "var m = {x: 100, y: 50, rect: {left: 90, top: 45, width: 20, height: 10}, scope: 'desktop', best: true, "
    "score: 0.97, tag: 'IMG', frameId: 2};\n";

// Builds the exact message expected when a null or missed match reaches `fn`. The name appears
// twice, as the prefix and inside the suggested guard, so callers pass the full dotted name that
// the error reports.
std::string no_match(const std::string& fn) {
  return fn +
         ": the finder found no match, so there is nothing to act on. {required: false} makes a miss return null "
         "INSTEAD of throwing, which means the result has to be CHECKED: var m = osr.findImage('file.png', "
         "{required: false, timeout: 2}); if (m) { " + fn + "(m); }";
}

// Builds the message for a point argument that is neither two finite numbers nor a match object.
// The cases below expect it for Infinity, a string x, a missing y, and options given where y
// belongs.
std::string need_finite(const std::string& fn) {
  return fn + ": need finite (x, y) numbers or a match object from a finder";
}

// Builds the message press and keyboard.down throw for a key name they do not know. `key` is only
// the rejected part, so 'Control+toString' reports 'toString'.
std::string unknown_key(const std::string& key) {
  return "press: unknown key '" + key +
         "' — Playwright key names (Enter, Tab, Escape, ArrowDown, Control+S, F5) or a single character";
}

using DesktopApiTest = ApiTest;

// Checks which point record each accepted mouse form sends and which message each rejected form
// throws. Every rejected case except the gone.png one expects no ops at all, so its checks run
// before anything is sent.
TEST_F(DesktopApiTest, MousePointFormsAndChecks) {
  // An empty answer makes every image search here a miss. The gone.png case relies on this:
  // findImage returns null, and the click then throws the no-match message.
  answer("imageSearch", Json::array());
  // Shared prefix of the click messages, which the helper functions turn into full expected texts.
  const std::string click = "osr.desktop.mouse.click";
  // Each case gives the macro, the ops it must send in order with their params, and the error it
  // must end with (empty for success). Buttons are matched without regard to case. 'left' is the
  // default and never appears in the params. A match's frameId and tag replace the point defaults.
  // A truthy offscreen is sent as true, while a non-string scope on the point (7) is not sent at
  // all.
  check({
      {"osr.desktop.mouse.click(10, 20)", {{"tClick", screen_point(10, 20)}}, ""},
      {"osr.desktop.mouse.click(10.5, -20, {button: 'Right'})",
       {{"tClick", screen_point(10.5, -20, R"({"button": "right"})")}}, ""},
      {"osr.desktop.mouse.click(1, 2, {button: 'LEFT'}); osr.desktop.mouse.click(1, 2, {button: 'middle'})",
       {{"tClick", screen_point(1, 2)}, {"tClick", screen_point(1, 2, R"({"button": "middle"})")}}, ""},
      // (match, opts): the match carries its own fields; a second y is ignored.
      {kMatch + "osr.desktop.mouse.click(m, {button: 'right'})",
       {{"tClick", screen_point(100, 50, R"({"frameId": 2, "tag": "IMG", "button": "right"})")}}, ""},
      {"osr.desktop.mouse.click({x: 3, y: 4, offscreen: 'yes', scope: 7}, 99)",
       {{"tClick", screen_point(3, 4, R"({"offscreen": true})")}}, ""},
      // Bare x with the options in y's place: the options are taken as such.
      {"osr.desktop.mouse.click(10, {button: 'right'})", {}, need_finite(click)},
      {"osr.desktop.mouse.click(10, {}, {})", {},
       click + ": needs (x, y[, opts]) - the second argument must be the y coordinate"},
      {"osr.desktop.mouse.click(Infinity, 1)", {}, need_finite(click)},
      {"osr.desktop.mouse.click({x: '3', y: 4})", {}, need_finite(click)},
      {"osr.desktop.mouse.click('css=#ok')", {},
       click + ": locator strings are DOM only - pass a match (osr.findImage('file.png', {scope: 'desktop'}), or "
               "any browser finder for a viewport-space click) or coordinates"},
      {"osr.desktop.mouse.click(null)", {}, no_match(click)},
      {"var m = osr.findImage('gone.png', {scope: 'desktop', required: false});\nosr.desktop.click(m);",
       {{"imageSearch", R"({"image": "gone.png", "scope": "desktop", "required": false})"}}, no_match(click)},
      {"osr.desktop.mouse.click({x: 1, y: 2, frameLocal: 1})", {},
       click + ": matches inside cross-origin frames carry frame-local coordinates, which cannot be mapped to the "
               "screen - use osr.findImage/osr.ocr.findText (they see the frame as pixels)"},
      // Scope: an option fills in or must agree with the match's own.
      {"osr.desktop.mouse.click(1, 2, {scope: 'Browser'})", {{"tClick", screen_point(1, 2, R"({"scope": "browser"})")}},
       ""},
      {kMatch + "osr.desktop.mouse.click(m, {scope: 'DESKTOP'})",
       {{"tClick", screen_point(100, 50, R"({"frameId": 2, "tag": "IMG"})")}}, ""},
      {kMatch + "osr.desktop.mouse.click(m, {scope: 'Browser'})", {},
       click + ": that match already carries desktop coordinates - {scope: 'browser'} contradicts it; drop the option"},
      {"osr.desktop.mouse.click(1, 2, {scope: 'Screen'})", {},
       click + ": {scope: 'Screen'} - use 'browser' (viewport px) or 'desktop' (screen px)"},
      {"osr.desktop.mouse.click(1, 2, {button: 'back'})", {},
       click + ": {button: 'back'} is not a mouse button - use 'left', 'middle' or 'right'"},
      // The button check comes after the point's.
      {"osr.desktop.mouse.click(null, 2, {button: 'back'})", {}, no_match(click)},
      // Only clicks carry a button.
      {"osr.desktop.mouse.move(5, 6, {button: 'right'}); osr.desktop.mouse.down(5, 6, {button: 'right'});"
       "osr.desktop.mouse.up({x: 5, y: 6, scope: 'browser'})",
       {{"tMove", screen_point(5, 6)}, {"tDown", screen_point(5, 6)}, {"tUp", screen_point(5, 6, R"({"scope": "browser"})")}}, ""},
      {"osr.desktop.mouse.down(null)", {}, no_match("osr.desktop.down")},
      {"osr.desktop.up('id=x')", {},
       "osr.desktop.up: locator strings are DOM only - pass a match (osr.findImage('file.png', {scope: 'desktop'}), "
       "or any browser finder for a viewport-space click) or coordinates"},
      {"osr.desktop.mouse.move(1)", {}, need_finite("osr.desktop.mouse.move")},
      {"osr.desktop.mouse.wheel(0, 120); osr.desktop.mouse.wheel(-3.5, 0)",
       {{"tWheel", R"({"deltaX": 0, "deltaY": 120})"}, {"tWheel", R"({"deltaX": -3.5, "deltaY": 0})"}}, ""},
      {"osr.desktop.mouse.wheel(120)", {},
       "osr.desktop.mouse.wheel: needs finite numeric (deltaX, deltaY), horizontal first; positive is right/down"},
      {"osr.desktop.mouse.wheel('1', 2)", {},
       "osr.desktop.mouse.wheel: needs finite numeric (deltaX, deltaY), horizontal first; positive is right/down"},
  });
}

// Tests two things. API functions copied into variables still work when called on their own.
// osr.desktop.click looks up mouse.click at call time, so replacing mouse.click changes what the
// alias does.
TEST_F(DesktopApiTest, DetachedReferencesAndAliasesResolvedAtCallTime) {
  // The optional fourth field holds the expected log lines. In the second case the replaced
  // mouse.click sends no op, so its log line "mine 7,8" is the only trace. The first case also
  // shows that press('Enter') is sent as a tType of ${KEY_ENTER}.
  check({
      {"var c = osr.desktop.mouse.click; c(1, 2);\n"
       "var d = osr.desktop.click; d(3, 4, {button: 'middle'});\n"
       "var t = osr.desktop.type; t('hi'); var p = osr.desktop.press; p('Enter');\n"
       "var f = osr.findImage; f('a.png', {scope: 'desktop'});",
       {{"tClick", screen_point(1, 2)},
        {"tClick", screen_point(3, 4, R"({"button": "middle"})")},
        {"tType", text("hi")},
        {"tType", text("${KEY_ENTER}")},
        {"imageSearch", R"({"image": "a.png", "scope": "desktop"})"}},
       ""},
      // An alias calls whatever its target is at the time of the call.
      {"osr.desktop.mouse.click = function (x, y) { osr.log('mine ' + x + ',' + y); };\nosr.desktop.click(7, 8);",
       {}, "", {"mine 7,8"}},
  });
}

// Named keys and modifiers become KEY_ tokens inside ${...}; a lone single character such as 'A',
// '+' or 'ß' is typed as itself. In a combination a final letter is lowercased ('Control+S' gives
// ${KEY_CTRL+s}), a trailing '+' is the key itself, and aliases map as shown: cmd to META, Esc to
// ESC, Return to ENTER, f12 to F12.
TEST_F(DesktopApiTest, KeyCombinations) {
  // Each press is one tap, typed as the host's key tokens.
  const std::vector<std::pair<std::string, std::string>> combos = {
      {"Control+S", "${KEY_CTRL+s}"},
      {"Shift+A", "${KEY_SHIFT+a}"},
      {"A", "A"},
      {"Control++", "${KEY_CTRL++}"},
      {"Control+", "${KEY_CTRL++}"},
      {"+", "+"},
      {"F12", "${KEY_F12}"},
      {"f12", "${KEY_F12}"},
      {"F1", "${KEY_F1}"},
      {"Hyper+x", "${KEY_HYPER+x}"},
      {"Control+Shift+Tab", "${KEY_CTRL+KEY_SHIFT+KEY_TAB}"},
      {"cmd+ArrowLeft", "${KEY_META+KEY_LEFT}"},
      {"Esc", "${KEY_ESC}"},
      {"alt+Return", "${KEY_ALT+KEY_ENTER}"},
      {"PageDown", "${KEY_PAGE_DOWN}"},
      {"ctrl+alt+Delete", "${KEY_CTRL+KEY_ALT+KEY_DELETE}"},
      {"Meta+space", "${KEY_META+KEY_SPACE}"},
      {"ß", "ß"},
  };
  // All the combos go into one macro, one press per line, so a single check proves they run in
  // order and each sends exactly one tType.
  Expect expect;
  for (const auto& [combo, typed] : combos) {
    // Json(combo).dump() quotes and escapes the name as a JS string literal, so '+' and 'ß' reach
    // the macro intact.
    expect.macro += "osr.desktop.keyboard.press(" + Json(combo).dump() + ");\n";
    // The expected tType for each combo is added in the same order as its press line.
    expect.calls.emplace_back("tType", text(typed));
  }
  check({expect});

  // These cases reject F0 and F16, an empty name, and a lone modifier given to press. 'toString',
  // a property every JS object inherits, is rejected like any unknown key. Held keys accept a lone
  // modifier as its own token ('option' gives ALT, 'CMD' gives META) but reject 'Hyper'. Note that
  // 'Hyper' is accepted as a modifier inside a press combination. keyboard.type converts a number
  // to its text.
  check({
      {"osr.desktop.press('F16')", {}, unknown_key("F16")},
      {"osr.desktop.press('Enter2')", {}, unknown_key("Enter2")},
      {"osr.desktop.press('F0')", {}, unknown_key("F0")},
      {"osr.desktop.press('')", {}, unknown_key("")},
      {"osr.desktop.press('Shift')", {}, unknown_key("Shift")},
      {"osr.desktop.press('Control+toString')", {}, unknown_key("toString")},
      // Held keys: a lone modifier is its own token, anything else a combination.
      {"osr.desktop.keyboard.down('Shift'); osr.desktop.keyboard.down('option'); osr.desktop.keyboard.up('CMD');\n"
       "osr.desktop.keyboard.down('ArrowDown'); osr.desktop.keyboard.up('Control+C')",
       {{"keyDown", text("${KEY_SHIFT}")},
        {"keyDown", text("${KEY_ALT}")},
        {"keyUp", text("${KEY_META}")},
        {"keyDown", text("${KEY_DOWN}")},
        {"keyUp", text("${KEY_CTRL+c}")}},
       ""},
      {"osr.desktop.keyboard.down('Hyper')", {}, unknown_key("Hyper")},
      {"osr.desktop.keyboard.type(42); osr.desktop.type('a b')", {{"tType", text("42")}, {"tType", text("a b")}},
       ""},
  });
}

// Checks press with a delay. A nonzero delay splits the tap into keyDown and keyUp at least that
// far apart. delay 0 keeps the single tType. A lone 'Shift', which a plain press rejects, is
// accepted once it is held.
TEST_F(DesktopApiTest, PressWithADelayHoldsTheKeys) {
  const Played played = play("osr.desktop.keyboard.press('Space', {delay: 30}); osr.desktop.press('a', {delay: 0});\n"
                             "osr.desktop.press('Shift', {delay: 1});");
  // A successful run ends with an empty success value.
  EXPECT_EQ(played.outcome, RunOutcome::succeeded(""));
  ASSERT_EQ(played.calls.size(), 5u);
  EXPECT_EQ(played.calls[0].op, "keyDown");
  EXPECT_EQ(played.calls[0].params, Json::parse(text("${KEY_SPACE}")));
  EXPECT_EQ(played.calls[1].op, "keyUp");
  EXPECT_EQ(played.calls[1].params, Json::parse(text("${KEY_SPACE}")));
  // A 30 ms delay is 30'000'000 ns between the recorded at_ns stamps. GE is used because the hold
  // may run longer but must not run shorter.
  EXPECT_GE(played.calls[1].at_ns - played.calls[0].at_ns, 30'000'000);
  EXPECT_EQ(played.calls[2].op, "tType");
  EXPECT_EQ(played.calls[2].params, Json::parse(text("a")));
  EXPECT_EQ(played.calls[3].op, "keyDown");
  EXPECT_EQ(played.calls[3].params, Json::parse(text("${KEY_SHIFT}")));
  // For the last call only the op is checked, not its params.
  EXPECT_EQ(played.calls[4].op, "keyUp");
}

// Stopping a run while press holds its keys must still send the matching keyUp. The 60000 ms delay
// keeps the run inside the hold when the stop lands, and the ASSERT guards end the test if the
// keyDown never arrives.
TEST_F(DesktopApiTest, HeldPressIsReleasedWhenStoppedDuringTheHold) {
  ASSERT_TRUE(start("osr.desktop.keyboard.press('Control+Space', {delay: 60000});"));
  ASSERT_TRUE(wait_for_call("keyDown"));
  // The stop reason "test" must reappear in parentheses in the failure text asserted below.
  request_stop(*state_, "test");
  const Played played = wait_for_end();
  EXPECT_EQ(played.outcome, RunOutcome::failed("stopped by the user (test)"));
  // Exactly two calls are expected: nothing is sent after the release.
  ASSERT_EQ(played.calls.size(), 2u);
  EXPECT_EQ(played.calls[0].op, "keyDown");
  EXPECT_EQ(played.calls[1].op, "keyUp");
  // The release names the whole held combination, with Space given as KEY_SPACE rather than a
  // lowercased letter.
  EXPECT_EQ(played.calls[1].params, Json::parse(text("${KEY_CTRL+KEY_SPACE}")));
}

// insertText writes the clipboard, clicks the focus point if one is given, then types the paste
// chord. settle and focusPause set the waits between those steps.
TEST_F(DesktopApiTest, InsertTextWritesTheClipboardThenClicksThenPastes) {
  // null becomes empty text and 42 becomes "42". focus takes an [x, y] pair or a point object.
  // chord 'Meta+V' is typed as ${KEY_META+v}, and the default chord is ${KEY_CTRL+v}. A locator as
  // focus fails in the click with the mouse.click message, after the clipboardWrite has already
  // been sent.
  check({
      {"osr.desktop.keyboard.insertText('héllo', {settle: 0})",
       {{"clipboardWrite", text("héllo")}, {"tType", text("${KEY_CTRL+v}")}}, ""},
      {"osr.desktop.keyboard.insertText(null, {settle: 0, focus: [5, 6], focusPause: 0, chord: 'Meta+V'})",
       {{"clipboardWrite", text("")}, {"tClick", screen_point(5, 6)}, {"tType", text("${KEY_META+v}")}}, ""},
      {"osr.desktop.keyboard.insertText(42, {settle: 0, focus: {x: 1, y: 2, scope: 'desktop'}, focusPause: 0})",
       {{"clipboardWrite", text("42")}, {"tClick", screen_point(1, 2)}, {"tType", text("${KEY_CTRL+v}")}}, ""},
      {"osr.desktop.keyboard.insertText('x', {settle: 0, focus: 'css=#field'})",
       {{"clipboardWrite", text("x")}},
       "osr.desktop.mouse.click: locator strings are DOM only - pass a match (osr.findImage('file.png', "
       "{scope: 'desktop'}), or any browser finder for a viewport-space click) or coordinates"},
  });

  // The settle and focus pauses lie between the steps.
  const Played played = play("osr.desktop.keyboard.insertText('t', {settle: 40, focus: [1, 1], focusPause: 30})");
  // With focus given, three ops are expected: clipboardWrite, tClick, tType.
  EXPECT_EQ(played.outcome, RunOutcome::succeeded(""));
  ASSERT_EQ(played.calls.size(), 3u);
  // settle (40 ms) lies between the clipboard write and the click.
  EXPECT_GE(played.calls[1].at_ns - played.calls[0].at_ns, 40'000'000);
  // focusPause (30 ms) lies between the click and the paste.
  EXPECT_GE(played.calls[2].at_ns - played.calls[1].at_ns, 30'000'000);
}

// Covers waits, finders, OCR and pixel reads: the params each call sends, and what the script gets
// back from the canned answers.
TEST_F(DesktopApiTest, WaitsAndFinders) {
  // Two image matches where the second is marked best, so findImage must return x 2 even though it
  // comes second.
  answer("imageSearch", Json::parse(R"([{"x": 1, "y": 1, "best": false, "scope": "desktop"},
                                        {"x": 2, "y": 2, "best": true, "scope": "desktop"}])"));
  // No colour match is best, so findColor falls back to the first one, x 7.
  answer("colorSearch", Json::parse(R"([{"x": 7, "y": 8, "best": false}, {"x": 9, "y": 9, "best": false}])"));
  answer("textSearch", Json::parse(R"([{"text": "Total", "x": 5, "y": 6, "scope": "desktop", "best": true}])"));
  // pixel() must log the first entry of colors, "#112233".
  answer("pixels", Json::parse(R"({"colors": ["#112233"]})"));
  // ocr.read() returns this text as is, so the script logs it unchanged.
  answer("ocrRead", "HI 00412");
  // waitStill sends until 'still' with its area. waitChange sends the same waitStill op with the
  // whole match as the area and the script's until 'x'. In the finder case the image option
  // overrides the positional 'a.png', and number arguments (255, 42) are sent as strings. Visual
  // matches throw a DOM-method message naming their kind; 'on the desktop' appears for the image
  // and OCR matches, not for the colour match, whose answer carries no scope. isVisible is still a
  // function, yet Object.keys and osr.result show only the data fields.
  check({
      {kMatch + "osr.desktop.waitStill({x: 0, y: 0, width: 10, height: 10}, {timeout: 2});\n"
                "osr.desktop.waitChange(m, {required: false, until: 'x'})",
       {{"waitStill", R"({"area": {"x": 0, "y": 0, "width": 10, "height": 10}, "until": "still", "timeout": 2})"},
        {"waitStill", R"({"area": {"x": 100, "y": 50, "rect": {"left": 90, "top": 45, "width": 20, "height": 10},
                                   "scope": "desktop", "best": true, "score": 0.97, "tag": "IMG", "frameId": 2},
                          "until": "x", "required": false})"}},
       ""},
      // Options override the positional arguments; the best match wins, else the first.
      {"var all = osr.findImages('a.png', {image: 'b.png', scope: 'desktop'});\n"
       "var one = osr.findImage('a.png', {scope: 'desktop', timeout: 0});\n"
       "var c = osr.findColor(255, {scope: 'desktop'});\n"
       "var t = osr.ocr.findText(42, {scope: 'desktop'});\n"
       "osr.log([all.length, one.x, c.x, t.text].join(' '));",
       {{"imageSearch", R"({"image": "b.png", "scope": "desktop"})"},
        {"imageSearch", R"({"image": "a.png", "scope": "desktop", "timeout": 0})"},
        {"colorSearch", R"({"color": "255", "scope": "desktop"})"},
        {"textSearch", R"({"text": "42", "scope": "desktop"})"}},
       "", {"2 2 7 Total"}},
      {"osr.log(osr.ocr.read()); osr.ocr.read({area: {x: 1, y: 2, width: 3, height: 4}, scale: 3});\n"
       "osr.pixels({x: 0, y: 0, width: 4, height: 1}, {scope: 'desktop'});\n"
       "osr.log(osr.pixel(3, 4, {scope: 'desktop'}));",
       {{"ocrRead", "{}"},
        {"ocrRead", R"({"area": {"x": 1, "y": 2, "width": 3, "height": 4}, "scale": 3})"},
        {"pixels", R"({"area": {"x": 0, "y": 0, "width": 4, "height": 1}, "scope": "desktop"})"},
        {"pixels", R"({"area": {"x": 3, "y": 4, "width": 1, "height": 1}, "scope": "desktop"})"}},
       "", {"HI 00412", "#112233"}},
      // Visual matches have no DOM; they still pass as plain data.
      {"var one = osr.findImage('a.png', {scope: 'desktop'});\n"
       "try { one.innerText(); } catch (e) { osr.log(e.message); }\n"
       "try { osr.ocr.findText('Total', {scope: 'desktop'}).isChecked(); } catch (e) { osr.log(e.message); }\n"
       "try { osr.findColors('#ff0000')[0].scrollIntoViewIfNeeded(); } catch (e) { osr.log(e.message); }\n"
       "osr.log(JSON.stringify(Object.keys(one)) + ' ' + typeof one.isVisible);\n"
       "osr.result(one);",
       {{"imageSearch", R"({"image": "a.png", "scope": "desktop"})"},
        {"textSearch", R"({"text": "Total", "scope": "desktop"})"},
        {"colorSearch", R"({"color": "#ff0000"})"},
        {"macroResult", R"({"value": {"best": true, "scope": "desktop", "x": 2, "y": 2}})"}},
       "",
       {"innerText() is a DOM method — this is an image match on the desktop, it has no DOM: use .text, .rect and "
        ".x/.y, or osr.ocr.read / osr.ai.ask to read what is there",
        "isChecked() is a DOM method — this is an OCR match on the desktop, it has no DOM: use .text (the "
        "recognised words), .rect and .x/.y, or osr.ocr.read / osr.ai.ask to read what is there",
        "scrollIntoViewIfNeeded() is a DOM method — this is a color match, it has no DOM: use .text, .rect and "
        ".x/.y, or osr.ocr.read / osr.ai.ask to read what is there",
        R"(["best","scope","x","y"] function)"}},
  });

  // A miss with {required: false}: null from the singular, an empty list from the plural.
  answer("imageSearch", Json::array());
  // With both searches empty, every finder call below misses.
  answer("textSearch", Json::array());
  // findImage with required false and ocr.findText both give null, and findImages gives [], with
  // no error. required is sent only when the script passed it.
  check({{"osr.log(JSON.stringify([osr.findImage('a.png', {required: false}), osr.findImages('a.png'),\n"
          "                         osr.ocr.findText('x')]));",
          {{"imageSearch", R"({"image": "a.png", "required": false})"},
           {"imageSearch", R"({"image": "a.png"})"},
           {"textSearch", R"({"text": "x"})"}},
          "", {"[null,[],null]"}}});
}

// Checks shot names and crops. A missing or empty name becomes "__osr_shot.png". '.png' is
// appended unless the name already ends in it, in any case, so 'a.png.txt' becomes 'a.png.txt.png'
// and 7 becomes '7.png'.
TEST_F(DesktopApiTest, ShotNamesAndCrops) {
  // Expected for a bare point without sizes, and also for a zero width or a NaN height given with
  // a match.
  const std::string no_size =
      "osr.shot.area: no crop size - matches from osr.$/osr.findImage/osr.ocr.findText carry a rect, but a bare "
      "point (osr.ai.find) does not; pass {width, height} explicitly";
  // With sizes, the crop is centred on the point. For kMatch with 40x20: x = 100 - 40/2 = 80 and y
  // = 50 - 20/2 = 40. For point (10, 20) with 4x6: x = 8 and y = 17. With only width 4 on a rect
  // starting at left 0, 10 wide, the centre is 5, so x = 5 - 2 = 3, and the rect's own top and
  // height (0, 20) are kept. scope is "" when the value has none, and store defaults to "". A rect
  // without left/top, a locator string, or a missing or empty name is rejected.
  check({
      {"osr.shot.desktop(); osr.shot.desktop(''); osr.shot.desktop('Total.PNG'); osr.shot.desktop('total');\n"
       "osr.shot.desktop('a.png.txt'); osr.shot.desktop(7)",
       {{"shotDesktop", R"({"name": "__osr_shot.png"})"},
        {"shotDesktop", R"({"name": "__osr_shot.png"})"},
        {"shotDesktop", R"({"name": "Total.PNG"})"},
        {"shotDesktop", R"({"name": "total.png"})"},
        {"shotDesktop", R"({"name": "a.png.txt.png"})"},
        {"shotDesktop", R"({"name": "7.png"})"}},
       ""},
      // With sizes the crop is centred on the match point, without them it is the match's rectangle.
      {kMatch + "osr.shot.area(m, 'crop', {width: 40, height: 20}); osr.shot.area(m, 'own.png');",
       {{"shotArea", R"({"rect": {"x": 80, "y": 40, "width": 40, "height": 20}, "scope": "desktop",
                         "name": "crop", "store": ""})"},
        {"shotArea", R"({"rect": {"x": 90, "y": 45, "width": 20, "height": 10}, "scope": "desktop",
                         "name": "own.png", "store": ""})"}},
       ""},
      {"osr.shot.area({x: 10, y: 20, width: 30, height: 40}, 'r', {store: 'shots'});\n"
       "osr.shot.area({x: 10, y: 20, scope: 'desktop'}, 'p', {width: 4, height: 6});\n"
       "osr.shot.area({rect: {left: 0, top: 0, width: 10, height: 20}}, 'c', {width: 4});",
       {{"shotArea", R"({"rect": {"x": 10, "y": 20, "width": 30, "height": 40}, "scope": "", "name": "r",
                         "store": "shots"})"},
        {"shotArea", R"({"rect": {"x": 8, "y": 17, "width": 4, "height": 6}, "scope": "desktop", "name": "p",
                         "store": ""})"},
        {"shotArea", R"({"rect": {"x": 3, "y": 0, "width": 4, "height": 20}, "scope": "", "name": "c",
                         "store": ""})"}},
       ""},
      {"osr.shot.area({x: 10, y: 20, scope: 'desktop'}, 'p')", {}, no_size},
      {kMatch + "osr.shot.area(m, 'p', {width: 0, height: 5})", {}, no_size},
      {kMatch + "osr.shot.area(m, 'p', {width: 5, height: NaN})", {}, no_size},
      {"osr.shot.area({rect: {width: 5, height: 5}}, 'p')", {},
       "osr.shot.area: cannot work out the crop position from that value"},
      {"osr.shot.area('css=#logo', 'p')", {},
       "osr.shot.area: needs a match or a rect - osr.shot.area(osr.ocr.findText('Total'), 'total.png')"},
      {kMatch + "osr.shot.area(m)", {},
       "osr.shot.area: a file name is required - the point of saving the crop is finding it again with "
       "osr.findImage(name)"},
      {kMatch + "osr.shot.area(m, '')", {},
       "osr.shot.area: a file name is required - the point of saving the crop is finding it again with "
       "osr.findImage(name)"},
  });
}

// offset returns a moved copy and sends an offsetTrace with the anchor (ax, ay) and the result.
// For example, (100, 50) plus (8, -14) gives (108, 36), and the rect moves to left 98, top 31. The
// original m stays unchanged.
TEST_F(DesktopApiTest, OffsetMovesACopy) {
  // score and tag carry over to the copy. A bare {x, y} gives a copy with only x and y, and a ""
  // scope in the trace. A null match, a string dx, or a missing dy throw before any trace is sent.
  check({
      {kMatch + "var o = osr.offset(m, 8, -14);\n"
                "osr.log(JSON.stringify([o.x, o.y, o.rect, o.score, o.tag]));\n"
                "osr.log(JSON.stringify([m.x, m.y, m.rect]));",
       {{"offsetTrace", R"({"ax": 100, "ay": 50, "x": 108, "y": 36, "scope": "desktop"})"}},
       "",
       {R"([108,36,{"left":98,"top":31,"width":20,"height":10},0.97,"IMG"])",
        R"([100,50,{"left":90,"top":45,"width":20,"height":10}])"}},
      {"var o = osr.offset({x: 1, y: 2}, 0.5, 0); osr.log(JSON.stringify(o));",
       {{"offsetTrace", R"({"ax": 1, "ay": 2, "x": 1.5, "y": 2, "scope": ""})"}}, "", {R"({"x":1.5,"y":2})"}},
      {"osr.offset(null, 1, 1)", {},
       "osr.offset: needs a match from a finder, e.g. osr.offset(osr.ocr.findText('Total'), 8, -14)"},
      {kMatch + "osr.offset(m, '8', 0)", {}, "osr.offset: dx and dy must be numbers of pixels"},
      {kMatch + "osr.offset(m, 8)", {}, "osr.offset: dx and dy must be numbers of pixels"},
  });
}

}  // namespace
}  // namespace ostrel::test
