"use desktop-app";
// Desktop App GUI SelfTest
//
// Drives the app's own window the way a user would and checks each step:
//   1. finds the window by its title text (OCR) and by the !APP_WINDOW variable,
//   2. switches through the four tabs by clicking their labels found with OCR,
//      and checks that each tab shows what it should,
//   3. opens the test-target strip from the Settings tab,
//   4. finds the five red squares by colour and clicks their centres,
//   5. types into the strip's text field,
//   6. checks every landing offset and the typed text against what the app
//      publishes in !TEST_TARGETS.
//
// Play it from the app itself (Files tab) with the window visible on the
// primary display. It ends with a summary line and fails when a check fails.

osr.requireAppVersion('2.1.41');

var TAB_LABELS = ['Files', 'Macro', 'Logs', 'Settings'];
// Text that each tab shows and the others do not.
var TAB_MARKERS = {
  Files: 'Demo and QA*',
  Macro: 'Save',
  Logs: 'Clear',
  Settings: 'MCP bridge'
};
var TARGET_RED = '#E11D48';
var TARGET_GREEN = '#27AE60';
var TARGET_SIZES = [48, 32, 24, 16, 12];
var MAX_OFFSET = 3;          // a click must land within 3 points of a square's centre
var TYPED = 'ostrel gui 42';

var checks = [];

function check(name, ok, detail) {
  checks.push({name: name, ok: !!ok, detail: detail || ''});
  osr.log((ok ? 'PASS ' : 'FAIL ') + name + (detail ? ' — ' + detail : ''), ok ? 'green' : 'red');
  return !!ok;
}

function desktop(opts) {
  var o = {scope: 'desktop'};
  for (var k in opts) o[k] = opts[k];
  return o;
}

// The window's outer rectangle as the app publishes it, or null.
function appWindowRect() {
  var w = osr.getVar('!APP_WINDOW', null);
  if (!w || typeof w.x !== 'number' || typeof w.width !== 'number') return null;
  return {x: Math.round(w.x), y: Math.round(w.y), width: Math.round(w.width), height: Math.round(w.height)};
}

function findText(text, area, timeout) {
  return osr.ocr.findText(text, desktop({area: area, timeout: timeout === undefined ? 4 : timeout, required: false}));
}

function testTargets() {
  return osr.getVar('!TEST_TARGETS', null);
}

// What the app shows comes a frame or more after the input that caused it,
// later still on a busy machine: asks again until `done` answers something
// true, for at most `ms`, and answers its last answer.
function waitFor(done, ms) {
  var answer = done();
  for (var i = 0; !answer && i < ms / 100; i++) {
    osr.sleep(100);
    answer = done();
  }
  return answer;
}

// ---- 1. The window ------------------------------------------------------

osr.app.focus();
osr.sleep(600);

var win = appWindowRect();
check('the app publishes its window rectangle (!APP_WINDOW)', win !== null,
      win ? win.width + 'x' + win.height + ' at ' + win.x + ',' + win.y : 'variable missing');

// The title bar belongs to the window manager; the header inside the window
// repeats the product name, so either one is good enough. The first text
// search of a first start may wait for the OCR models to load.
var titleArea = win ? {x: win.x, y: win.y, width: win.width, height: Math.min(140, win.height)} : undefined;
var title = findText('Ostrel*', titleArea, 30);
check('the window title text is on the screen', title !== null, title ? '"' + title.text + '"' : 'not found by OCR');
if (!title && !win) {
  throw new Error('GUI self-test: cannot find the app window (no !APP_WINDOW, no title text) — is it visible?');
}
if (!win) {
  win = {x: title.rect.left - 40, y: title.rect.top - 10, width: 520, height: 800};
}

// ---- 2. Tabs ------------------------------------------------------------

// All four labels sit on one row; a label elsewhere (a log line that says
// "Files", say) must not be clicked instead.
function findTabLabel(label, rowY) {
  var hits = osr.ocr.findTexts(label, desktop({area: win, timeout: 4, required: false}));
  var best = null;
  for (var i = 0; i < hits.length; i++) {
    if (rowY !== null && Math.abs(hits[i].y - rowY) > 14) continue;
    if (!best || hits[i].y < best.y) best = hits[i];
  }
  return best;
}

var filesTab = findTabLabel('Files', null);
var settingsTab = filesTab ? findTabLabel('Settings', filesTab.y) : null;
check('the tab bar is found', filesTab && settingsTab,
      filesTab && settingsTab ? 'row at y=' + filesTab.y : 'labels Files/Settings not found on one row');
var tabRowY = filesTab ? filesTab.y : null;

function openTab(label) {
  var tab = findTabLabel(label, tabRowY);
  if (!check('tab label "' + label + '" found', tab !== null)) return false;
  osr.desktop.click(tab);
  osr.sleep(400);
  // The search ends as soon as the marker shows; a busy machine's text
  // searches take seconds each, so the limit is wide.
  var marker = findText(TAB_MARKERS[label], win, 15);
  return check('the ' + label + ' tab opens', marker !== null,
               marker ? 'shows "' + marker.text + '"' : 'no "' + TAB_MARKERS[label] + '" after the click');
}

for (var t = 0; t < TAB_LABELS.length; t++) openTab(TAB_LABELS[t]);

// ---- 3. The test-target strip --------------------------------------------

if (!openTab('Settings')) {
  throw new Error('GUI self-test: the Settings tab did not open; the remaining checks need it');
}
var hide = findText('Hide test targets', win, 2);
if (hide) {
  // Start from fresh targets: hiding and showing the strip resets them.
  osr.desktop.click(hide);
  osr.sleep(400);
}
var show = findText('Show test targets', win, 4);
if (!check('"Show test targets" button found', show !== null)) {
  throw new Error('GUI self-test: no "Show test targets" button on the Settings tab');
}
osr.desktop.click(show);
var published = waitFor(function () {
  var t = testTargets();
  return t && t.targets && t.targets.length === 5 ? t : null;
}, 5000) || testTargets();
check('showing the strip publishes !TEST_TARGETS', published && published.targets && published.targets.length === 5,
      published ? JSON.stringify(published) : 'variable missing');
if (published && published.targets) {
  var fresh = true;
  for (var f = 0; f < published.targets.length; f++) fresh = fresh && published.targets[f].hit === null;
  check('the targets start without hits and with an empty text', fresh && published.text === '');
}

// ---- 4. Find the squares by colour and click their centres ---------------

// The search ends as soon as the strip shows; on a busy machine the window
// may draw it seconds after the click, so the limit is wide.
function findSquares() {
  var regions = osr.findColors(TARGET_RED, desktop({area: win, tolerance: 12, minWidth: 8, minHeight: 8,
                                                    timeout: 15, required: false}));
  var squares = [];
  for (var i = 0; i < regions.length; i++) {
    var r = regions[i].rect;
    if (Math.abs(r.width - r.height) <= 3) squares.push(regions[i]);
  }
  // Left to right is largest to smallest.
  squares.sort(function (a, b) { return a.x - b.x; });
  return squares;
}

var squares = findSquares();
check('five red squares found by colour', squares.length === 5, squares.length + ' found');
if (squares.length !== 5) {
  throw new Error('GUI self-test: expected 5 red test targets, found ' + squares.length);
}
var ratio = squares[0].rect.width / TARGET_SIZES[0];
for (var s = 0; s < squares.length; s++) {
  var expected = TARGET_SIZES[s] * ratio;
  check('square ' + (s + 1) + ' has the size ' + TARGET_SIZES[s],
        Math.abs(squares[s].rect.width - expected) <= Math.max(2, expected * 0.1),
        squares[s].rect.width + ' px');
}

for (var c = 0; c < squares.length; c++) {
  osr.desktop.click(squares[c]);
  osr.sleep(150);
}

var afterClicks = waitFor(function () {
  var t = testTargets();
  if (!t || !t.targets || t.targets.length !== 5) return null;
  for (var i = 0; i < 5; i++) {
    if (t.targets[i].hit === null) return null;
  }
  return t;
}, 5000) || testTargets();
if (check('the clicks are recorded', afterClicks && afterClicks.targets && afterClicks.targets.length === 5)) {
  for (var h = 0; h < 5; h++) {
    var hit = afterClicks.targets[h].hit;
    var landed = hit !== null && Math.abs(hit[0]) <= MAX_OFFSET && Math.abs(hit[1]) <= MAX_OFFSET;
    check('click on the ' + TARGET_SIZES[h] + ' pt square lands within ' + MAX_OFFSET + ' pt of its centre',
          landed, hit === null ? 'no hit recorded' : 'offset ' + hit[0] + ',' + hit[1]);
  }
}

// A hit square turns green.
for (var g = 0; g < squares.length; g++) {
  var want = TARGET_GREEN.toLowerCase();
  var colour = null;
  waitFor(function () {
    colour = osr.pixel(squares[g].x, squares[g].y, {scope: 'desktop'});
    return String(colour).toLowerCase() === want;
  }, 3000);
  check('square ' + (g + 1) + ' turned green', String(colour).toLowerCase() === want, colour);
}

// ---- 5. Type into the test field ------------------------------------------

var field = findText('type here', win, 4);
if (check('the "type here" field found', field !== null)) {
  osr.desktop.click(field);
  osr.sleep(200);
  osr.desktop.type(TYPED);
  var typed = waitFor(function () {
    var t = testTargets();
    return t && t.text === TYPED ? t : null;
  }, 5000) || testTargets();
  check('the typed text reaches the app', typed && typed.text === TYPED,
        typed ? 'app saw "' + typed.text + '"' : 'variable missing');
  // The strip repaints after the app has taken the keys; on a busy machine
  // one text search of the window takes seconds, so allow several.
  var echo = findText('typed: ' + TYPED, win, 15);
  check('the strip shows the typed text', echo !== null);
}

// ---- 6. Leave the window as it was ----------------------------------------

var hideAgain = findText('Hide test targets', win, 2);
if (hideAgain) {
  osr.desktop.click(hideAgain);
  check('hiding the strip removes !TEST_TARGETS', waitFor(function () { return testTargets() === null; }, 5000));
}
openTab('Files');

var failed = [];
for (var k = 0; k < checks.length; k++) {
  if (!checks[k].ok) failed.push(checks[k].name);
}
osr.result({passed: checks.length - failed.length, failed: failed.length, failures: failed});
if (failed.length) {
  throw new Error('GUI self-test: ' + failed.length + ' of ' + checks.length + ' checks failed: ' + failed.join('; '));
}
osr.log('GUI self-test: all ' + checks.length + ' checks passed', 'green');
