"use desktop-app";
// AccuracyTest_DesktopApp
//
// Click accuracy on the app's own test-target strip: five red squares of
// 48, 32, 24, 16 and 12 points. The squares are found by their colour, each is
// clicked at its centre, and the app reports where every click landed
// (!TEST_TARGETS). Three rounds; the test passes when every click of every
// round lands within 3 pixels of the centre.
//
// The strip is opened from the Settings tab when it is not shown yet (or start
// the app with --targets). Keep the app window visible on the primary display.
//
// Arguments (osr.args, all optional): rounds (default 3), maxOffset (default 3).

var ROUNDS = (osr.args && osr.args.rounds) || 3;
var MAX_OFFSET = (osr.args && osr.args.maxOffset) || 3;
var TARGET_RED = '#E11D48';
var SIZES = [48, 32, 24, 16, 12];

function desktop(opts) {
  var o = {scope: 'desktop'};
  for (var k in opts) o[k] = opts[k];
  return o;
}

function appWindowRect() {
  var w = osr.getVar('!APP_WINDOW', null);
  if (!w || typeof w.x !== 'number' || typeof w.width !== 'number') {
    throw new Error('AccuracyTest: the app does not publish !APP_WINDOW — run this macro in Ostrel for Desktop');
  }
  return {x: Math.round(w.x), y: Math.round(w.y), width: Math.round(w.width), height: Math.round(w.height)};
}

function clickText(text, area) {
  var m = osr.ocr.findText(text, desktop({area: area, timeout: 3, required: false}));
  if (m) {
    osr.desktop.click(m);
    osr.sleep(400);
  }
  return m;
}

// The five red squares, largest (left) first, or fewer when not all are red.
function findSquares(area) {
  var regions = osr.findColors(TARGET_RED, desktop({area: area, tolerance: 12, minWidth: 8, minHeight: 8,
                                                    timeout: 2, required: false}));
  var squares = [];
  for (var i = 0; i < regions.length; i++) {
    var r = regions[i].rect;
    if (Math.abs(r.width - r.height) <= 3) squares.push(regions[i]);
  }
  squares.sort(function (a, b) { return a.x - b.x; });
  return squares;
}

// Makes sure the strip is shown with five unhit (red) squares.
function prepareStrip(win) {
  var squares = findSquares(win);
  if (squares.length === 5) return squares;
  // Hit squares are green: "Reset" makes them red again.
  if (clickText('Reset', win)) {
    squares = findSquares(win);
    if (squares.length === 5) return squares;
  }
  // The strip is hidden: open it from the Settings tab.
  if (clickText('Settings', win) && clickText('Show test targets', win)) {
    squares = findSquares(win);
    if (squares.length === 5) return squares;
  }
  throw new Error('AccuracyTest: found ' + squares.length + ' red test targets instead of 5 — show them with ' +
                  'Settings > Show test targets');
}

function offsetsNow() {
  var v = osr.getVar('!TEST_TARGETS', null);
  if (!v || !v.targets || v.targets.length !== 5) {
    throw new Error('AccuracyTest: !TEST_TARGETS is missing — is the strip shown?');
  }
  return v.targets;
}

osr.app.focus();
osr.sleep(500);
var win = appWindowRect();
var squares = prepareStrip(win);
var scale = squares[0].rect.width / SIZES[0];
osr.log('targets at ' + squares.map(function (s) { return s.x + ',' + s.y; }).join('  ') +
        ' (scale ' + scale.toFixed(2) + ')');

var worst = 0;
var misses = [];
var rows = [];
for (var round = 1; round <= ROUNDS; round++) {
  if (round > 1) {
    // New round: fresh squares. The positions do not move, so they are found again
    // only to confirm that the reset worked.
    if (!clickText('Reset', win)) throw new Error('AccuracyTest: no "Reset" button for round ' + round);
    squares = findSquares(win);
    if (squares.length !== 5) throw new Error('AccuracyTest: round ' + round + ' sees ' + squares.length + ' targets');
  }
  for (var i = 0; i < 5; i++) {
    osr.desktop.click(squares[i]);
    osr.sleep(120);
  }
  osr.sleep(300);
  var targets = offsetsNow();
  var line = [];
  for (var k = 0; k < 5; k++) {
    var hit = targets[k].hit;
    if (hit === null) {
      misses.push('round ' + round + ', ' + SIZES[k] + ' pt: no hit');
      line.push('--');
      continue;
    }
    // The app records points; compare in pixels.
    var dx = hit[0] * scale;
    var dy = hit[1] * scale;
    var off = Math.max(Math.abs(dx), Math.abs(dy));
    worst = Math.max(worst, off);
    if (off > MAX_OFFSET) misses.push('round ' + round + ', ' + SIZES[k] + ' pt: ' + dx + ',' + dy + ' px');
    line.push((dx >= 0 ? '+' : '') + dx + ',' + (dy >= 0 ? '+' : '') + dy);
  }
  rows.push(line);
  osr.log('round ' + round + ': ' + line.join('  '), misses.length ? 'orange' : 'blue');
}

clickText('Reset', win);
osr.result({rounds: ROUNDS, worstOffsetPx: worst, misses: misses, offsets: rows});
if (misses.length) {
  throw new Error('AccuracyTest: ' + misses.length + ' of ' + ROUNDS * 5 + ' clicks missed by more than ' +
                  MAX_OFFSET + ' px: ' + misses.join('; '));
}
osr.log('AccuracyTest passed: ' + ROUNDS * 5 + ' clicks, worst offset ' + worst + ' px', 'green');
