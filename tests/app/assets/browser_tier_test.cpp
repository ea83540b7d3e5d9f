// The browser tier of the osr API in the desktop app: each call's own checks
// throw before anything is sent, and what passes them is refused by the
// dispatcher with the text that points at the browser.
#include <gtest/gtest.h>

#include "app/assets/api_fixture.h"

namespace ostrel::test {
namespace {

// The point record of a bare (x, y) as the browser calls send it.
std::string point(double x, double y, const std::string& more = "{}") {
  // Starts from the defaults the browser calls send for a bare point: frameId 0, frameLocal false,
  // and empty scope and tag.
  Json p = {{"x", x}, {"y", y}, {"frameId", 0}, {"frameLocal", false}, {"scope", ""}, {"tag", ""}};
  // Keys in more replace the defaults or are added. For example, point(1, 2, {"scope": "browser",
  // "text": "5"}) gives x 1, y 2, frameId 0, frameLocal false, scope "browser", tag "" and text
  // "5".
  p.update(Json::parse(more));
  // Returned as JSON text because Expect holds parameters as text, which check parses back.
  return p.dump();
}

// Prepended to a macro so that m is a match carrying scope 'desktop'. The browser calls tested
// with it reject it before sending anything.
const std::string kDesktopMatch =
    "var m = {x: 100, y: 50, rect: {left: 90, top: 45, width: 20, height: 10}, scope: 'desktop'};\n";

// The function name appears twice in the expected text, once as the prefix and once inside the
// sentence.
std::string needs_browser_coordinates(const std::string& fn) {
  return fn + ": that match is in desktop coordinates, but " + fn +
         " needs browser coordinates - use osr.desktop.* for desktop matches, or find it with a browser finder "
         "(osr.$ / osr.img / osr.ocr)";
}

// s is quoted exactly as passed, so leading spaces or a trailing newline in the macro's string
// must appear here too. For example, 'Logo.PNG \n' is expected back with its space and newline.
std::string visual_target(const std::string& fn, const std::string& s) {
  return fn + ": '" + s + "' looks like a VISUAL target - locator strings are DOM only (css= id= name= link= " +
         "xpath=); use " + fn + "(osr.findImage('file.png')) or " + fn + "(osr.ocr.findText('word')) for visual " +
         "targets";
}

// params must already be JSON text, such as a quoted string or an escaped by= locator, because it
// is pasted in unchanged as the locator value.
std::string element_search(const std::string& params) { return R"({"locator": )" + params + "}"; }

// Only the tail of the message is held here, and each case prepends the call name.
const std::string kTabSelector =
    ": which tab? Pass a 1-based tab number, an entry of osr.tabs.list(), or a matcher object: {url: "
    "'example.com'} (a substring of the address), {title: 'Invoice'} (a substring of the title) or {newest: true} "
    "for the tab opened last";

using BrowserTierTest = ApiTest;

// Each case either throws in the prelude with no operation sent, or sends exactly one operation
// and ends with the dispatcher's refusal. The refusal names the API that sent the operation:
// osr.page.type is refused as osr.page.fill, select as selectOption, and check and uncheck as
// setChecked. Numbers given as text are sent as strings, such as 5 becoming "5". Points become a
// "point=x,y" locator for select and check. A button of 'Left' passes and is not sent, while
// 'right' is rejected. A string timeout of '5' is rejected like a negative one.
TEST_F(BrowserTierTest, PageActions) {
  check({
      {"osr.page.fill('id=email')", {},
       "osr.page.fill: needs the field AND the text - osr.page.fill('id=email', 'jane.doe@example.com'). To send "
       "keystrokes to whatever has focus, use osr.browser.type(text)"},
      {"osr.page.fill('id=email', 'a@b.c')", {{"domType", R"({"locator": "id=email", "text": "a@b.c"})"}},
       browser_refusal("osr.page.fill")},
      {"osr.page.type({x: 1, y: 2, scope: 'browser'}, 5)",
       {{"domTypeAt", point(1, 2, R"({"scope": "browser", "text": "5"})")}}, browser_refusal("osr.page.fill")},
      {kDesktopMatch + "osr.page.fill(m, 'x')", {}, needs_browser_coordinates("osr.page.fill")},
      {"osr.page.fill(null, 'x')", {},
       "osr.page.fill: the finder found no match, so there is nothing to act on. {required: false} makes a miss "
       "return null INSTEAD of throwing, which means the result has to be CHECKED: var m = "
       "osr.findImage('file.png', {required: false, timeout: 2}); if (m) { osr.page.fill(m); }"},
      {kDesktopMatch + "osr.page.click(m)", {}, needs_browser_coordinates("osr.page.click")},
      // A point without a scope passes the guard and reaches the dispatcher.
      {"osr.page.click({x: 1, y: 2})", {{"domClickAt", point(1, 2)}}, browser_refusal("osr.page.click")},
      {"osr.page.click('css=a', {button: 'Left'})", {{"domClickLocator", R"({"locator": "css=a"})"}},
       browser_refusal("osr.page.click")},
      {"osr.page.click('css=a', {button: 'right'})", {},
       "osr.page.click: synthetic DOM clicks are left-button only - a synthetic right-click reaches almost nothing "
       "(no native menu, most pages ignore it). Use osr.browser.click(target, {button: 'right'}) for a trusted "
       "click"},
      {"osr.page.click(null)", {},
       "osr.page.click: the finder found no match, so there is nothing to act on. {required: false} makes a miss "
       "return null INSTEAD of throwing, which means the result has to be CHECKED: var m = "
       "osr.findImage('file.png', {required: false, timeout: 2}); if (m) { osr.page.click(m); }"},
      {"osr.page.selectOption('id=sort')", {},
       "osr.page.selectOption: needs the dropdown AND the option - osr.page.selectOption('id=sort', 'Most "
       "recent'). The option is matched by its VISIBLE LABEL; 'value=xyz' or 'index=2' pick it by value or "
       "position instead"},
      {"osr.page.selectOption('id=sort', 3, {force: true})",
       {{"domSelect", R"({"locator": "id=sort", "option": "3", "force": true})"}},
       browser_refusal("osr.page.selectOption")},
      {"osr.page.select({x: 5, y: 6, scope: 'browser'}, 'B')",
       {{"domSelect", R"({"locator": "point=5,6", "option": "B"})"}}, browser_refusal("osr.page.selectOption")},
      {"osr.page.selectOption({x: 5, y: 6, frameLocal: true}, 'B')", {},
       "osr.page.selectOption: this match sits inside a cross-origin frame - pass the dropdown's LOCATOR STRING "
       "instead: osr.page.selectOption('id=country', 'Germany')"},
      {kDesktopMatch + "osr.page.selectOption(m, 'B')", {}, needs_browser_coordinates("osr.page.selectOption")},
      {"osr.page.setChecked('id=agree')", {},
       "osr.page.setChecked: needs the checkbox AND true/false - osr.page.setChecked('id=agree', true); "
       "osr.page.check(target) / osr.page.uncheck(target) are the short forms"},
      // A locator is found first, so the DOM finder is what is refused.
      {"osr.page.check('id=agree')", {{"elementSearch", element_search(R"("id=agree")")}},
       browser_refusal("osr.findElements")},
      {"osr.page.uncheck({x: 1, y: 2})",
       {{"domCheck", R"({"locator": "point=1,2", "checked": false, "what": "the match at 1,2"})"}},
       browser_refusal("osr.page.setChecked")},
      {"osr.page.setChecked({x: 1.5, y: 2, scope: 'browser'}, 'yes')",
       {{"domCheck", R"({"locator": "point=1.5,2", "checked": true, "what": "the match at 1.5,2"})"}},
       browser_refusal("osr.page.setChecked")},
      {"osr.page.check({x: 1, y: 2, frameLocal: true})", {},
       "osr.page.setChecked: this match sits inside a cross-origin frame - pass the checkbox's LOCATOR STRING "
       "instead: osr.page.check('id=agree')"},
      {kDesktopMatch + "osr.page.scrollIntoViewIfNeeded(m)", {},
       "scrollIntoViewIfNeeded: pass a DOM locator or a DOM finder match; image/OCR matches have no DOM element"},
      {"osr.page.scrollIntoViewIfNeeded('css=x', {timeout: -1})", {},
       "scrollIntoViewIfNeeded: timeout must be a non-negative number of milliseconds"},
      {"osr.page.scrollIntoViewIfNeeded('css=x', {timeout: '5'})", {},
       "scrollIntoViewIfNeeded: timeout must be a non-negative number of milliseconds"},
      {"osr.page.scrollIntoViewIfNeeded('css=x', {timeout: 500})",
       {{"domScrollIntoView", R"({"locator": "css=x", "index": 0, "timeout": 500})"}},
       browser_refusal("scrollIntoViewIfNeeded")},
      {"osr.evaluate('return 1')", {{"eval", R"({"code": "return 1"})"}}, browser_refusal("osr.evaluate")},
  });
}

// Strings that look like visual targets are rejected before anything is sent: an image name is
// matched regardless of letter case and trailing whitespace, and img= is matched with spaces
// around it, as is ocr=. Other strings are looked up with elementSearch first, so the refusal
// names osr.findElements. Numeric coordinates become a point record with the button lowercased,
// and with no button key when it is left. The mouse.* forms report under the osr.browser names.
// press rewrites Control+A into the typed text ${KEY_CTRL+a}.
TEST_F(BrowserTierTest, BrowserInput) {
  check({
      {"osr.browser.click('shot.png')", {}, visual_target("osr.browser.click", "shot.png")},
      {"osr.browser.click('Logo.PNG \\n')", {}, visual_target("osr.browser.click", "Logo.PNG \n")},
      {"osr.browser.hover(' img = logo')", {}, visual_target("osr.browser.hover", " img = logo")},
      {"osr.browser.down('ocr=Total')", {}, visual_target("osr.browser.down", "ocr=Total")},
      {"osr.browser.click('css=#go')", {{"elementSearch", element_search(R"("css=#go")")}},
       browser_refusal("osr.findElements")},
      {"osr.browser.mouse.click('text-field')", {{"elementSearch", element_search(R"("text-field")")}},
       browser_refusal("osr.findElements")},
      {"osr.browser.click(5, 6, {button: 'Middle'})", {{"bClick", point(5, 6, R"({"button": "middle"})")}},
       browser_refusal("osr.browser.click")},
      {"osr.browser.click({x: 5, y: 6, scope: 'browser'}, {button: 'left'})",
       {{"bClick", point(5, 6, R"({"scope": "browser"})")}}, browser_refusal("osr.browser.click")},
      {"osr.browser.click(5, 6, {button: 'x1'})", {},
       "osr.browser.click: {button: 'x1'} is not a mouse button - use 'left', 'middle' or 'right'"},
      {kDesktopMatch + "osr.browser.mouse.click(m)", {}, needs_browser_coordinates("osr.browser.click")},
      // Matches inside cross-origin frames get a DOM click, left button only.
      {"osr.browser.click({x: 1, y: 2, frameLocal: true, frameId: 4}, {button: 'right'})", {},
       "osr.browser.click: {button: \"right\"} does not work on matches inside cross-origin frames (they get a DOM "
       "click, which is left-button only)"},
      {"osr.browser.click({x: 1, y: 2, frameLocal: true, frameId: 4})",
       {{"domClickAt", point(1, 2, R"({"frameLocal": true, "frameId": 4})")}}, browser_refusal("osr.page.click")},
      {"osr.browser.hover({x: 1, y: 2, frameLocal: true})", {},
       "osr.browser.hover: matches inside cross-origin frames support click only (their coordinates are "
       "frame-local); use osr.img/osr.ocr for hover"},
      {"osr.browser.move(3, 4)", {{"bMove", point(3, 4)}}, browser_refusal("osr.browser.hover")},
      {"osr.browser.mouse.move(3)", {}, "osr.browser.hover: need finite (x, y) numbers or a match object from a finder"},
      {"osr.browser.down('id=handle')", {{"elementSearch", element_search(R"("id=handle")")}},
       browser_refusal("osr.findElements")},
      {"osr.browser.up(1, 2)", {{"bUp", point(1, 2)}}, browser_refusal("osr.browser.up")},
      {kDesktopMatch + "osr.browser.down(m)", {}, needs_browser_coordinates("osr.browser.down")},
      {"osr.browser.type(5, {delay: 10})", {{"bType", R"({"text": "5", "delay": 10})"}},
       browser_refusal("osr.browser.type")},
      {"osr.browser.press('Control+A')", {{"bType", R"({"text": "${KEY_CTRL+a}"})"}},
       browser_refusal("osr.browser.type")},
      {"osr.browser.press('Hyper2')", {},
       "press: unknown key 'Hyper2' — Playwright key names (Enter, Tab, Escape, ArrowDown, Control+S, F5) or a "
       "single character"},
      {"osr.browser.mouse.wheel(0, 100)", {{"bWheel", R"({"deltaX": 0, "deltaY": 100})"}},
       browser_refusal("osr.browser.mouse.wheel")},
      {"osr.browser.mouse.wheel(0, 'x')", {},
       "osr.browser.mouse.wheel: needs finite numeric (deltaX, deltaY), horizontal first; positive is right/down"},
      {"osr.browser.keyboard.down('')", {}, "keyboard.down/up: key must be a nonempty string"},
      {"osr.browser.keyboard.up(5)", {}, "keyboard.down/up: key must be a nonempty string"},
      {"osr.browser.keyboard.down('Shift')", {{"bKey", R"({"key": "Shift", "down": true})"}},
       browser_refusal("osr.browser.keyboard.down/up")},
      {"osr.browser.keyboard.up('a')", {{"bKey", R"({"key": "a", "down": false})"}},
       browser_refusal("osr.browser.keyboard.down/up")},
  });
}

// textMatches is sent as source and flags for a regular expression, and its object form turns
// ignoreCase and multiline into the flags "im". A plain string is sent as it is, and a number
// locator is sent as text. osr.by only builds a "by=" locator string, so nothing is sent. The
// getBy helpers build that locator with exact defaulting to false, except getByTestId, where it
// defaults to true. A truthy exact becomes true, a null name is left out, and getByLabel drops all
// and name but keeps visible. The try/catch blocks let one macro send several searches.
TEST_F(BrowserTierTest, DomFinders) {
  check({
      {"osr.findElements('css=li', {textMatches: /total/i, visible: true})",
       {{"elementSearch", R"({"locator": "css=li", "textMatches": {"source": "total", "flags": "i"}, "visible": true})"}},
       browser_refusal("osr.findElements")},
      {"osr.$$('css=li', {textMatches: {source: 'a.b', ignoreCase: true, multiline: true}})",
       {{"elementSearch", R"({"locator": "css=li", "textMatches": {"source": "a.b", "flags": "im"}})"}},
       browser_refusal("osr.findElements")},
      {"osr.$('css=li', {textMatches: 'plain'})",
       {{"elementSearch", R"({"locator": "css=li", "textMatches": "plain"})"}}, browser_refusal("osr.findElements")},
      {"osr.findElement(7)", {{"elementSearch", element_search(R"("7")")}}, browser_refusal("osr.findElements")},
      {"osr.log(osr.by('role', {role: 'button', name: 'OK'}))", {}, "", {R"(by={"kind":"role","role":"button","name":"OK"})"}},
      {"osr.getByLabel('Email', {exact: 1, all: true, name: 'n', visible: true})",
       {{"elementSearch", R"({"locator": "by={\"kind\":\"label\",\"text\":\"Email\",\"exact\":true}", "visible": true})"}},
       browser_refusal("osr.findElements")},
      {"osr.getByText(42)",
       {{"elementSearch", element_search(R"("by={\"kind\":\"text\",\"text\":\"42\",\"exact\":false}")")}},
       browser_refusal("osr.findElements")},
      {"try { osr.getByPlaceholder('Search') } catch (e) {} try { osr.getByTitle('Help') } catch (e) {}\n"
       "osr.getByAltText('Logo')",
       {{"elementSearch", element_search(R"("by={\"kind\":\"placeholder\",\"text\":\"Search\",\"exact\":false}")")},
        {"elementSearch", element_search(R"("by={\"kind\":\"title\",\"text\":\"Help\",\"exact\":false}")")},
        {"elementSearch", element_search(R"("by={\"kind\":\"alt\",\"text\":\"Logo\",\"exact\":false}")")}},
       browser_refusal("osr.findElements")},
      {"try { osr.getByRole('button', {name: 5, exact: true}) } catch (e) {} osr.getByRole('link', {name: null})",
       {{"elementSearch",
         element_search(R"("by={\"kind\":\"role\",\"role\":\"button\",\"name\":\"5\",\"exact\":true}")")},
        {"elementSearch", element_search(R"("by={\"kind\":\"role\",\"role\":\"link\",\"exact\":false}")")}},
       browser_refusal("osr.findElements")},
      {"try { osr.getByTestId('save') } catch (e) {} osr.getByTestId(9, {exact: false, timeout: 2})",
       {{"elementSearch", element_search(R"("by={\"kind\":\"testid\",\"text\":\"save\",\"exact\":true}")")},
        {"elementSearch",
         R"({"locator": "by={\"kind\":\"testid\",\"text\":\"9\",\"exact\":false}", "timeout": 2})"}},
       browser_refusal("osr.findElements")},
  });
}

// tabs.select rejects a missing selector and a numeric string, either bare or as index. When a
// selector object is passed, only some of its keys are sent: index and window win over url, url
// wins over title, and newest becomes true. tabs.list sends all false by default. Shot names get
// .png appended, unless the name already ends in a .PNG-style extension. download detects blob and
// https URLs regardless of letter case, turns a timeout of '30' into 30, and sends "as" as text.
// wait: false turns waiting off, while wait: 0 still sends true.
TEST_F(BrowserTierTest, TabsShotsAndDownloads) {
  check({
      {"osr.tabs.select()", {}, "osr.tabs.select" + kTabSelector},
      {"osr.tabs.select('2')", {}, "osr.tabs.select" + kTabSelector},
      {"osr.tabs.select({index: '2'})", {}, "osr.tabs.select" + kTabSelector},
      {"osr.tabs.close()", {{"tabsClose", "{}"}}, browser_refusal("osr.tabs.close")},
      {"osr.tabs.select(2)", {{"tabsSelect", R"({"index": 2})"}}, browser_refusal("osr.tabs.select")},
      {"osr.tabs.select({index: 1, window: 3, url: 'x'})", {{"tabsSelect", R"({"index": 1, "window": 3})"}},
       browser_refusal("osr.tabs.select")},
      {"osr.tabs.close({url: 'example', title: 'T'})", {{"tabsClose", R"({"url": "example"})"}},
       browser_refusal("osr.tabs.close")},
      {"osr.tabs.close({title: 'Invoice'})", {{"tabsClose", R"({"title": "Invoice"})"}},
       browser_refusal("osr.tabs.close")},
      {"osr.tabs.select({newest: 1})", {{"tabsSelect", R"({"newest": true})"}}, browser_refusal("osr.tabs.select")},
      {"osr.tabs.list()", {{"tabsList", R"({"all": false})"}}, browser_refusal("osr.tabs.list")},
      {"osr.tabs.list({all: 1})", {{"tabsList", R"({"all": true})"}}, browser_refusal("osr.tabs.list")},
      {"osr.tabs.open(5)", {{"tabsOpen", R"({"url": "5"})"}}, browser_refusal("osr.tabs.open")},
      {"osr.shot.viewport()", {{"shotViewport", R"({"name": "__osr_shot.png"})"}},
       browser_refusal("osr.shot.viewport")},
      {"osr.shot.page('full')", {{"shotPage", R"({"name": "full.png"})"}}, browser_refusal("osr.shot.page")},
      {kDesktopMatch + "osr.shot.element(m, 'a')", {},
       "osr.shot.element: needs a LOCATOR string, not a match — the screenshot is taken by the classic storeImage "
       "command, which resolves the element itself"},
      {"osr.shot.element(null)", {},
       "osr.shot.element: needs a LOCATOR string, not a match — the screenshot is taken by the classic storeImage "
       "command, which resolves the element itself"},
      {"osr.shot.element('css=#logo', 'logo.PNG')",
       {{"shotElement", R"({"locator": "css=#logo", "name": "logo.PNG"})"}}, browser_refusal("osr.shot.element")},
      {"osr.files.exportToDownloads('report.csv', {saveAs: true})",
       {{"exportToDownloads", R"({"name": "report.csv", "saveAs": true})"}},
       browser_refusal("osr.files.exportToDownloads")},
      {kDesktopMatch + "osr.download(m)", {},
       "osr.download takes a locator STRING, a URL, or a trigger function - not a finder match. To download an "
       "element picked by position, pass the position AS a locator: osr.download('xpath=(//img)[4]')"},
      {"osr.download('BLOB:https://x/1')", {},
       "osr.download: a blob: URL can only be saved by the page that created it — use the trigger form with "
       "{blob: true}: osr.download(function () { osr.browser.click(btn); }, {as: 'x.pdf', blob: true})"},
      {"osr.download('https://x/a.pdf', {blob: true})", {},
       "osr.download: {blob: true} goes with the TRIGGER form — osr.download(function () { "
       "osr.browser.click(btn); }, {as: 'x.pdf', blob: true})"},
      {"osr.download('HTTPS://x/a.pdf', {timeout: '30', wait: false})",
       {{"download", R"({"url": "HTTPS://x/a.pdf", "as": "", "wait": false, "timeout": 30})"}},
       browser_refusal("osr.download")},
      {"osr.download('data:text/plain,hi', {wait: 0})",
       {{"download", R"({"url": "data:text/plain,hi", "as": "", "wait": true})"}}, browser_refusal("osr.download")},
      {"osr.download('css=a.pdf-link', {as: 5})",
       {{"download", R"({"locator": "css=a.pdf-link", "as": "5", "wait": true})"}}, browser_refusal("osr.download")},
      // The trigger form is refused when it is armed, before the trigger runs.
      {"var called = false;\n"
       "try { osr.download(function () { called = true; }, {as: 'x.pdf'}) } catch (e) { osr.log(e.message) }\n"
       "osr.log(String(called));",
       {{"downloadArm", R"({"as": "x.pdf", "wait": true})"}}, "", {browser_refusal("osr.download"), "false"}},
  });

  // With {blob: true} the page hook is installed first, through osr.evaluate.
  const Played played = play("var called = false;\n"
                             "try { osr.download(function () { called = true; }, {blob: true}) }\n"
                             "catch (e) { osr.log(e.message) }\nosr.log(String(called));");
  // With blob: true, the eval that installs the page hook is the only call sent. Its refusal ends
  // the download, so neither downloadArm nor the trigger runs.
  ASSERT_EQ(played.calls.size(), 1u);
  // The hook is installed through osr.evaluate, which sends the eval operation.
  EXPECT_EQ(played.calls[0].op, "eval");
  // The refusal is caught and logged by the macro, so the run itself succeeds. The false line
  // shows that the trigger function was never called.
  EXPECT_EQ(played.logged, (std::vector<std::string>{browser_refusal("osr.evaluate"), "false"}));
}

}  // namespace
}  // namespace ostrel::test
