"use desktop-app";
// Play Chrome Dino Game
//
// Plays the browser's offline dinosaur game (chrome://dino) through desktop
// pixels and key presses alone: no page script, no DOM. The app opens the game
// in the running Chrome-family browser and finds the T-rex by its colour.
// After Space the browser may draw the game elsewhere and larger (today's
// Chromium moves it to the top of the page and fills the width, or more in a
// narrow window): the T-rex is found again there, and again whenever the
// game's ground line leaves the place it was seen. Everything else is
// measured from the T-rex found: its size gives the game's scale, the ground
// line is looked for near its feet, and the score, "GAME OVER" and the
// restart button lie where the game draws them from there.
//
// The play reads one pixel row a loop, just below the T-rex's back, from its
// tail to the end of the game, without waiting for a new display frame:
//
//        row  ..[TTTT]......#......###....   cacti and low birds cross it
//
// Birds at head height and above never cross it: the T-rex runs ducked (Down
// held), so they fly over it. For a cactus or a low bird it lets go of Down and
// jumps, timed from the obstacles' speed measured from frame to frame and from
// how late the game has been seen to answer a key; as soon as the obstacle has
// passed under it, Down brings it back to the ground at once, in time for what
// comes next. Night mode (the game inverts its colours) is handled by comparing
// pixels with the row's own background. A ground line that stands still ends
// the game: over when the game shows so (its restart button, or the spaced
// capitals of "GAME OVER"), paused when it shows neither (the browser lost
// the focus), and at once when the browser window went away.
//
// Standalone it plays one game and passes when the score read from the screen
// (OCR) reaches 2,000; it fails with the score reached when the game is over.
// The score is read only while no obstacle is near, more often when the
// distance run says it is close to the target, and again within seconds when a
// read failed; a score line that cannot be read for a minute of play ends the
// game as unreadable. Called with osr.args.seconds
// (as "Play Dino from Browser.js" does) it plays, restarting after each crash,
// until the time is up, and returns {score, best, games, elapsedSeconds} with
// osr.result. Each game's end logs what ended it and how long one loop of the
// play took.
//
// Arguments (osr.args, all optional):
//   seconds     play this long, restarting after crashes (default: one game)
//   alreadyOpen true when the game page is already in front
//   targetScore the score that counts as a pass (default 2000)

var ARGS = osr.args || {};
var SECONDS = Number(ARGS.seconds) > 0 ? Number(ARGS.seconds) : 0;
var TARGET_SCORE = Number(ARGS.targetScore) > 0 ? Number(ARGS.targetScore) : 2000;
var GAME_URL = 'chrome://dino';
var INK = '#535353';              // the game's drawing colour in day mode
var CONTRAST = 24;                // brightness step from the row's background that counts as ink
var FRAME_MS = 1000 / 60;         // the game's speeds are pixels per sixtieth of a second
var SCORE_PER_PX = 0.025;         // the game's score for each pixel run
var STALL_MS = 1000;              // a ground line frozen this long: the game is over, paused or drawn elsewhere
var PAUSE_MS = 3000;              // frozen this long, neither over nor drawn elsewhere: the game is paused
var UNREAD_MS = 60000;            // no score read for this long (every read failing): the score is unreadable
var SETTLE_MS = 4000;             // how long the game may take to grow and move after Space
var SCORE_EVERY_MS = 15000;       // how often the score is read while far from the target
var SCORE_RETRY_MS = 2000;        // how soon a read that failed is tried again (the score blinks at every hundred)
var FADE_LATE_MS = 50;            // how much later the game answers while its colours fade
var MAX_READ = 16384;             // the most pixels one read may hold
var LEAST_SCALE = 0.6;            // the smallest game the play follows, in screen pixels a game pixel
var LEAST_ZOOM = 67;              // the page zoom that draws it at least so
var ZOOMS = [25, 33, 50, 67, 75, 80, 90];  // the browser's zoom levels below 100 %
var LEAST_AHEAD = 150;            // a running game's ground line reaches at least this far ahead of the T-rex
var OVER_CONTRAST = 60;           // the game's drawing against its sky; a cloud's grey is less

// The game's own measures, in its pixels. The T-rex's dark pixels, standing
// or running, fill a box 43 tall (and 40 wide).
var TREX_HEIGHT = 43;
// From the T-rex's tail: the row read, where its body ends (standing and
// ducked), where its head and rear are.
var ROW_ABOVE_GROUND = 18;
var BODY_END = 36;
var DUCKED_END = 60;
var FRONT = 42;
var REAR = 2;
// From the top of the T-rex on the ground (up is negative): the rows where
// the ground line may be drawn (a few screen pixels higher or lower at some
// scales), the score line, a row across the letters of "GAME OVER", and two
// rows across the solid top and bottom of the restart button, as wide as
// BUTTON_WIDTH, in the middle of the game.
var LINE_FROM = 28;
var LINE_TO = 46;
var LINE_EXPECTED = 37;
var SCORE_FROM = -92;
var SCORE_HEIGHT = 24;
var SCORE_WIDTH = 180;
var LETTERS_ROW = -47;
var LETTER_WIDTH = 14;
var BUTTON_ROWS = [-16, 7];
var BUTTON_WIDTH = 34;

// ---- small helpers --------------------------------------------------------

function desktop(opts) {
  var o = {scope: 'desktop'};
  for (var k in opts) o[k] = opts[k];
  return o;
}

function hexDigit(code) { return code < 58 ? code - 48 : (code | 32) - 87; }

// The brightness of a "#rrggbb" colour; a row holds long runs of one colour.
var lastHex = '';
var lastLuma = 0;
function luma(hex) {
  if (hex === lastHex) return lastLuma;
  var r = 16 * hexDigit(hex.charCodeAt(1)) + hexDigit(hex.charCodeAt(2));
  var g = 16 * hexDigit(hex.charCodeAt(3)) + hexDigit(hex.charCodeAt(4));
  var b = 16 * hexDigit(hex.charCodeAt(5)) + hexDigit(hex.charCodeAt(6));
  lastHex = hex;
  lastLuma = (299 * r + 587 * g + 114 * b) / 1000;
  return lastLuma;
}

function median(values) {
  var v = values.slice().sort(function (a, b) { return a - b; });
  return v.length ? v[v.length >> 1] : 0;
}

function percentile(values, p) {
  var v = values.slice().sort(function (a, b) { return a - b; });
  return v.length ? v[Math.min(v.length - 1, Math.floor(p * v.length))] : 0;
}

// The brightness most of a row has: the median, from a count of each value.
var counts = new Array(256);
function background(lumas) {
  for (var v = 0; v < 256; v++) counts[v] = 0;
  for (var i = 0; i < lumas.length; i++) counts[lumas[i] | 0]++;
  var seen = 0;
  for (v = 0; v < 256; v++) {
    seen += counts[v];
    if (2 * seen >= lumas.length) return v;
  }
  return 255;
}

// The runs of pixels that stand out from the row's background by more than
// `contrast` (CONTRAST unless given), gaps up to `gap` pixels included:
// [{at, end}], end included.
function inkRuns(lumas, gap, contrast) {
  var bg = background(lumas);
  var least = contrast || CONTRAST;
  var runs = [];
  for (var i = 0; i < lumas.length; i++) {
    if (Math.abs(lumas[i] - bg) <= least) continue;
    var last = runs.length ? runs[runs.length - 1] : null;
    if (last && i - last.end <= gap + 1) last.end = i;
    else runs.push({at: i, end: i});
  }
  return runs;
}

// Where the group of cacti that begins with runs[i] ends: across a group a
// row may show only the trunks, apart by up to a cactus's width; obstacles
// come far more apart.
function groupEnd(runs, i) {
  var end = runs[i].end;
  for (var k = i + 1; k < runs.length && runs[k].at - end < 30; k++) end = runs[k].end;
  return end;
}

function now() { return Date.now(); }

function isStop(e) { return String(e && e.message).indexOf('__osr_stop__') === 0; }

// Without the OCR models no score can be read: that error ends the macro with
// its own text, which says what to install and where.
function isModelsMissing(e) { return String(e && e.message).indexOf('ocr_models_missing') >= 0; }

// One screen row, as brightness values. `latest` reads what the screen shows
// now, without waiting for the next display frame.
function readRow(x, y, width, latest) {
  return readArea({x: x, y: y, width: Math.max(1, Math.min(MAX_READ, width)), height: 1}, latest);
}

function readArea(area, latest) {
  var px = osr.pixels(area, latest ? {scope: 'desktop', capture: 'latest'} : {scope: 'desktop'});
  var colors = (px && px.colors) || [];
  var out = new Array(colors.length);
  for (var i = 0; i < colors.length; i++) out[i] = luma(colors[i]);
  return out;
}

// ---- finding the game -----------------------------------------------------

// The sizes the game draws the T-rex at: a screen pixel a game pixel or more
// (down to LEAST_SCALE on a page zoomed out), and the game's 150 pixels no
// taller than the browser window (without one, the screen). In a narrow
// window the browser draws the game larger than the window's width would
// suggest, so the width says nothing.
function trexSizes(area) {
  var tall = area ? area.height : Number(osr.getVar('!SCREEN_HEIGHT', 0)) || 1080;
  return {shortest: LEAST_SCALE * TREX_HEIGHT, tallest: 1.1 * TREX_HEIGHT * tall / 150};
}

function trexLike(r) {
  var aspect = r.width / r.height;
  return aspect >= 0.75 && aspect <= 1.25;
}

// The T-rex: a dark blob about as wide as it is tall, the leftmost one in the
// game, at least `minHeight` tall (the score's digits and the cacti lie to
// its right), and of a size the game draws it. Another page's dark blobs, a
// heading's letters or a picture, are none; nor is a much smaller one left of
// it (the tab's icon, at a device scale of 2). Waits up to `waitSeconds` for
// it: the search waits for dark blobs, and looks again while it sees none of
// these.
function findDino(area, minHeight, waitSeconds) {
  var sizes = trexSizes(area);
  var shortest = Math.max(sizes.shortest, minHeight || 0);
  var until = now() + 1000 * (waitSeconds || 0);
  for (var look = 0; ; look++) {
    var regions = osr.findColors(INK, desktop({area: area, tolerance: 24, minWidth: 20, minHeight: 20,
                                               timeout: look ? 0 : waitSeconds || 0, required: false})) || [];
    var fits = [];
    var tallest = 0;
    for (var i = 0; i < regions.length; i++) {
      var r = regions[i].rect;
      if (!trexLike(r) || r.height > sizes.tallest || r.height < shortest) continue;
      fits.push(regions[i]);
      tallest = Math.max(tallest, r.height);
    }
    var best = null;
    for (i = 0; i < fits.length; i++) {
      if (fits[i].rect.height < 0.7 * tallest) continue;
      if (!best || fits[i].rect.left < best.rect.left) best = fits[i];
    }
    if (best || now() >= until || look >= 4 * (waitSeconds || 0)) return best;
    osr.sleep(250);
  }
}

// Whether the blob `r` has the T-rex's shape: its head at the top right, its
// tail at the left halfway down, and at the bottom only its legs, which leave
// the right fifth empty (on one of two rows: the ground line may cross the
// other). The dark columns of a few rows tell, as fractions of the width.
function trexShaped(r) {
  function dark(fraction) {
    var lumas = readArea({x: r.left, y: r.top + Math.min(r.height - 1, Math.floor(fraction * r.height)),
                          width: r.width, height: 1});
    var out = [];
    for (var i = 0; i < lumas.length; i++) if (lumas[i] < 165) out.push((i + 0.5) / lumas.length);
    return out;
  }
  function leftmost(cols) { return cols.length ? cols[0] : 1; }
  function rightmost(cols) { return cols.length ? cols[cols.length - 1] : 0; }
  var head = [dark(0.08), dark(0.2)];
  var tail = [dark(0.45), dark(0.55)];
  var legs = [dark(0.92), dark(0.98)];
  function legsOnly(cols) { return cols.length > 0 && rightmost(cols) <= 0.8; }
  return head[0].length > 0 && head[1].length > 0 && leftmost(head[0]) >= 0.35 && leftmost(head[1]) >= 0.35 &&
         Math.min(leftmost(tail[0]), leftmost(tail[1])) <= 0.2 && (legsOnly(legs[0]) || legsOnly(legs[1]));
}

// Where no T-rex of a size the play can follow shows, one drawn smaller (a
// page zoomed out) is said so, with the zoom that shows it large enough: the
// text, or '' when there is no such T-rex either.
function tooSmallText(area) {
  var regions = osr.findColors(INK, desktop({area: area, tolerance: 24, minWidth: 8, minHeight: 8, timeout: 0,
                                             required: false})) || [];
  for (var i = 0; i < regions.length; i++) {
    var r = regions[i].rect;
    if (!trexLike(r) || r.height >= LEAST_SCALE * TREX_HEIGHT || !trexShaped(r)) continue;
    var s = r.height / TREX_HEIGHT;
    var zoom = ZOOMS[0];
    for (var k = 1; k < ZOOMS.length; k++) if (Math.abs(ZOOMS[k] - 100 * s) < Math.abs(zoom - 100 * s)) zoom = ZOOMS[k];
    return 'the game is drawn at ' + s.toFixed(1) + ' screen pixels a game pixel (the page\'s zoom is about ' + zoom +
           ' %), too small to follow — zoom the page to at least ' + LEAST_ZOOM + ' % (Ctrl+Plus), then play ' +
           'this macro again';
  }
  return '';
}

// The row of the ground line: the one near the T-rex's feet that is dark
// across the most of a stretch ahead of it. None on a new game page, which
// draws only a piece of the line under the T-rex.
function groundLineRow(g, right) {
  var from = g.top + Math.round(LINE_FROM * g.s);
  var rows = Math.max(1, Math.round((LINE_TO - LINE_FROM) * g.s));
  var x = g.front + Math.round(4 * g.s);
  var width = Math.max(1, Math.min(right - x, Math.floor(MAX_READ / rows)));
  var lumas = readArea({x: x, y: from, width: width, height: rows});
  var best = -1;
  var most = 0.3 * width;
  for (var row = 0; row * width < lumas.length; row++) {
    var count = 0;
    for (var i = row * width; i < (row + 1) * width; i++) if (lumas[i] < 160) count++;
    if (count > most) {
      most = count;
      best = row;
    }
  }
  return best < 0 ? null : from + best;
}

// Where the game is drawn, measured from the T-rex: `s` screen pixels per
// game pixel, the row to watch, the ground line and the strip under it, the
// score, and the game's span.
function geometryOf(dino, area) {
  var s = dino.rect.height / TREX_HEIGHT;
  var feet = dino.rect.top + dino.rect.height;
  var front = dino.rect.left + dino.rect.width;
  var right = area ? area.x + area.width : front + Math.round(700 * s);
  var g = {
    s: s,
    left: dino.rect.left,
    top: dino.rect.top,
    front: front,
    feet: feet,
    width: dino.rect.width,
    height: dino.rect.height
  };
  var line = groundLineRow(g, right);
  g.lineY = line === null ? g.top + Math.round(LINE_EXPECTED * s) : line;
  // The game's right edge is where its ground line ends. Before the first
  // start a new game page draws only the T-rex and the ground under it.
  var horizon = readRow(front, g.lineY, right - front);
  var last = -1;
  for (var i = 0; i < horizon.length; i++) if (horizon[i] < 160) last = i;
  g.groundAhead = line === null ? 0 : Math.max(0, last) / s;
  var gameRight = last > Math.round(100 * s) ? front + last : right;
  // Its left edge is where the line begins, behind the T-rex.
  var behind = Math.max(area ? area.x : 0, dino.rect.left - Math.round(60 * s));
  var back = readRow(behind, g.lineY, dino.rect.left - behind);
  var canvasLeft = dino.rect.left - Math.round(50 * s);
  for (i = 0; i < back.length && line !== null; i++) {
    if (back[i] < 160) {
      canvasLeft = behind + i;
      break;
    }
  }
  canvasLeft = Math.max(behind, canvasLeft);
  g.span = {x: canvasLeft, width: Math.max(1, Math.min(MAX_READ, gameRight - canvasLeft))};
  var groundHeight = Math.max(2, Math.round(8 * s));
  g.ground = {x: front, y: g.lineY - Math.round(2 * s), height: groundHeight,
              width: Math.max(1, Math.min(Math.round(300 * s), Math.floor(MAX_READ / groundHeight), right - front))};
  g.row = {x: dino.rect.left - Math.round(4 * s), y: feet - Math.round(ROW_ABOVE_GROUND * s), height: 1};
  g.row.width = Math.max(1, Math.min(MAX_READ, gameRight - g.row.x));
  g.scoreArea = {x: Math.max(canvasLeft, gameRight - Math.round(SCORE_WIDTH * s)), y: g.top + Math.round(SCORE_FROM * s),
                 height: Math.round(SCORE_HEIGHT * s)};
  g.scoreArea.width = gameRight - g.scoreArea.x + Math.round(4 * s);
  return g;
}

function sameSpot(a, b, s) {
  return Math.abs(a.rect.left - b.rect.left) <= 2 * s && Math.abs(a.rect.top - b.rect.top) <= 2 * s &&
         Math.abs(a.rect.height - b.rect.height) <= 2 * s;
}

// After Space the browser may draw the game elsewhere and larger (today's
// Chromium moves it to the top of the page and fills the width once its
// opening run is over), and a window may move: the T-rex is looked for
// again until it stands still, on the ground, three times in a row (at the
// top of a jump, or in a browser slowed down, it may hang still for two),
// with the game's ground line stretching out in front of it and moving (while
// the game opens, the line grows from the T-rex's feet and stands still).
// Where it ran before, it must stay longer: there the game may run for a
// moment before it moves. Answers `g` itself when it is not found again.
function followGame(area, g) {
  var until = now() + SETTLE_MS;
  var previous = null;
  var still = 0;
  while (now() < until) {
    osr.sleep(150);
    var found = findDino(area, 0.8 * g.height);
    still = found && previous && sameSpot(found, previous, g.s) ? still + 1 : 0;
    previous = found;
    // At the same height and size the T-rex has not moved with the game: it
    // walks a little to the right at the start.
    var home = found && sameSpot(found, {rect: {left: found.rect.left, top: g.top, height: g.height}}, g.s);
    if (still < (home ? 5 : 2)) continue;
    var moved = geometryOf(found, area);
    if (moved.groundAhead < LEAST_AHEAD) continue;
    var before = osr.pixels(moved.ground, {scope: 'desktop'}).colors.join('');
    osr.sleep(100);
    if (osr.pixels(moved.ground, {scope: 'desktop'}).colors.join('') === before) continue;
    if (!home) osr.log('the game moved: T-rex at ' + found.x + ',' + found.y + ' (' + moved.s.toFixed(2) +
                       ' px per game pixel)', 'blue');
    return moved;
  }
  return g;  // not found again: the game stayed where it was
}

// Whether the game shows that it is over: the restart button (a solid block
// BUTTON_WIDTH wide across both of its rows, about the middle of the game)
// or the spaced capitals of "GAME OVER" (letters apart on their row; a cloud
// drifting across hides a few). What OCR makes of those capitals is not
// asked: it reads them wrong.
function gameOverShown(g) {
  var s = g.s;
  function runsAt(dy) {
    return inkRuns(readRow(g.span.x, g.top + Math.round(dy * s), g.span.width), 1, OVER_CONTRAST);
  }
  var middle = g.span.width / 2;
  var upper = runsAt(BUTTON_ROWS[0]);
  var lower = runsAt(BUTTON_ROWS[1]);
  for (var i = 0; i < lower.length; i++) {
    var wide = (lower[i].end - lower[i].at + 1) / s;
    if (wide < 0.75 * BUTTON_WIDTH || wide > 1.3 * BUTTON_WIDTH) continue;
    if (Math.abs((lower[i].at + lower[i].end) / 2 - middle) > g.span.width / 4) continue;
    for (var k = 0; k < upper.length; k++) {
      if (Math.abs(upper[k].at - lower[i].at) <= 3 * s && Math.abs(upper[k].end - lower[i].end) <= 3 * s) return true;
    }
  }
  var letters = runsAt(LETTERS_ROW);
  var count = 0;
  for (i = 0; i < letters.length; i++) {
    var centre = (letters[i].at + letters[i].end) / 2;
    if (letters[i].end - letters[i].at + 1 <= LETTER_WIDTH * s && Math.abs(centre - middle) <= 110 * s) count++;
  }
  return count >= 5;
}

// Whether the ground line is still where the game was seen: dark against
// the sky just above it across most of the game ahead of the T-rex.
function lineHolds(g) {
  var width = Math.max(1, Math.min(MAX_READ, g.span.x + g.span.width - g.front));
  var sky = background(readRow(g.front, g.lineY - Math.round(4 * g.s), width));
  var line = readRow(g.front, g.lineY, width);
  var dark = 0;
  for (var i = 0; i < line.length; i++) if (Math.abs(line[i] - sky) > OVER_CONTRAST) dark++;
  return dark >= 0.5 * line.length;
}

// The current score: the last number on the game's top line ("HI 00412 00123"),
// or null when the line cannot be read.
function readScore(g) {
  var text = '';
  try {
    text = osr.ocr.read({area: g.scoreArea});
  } catch (e) {
    if (isStop(e) || isModelsMissing(e)) throw e;
    return null;
  }
  var line = String(text).replace(/[Oo]/g, '0');
  var numbers = line.match(/\d{3,}/g);
  if (!numbers) return null;
  // The game draws five digits; more or fewer is a misreading. Beside the
  // high score ("HI") the current one blinks at every hundred: a line with
  // the high score alone holds no current score.
  var last = numbers[numbers.length - 1];
  if (/H/.test(line) && numbers.length < 2) return null;
  return last.length === 5 ? parseInt(last, 10) : null;
}

// Whether the browser window the game was found in is gone from where it
// was (closed, minimised or moved): the window list tells at once, where the
// screen would only show a game that stands still. Without a window to
// compare (a browser that runs on Wayland itself) it never is.
function browserGone(area) {
  if (!area) return false;
  try {
    var r = osr.window.rect();
    return !r || r.x !== area.x || r.y !== area.y || r.width !== area.width || r.height !== area.height;
  } catch (e) {
    if (isStop(e)) throw e;
    return true;
  }
}

// ---- playing --------------------------------------------------------------

// Plays one game from Space to its end: {score, jumps, crashed, end,
// geometry}, where `end` says what ended it: 'crashed' ("GAME OVER" on the
// screen), 'paused' (it stands still without), 'gone' (the browser window),
// 'unreadable' (no score read for UNREAD_MS), 'target' or 'time'.
function playOneGame(g, area, deadline) {
  osr.desktop.press('Space');    // start (or restart) the run
  g = followGame(area, g);
  var s = g.s;
  var pxPerMs = 6 / FRAME_MS;    // obstacle speed in game pixels: the game starts at 6 per frame
  var speedMeasured = false;
  var speedAt = 0;               // when a reading last counted
  var latency = 50;              // ms from a read to the game's answer to a key sent at once
  var phase = 'ground';          // then 'rising' (Space sent), 'air' (seen off the ground), 'dropping' (Down sent)
  var ducked = false;            // Down held
  var duckedAt = 0;
  var jumpedAt = 0;
  var landedAt = 0;
  var dropAt = 0;
  var jumps = 0;
  var lastJump = null;           // what the last jump was for, to tell what ended the game
  var target = null;             // the obstacle jumped over: {at, end} where it was seen at `time`
  var tracked = null;            // the nearest obstacle ahead: {at, time} where it was measured from, {last, seen}
  var runDistance = 0;           // game pixels run since the last score read
  var ocrMs = 300;               // how long a score read takes
  var lastScoreRead = now();
  var lastGoodRead = now();      // when a score was last read
  var failedReads = 0;           // reads since then that gave none
  var loops = [];
  var lastGround = '';
  var groundSince = now();
  var phaseWhileMoving = phase;  // what the T-rex was doing when the ground last moved
  var lastGroundCheck = 0;
  var lastOverCheck = 0;
  var lastFollow = 0;
  var bodySeen = now();
  var fadeSeen = 0;
  var startedAt = now();
  var lastLoop = now();
  var score = null;

  function rel(i) { return (g.row.x + i - g.left) / s; }

  // The row as runs of ink, in game pixels from the T-rex's tail, and
  // whether the T-rex's body crosses it (on the ground), ducked (longer).
  function look() {
    var lumas = readRow(g.row.x, g.row.y, g.row.width, true);
    // The cacti of a group stand apart by less than this; obstacles, by far more.
    var runs = inkRuns(lumas, Math.round(16 * s));
    var bg = background(lumas);
    var view = {runs: runs, body: false, ducking: false, end: rel(lumas.length), fading: bg > 35 && bg < 220};
    for (var i = 0; i < runs.length; i++) {
      // An obstacle that reaches the row's right end may go on beyond it.
      runs[i].whole = runs[i].end < lumas.length - 1;
      runs[i].at = rel(runs[i].at);
      runs[i].end = rel(runs[i].end + 1);
      if (runs[i].at < 8 && runs[i].end > BODY_END - 10) view.body = true;
      if (runs[i].at < 8 && runs[i].end > DUCKED_END - 10) view.ducking = true;
    }
    return view;
  }

  // How late the game answers a key: the time from a jump's Space to the
  // T-rex seen off the ground, less the frame it takes to rise out of the
  // row. Measured on one jump right after the start, before the first
  // obstacle comes, then on every jump.
  function calibrate() {
    var view = look();
    if (!view.body || view.runs.length > 1) return;  // not on the ground, or an obstacle in sight
    var pressed = now();
    osr.desktop.press('Space');
    while (now() - pressed < 500 && look().body) {}
    var took = now() - pressed;
    if (took >= 500 || took < 2 * FRAME_MS) return;  // no jump seen, or not the T-rex
    latency = Math.min(150, took - FRAME_MS);
    var up = now();
    while (now() - up < 1000 && !look().body) {}
  }

  // A read that no game could have reached yet is a misreading.
  function keepScore(read, t) {
    if (read === null) return;
    var most = 50 + 25 * (t - startedAt) / 1000;
    if (read <= most && (score === null || read >= score)) {
      score = read;
      runDistance = 0;
    }
  }
  function timedScoreRead(t) {
    var before = now();
    var read = readScore(g);
    keepScore(read, t);
    // A read that was not kept was a misreading.
    if (read !== null && score === read) {
      lastGoodRead = now();
      failedReads = 0;
    } else {
      failedReads++;
    }
    var took = now() - before;
    ocrMs = Math.max(took, 0.5 * ocrMs + 0.5 * took);
    lastScoreRead = now();
  }
  function duck(down) {
    if (down === ducked) return;
    if (down) osr.desktop.keyboard.down('ArrowDown');
    else osr.desktop.keyboard.up('ArrowDown');
    ducked = down;
    duckedAt = now();
  }
  function loopReport() {
    if (!loops.length) return 'no loop';
    return 'one loop took ' + median(loops) + ' ms (median), ' + percentile(loops, 0.99) + ' ms (99th percentile) in ' +
           loops.length + ' loops';
  }
  function ended(how) {
    // The line may be fading between night and day: a few looks. With the
    // browser window gone, or a line that could not be read for long, none.
    var looks = how === 'gone' || how === 'unreadable' ? 0 : 3;
    var read = null;
    for (var tries = 0; tries < looks && read === null; tries++) {
      if (tries) osr.sleep(400);
      read = readScore(g);
      keepScore(read, now());
    }
    if (looks && read === null && score !== null) {
      osr.log('the score at the end could not be read: ' + score + ' is the last one read', 'orange');
    }
    var what = '';
    if (how === 'crashed') {
      what = 'the T-rex was ' + {ground: 'on the ground', rising: 'jumping', air: 'in the air',
                                 dropping: 'coming down'}[phaseWhileMoving] + '; ';
    }
    if (how === 'crashed' && lastJump) {
      what += 'the last jump came ' + Math.round(groundSince - lastJump.at) + ' ms before the ground stood still, at ' +
             lastJump.speed.toFixed(1) + ' px per frame, ' + lastJump.distance + ' px before an obstacle ' +
             lastJump.width + ' px wide, ' + (lastJump.sinceLanding === null ? 'from the start' :
             lastJump.sinceLanding + ' ms after landing') + '; ';
    }
    if (how === 'paused') what = 'it stands still without "GAME OVER" on the screen, as when the browser loses the focus; ';
    if (how === 'gone') what = 'the browser window went away; ';
    if (how === 'unreadable') what = 'the score line could not be read for ' + UNREAD_MS / 1000 + ' s; ';
    osr.log('game ' + ({crashed: 'over', paused: 'paused', gone: 'ended'}[how] || 'stopped') + ' at ' +
            (pxPerMs * FRAME_MS).toFixed(1) + ' px per frame: ' + what + 'the game answered a key after ' +
            Math.round(latency) + ' ms; ' + loopReport(), 'blue');
    return {score: score, readAtEnd: read !== null, jumps: jumps, crashed: how === 'crashed', end: how, geometry: g};
  }
  function jump(t, obstacle) {
    var seen = obstacle ? runs.indexOf(obstacle) : -1;
    if (obstacle) target = {at: obstacle.at, end: seen >= 0 ? groupEnd(runs, seen) : obstacle.end, time: t};
    duck(false);
    osr.desktop.press('Space');
    if (phase === 'ground') {
      jumps++;
      lastJump = {at: t, speed: pxPerMs * FRAME_MS, distance: Math.round(obstacle ? obstacle.at - FRONT : 0),
                  width: obstacle && obstacle.whole ? Math.round(target.end - target.at) : '?',
                  sinceLanding: landedAt ? Math.round(t - landedAt) : null};
    }
    phase = 'rising';
    jumpedAt = t;
  }

  calibrate();
  duck(true);
  try {
    while (true) {
      var t = now();
      var dt = t - lastLoop;
      loops.push(dt);
      lastLoop = t;
      if (deadline && t >= deadline) return ended('time');

      var view = look();
      t = now();
      var runs = view.runs;
      var body = view.body;
      var ducking = view.ducking;
      var aheadFrom = ducked ? DUCKED_END : BODY_END + 6;
      var nearest = null;
      for (var r = 0; r < runs.length && !nearest; r++) if (runs[r].at >= aheadFrom) nearest = runs[r];
      // When night falls or day breaks, every colour passes through the same
      // grey and the row shows nothing, not even the T-rex: meanwhile the
      // nearest obstacle is where its speed takes it.
      var blind = runs.length === 0 && phase === 'ground';
      if (body || phase !== 'ground') bodySeen = t;
      if (blind && tracked) {
        var way = pxPerMs * (t - tracked.seen);
        nearest = {at: tracked.last - way, end: tracked.lastEnd - way, whole: true};
      }
      // How far before an obstacle to start a jump: the middle of the span
      // from which the T-rex clears a group of three large cacti, from 40
      // pixels at 6 pixels a frame to 150 at 13, where it covers more ground
      // in the air.
      var lead = 40 + 16 * (pxPerMs * FRAME_MS - 6);
      // While night falls or day breaks the browser draws the whole page
      // through a filter, a few times slower: the screen shows the game
      // later, and a key comes later. Jumps come that much earlier (the
      // span they may start in is wide); Down for the way back does not
      // (early, it would bring the T-rex down onto the obstacle).
      if (view.fading) fadeSeen = t;
      var late = latency + (t - fadeSeen < 300 ? FADE_LATE_MS : 0);

      // Speed from the nearest obstacle's way since it was first seen: the
      // screen shows a new place once a frame, so a short way says little.
      // The game never slows down: a reading well below the last ones (a
      // bird flying slower, edges blurred while the colours fade) counts
      // only when it lasts.
      if (blind) {
        // Nothing to measure.
      } else if (nearest && tracked && nearest.at <= tracked.last + 2 &&
                 tracked.last - nearest.at < 15 * ((t - tracked.seen) / FRAME_MS + 2)) {
        var span = t - tracked.time;
        if (span > 150) {
          var measured = (tracked.at - nearest.at) / span;
          var plausible = !speedMeasured || measured > 0.85 * pxPerMs || t - speedAt > 1500;
          if (measured > 4 / FRAME_MS && measured < 15 / FRAME_MS && plausible) {
            pxPerMs += (speedMeasured ? 0.2 : 1) * (measured - pxPerMs);
            speedMeasured = true;
            speedAt = t;
          }
        }
        tracked.last = nearest.at;
        tracked.lastEnd = nearest.end;
        tracked.seen = t;
      } else {
        tracked = nearest ? {at: nearest.at, time: t, last: nearest.at, lastEnd: nearest.end, seen: t} : null;
      }
      runDistance += pxPerMs * dt;

      var due = nearest && nearest.at - FRONT - pxPerMs * late <= lead;
      if (phase === 'ground') {
        if (due && (t - groundSince < 400 || blind)) jump(t, nearest);
      } else if (phase === 'rising') {
        // Gone from the row, while the row shows the obstacle: up in the air
        // (with the colours fading, neither shows).
        if (!body && runs.length) {
          phase = 'air';
          // The T-rex leaves the row on the second frame of its jump.
          latency = Math.max(0, Math.min(150, 0.7 * latency + 0.3 * (t - jumpedAt - FRAME_MS)));
        } else if (body && t - jumpedAt > 700) {
          // Up and down again unseen, while the colours faded.
          phase = 'ground';
          landedAt = t;
        } else if (body && due && t - jumpedAt > latency + 3 * FRAME_MS && t - groundSince < 400) {
          // Still on the ground three frames after the game should have
          // answered: now and then, shortly after a landing, it lets the
          // key pass. Space again, while the obstacle is still far enough
          // to jump it (still low, the T-rex cannot have its jump cut short
          // by this key's release).
          jump(t, nearest);
        }
      } else if (phase === 'air') {
        // Down as soon as the obstacle has passed under the T-rex's rear:
        // where it is comes from its way since the jump, or from the row
        // while it is still in front of the T-rex's legs.
        for (r = 0; r < runs.length && target; r++) {
          var predicted = target.at - pxPerMs * (t - target.time);
          if (runs[r].at > BODY_END - 6 && Math.abs(runs[r].at - predicted) < 12) {
            target = {at: runs[r].at, end: groupEnd(runs, r), time: t};
          }
        }
        var rearNow = target ? target.end - pxPerMs * (t - target.time) : REAR;
        // Up in the air the T-rex is not in the row: what the row shows under
        // it, with the rest of its group, is still passing.
        for (r = 0; r < runs.length; r++) if (runs[r].at < FRONT + 6) rearNow = Math.max(rearNow, groupEnd(runs, r));
        if (rearNow - pxPerMs * latency <= REAR || t - jumpedAt > 1000) {
          duck(true);
          phase = 'dropping';
          dropAt = t;
        }
      } else if (phase === 'dropping') {
        // Landed: its body back in the row, the obstacle well behind it.
        if ((body && (!target || target.end - pxPerMs * (t - target.time) < REAR - 6)) || t - dropAt > 600) {
          phase = 'ground';
          landedAt = t;
        }
      }
      // Landing from a fast fall leaves the T-rex standing, Down held or
      // not: Down again, until the row shows it ducked (longer).
      if (phase === 'ground' && ducked && body && !ducking && t - duckedAt > latency + 2 * FRAME_MS) {
        duck(false);
        duck(true);
      }

      // A ground strip that stands still: the T-rex crashed (the game shows
      // so), the game is drawn elsewhere now (its line is gone from here),
      // or it paused: the browser lost the focus, and the game goes on once
      // the browser has it again. The T-rex gone from its row while the
      // ground runs on (not while night falls or day breaks, when the whole
      // game fades): the game is drawn elsewhere too.
      if (t - lastGroundCheck > 150) {
        lastGroundCheck = t;
        var ground = osr.pixels(g.ground, {scope: 'desktop', capture: 'latest'}).colors.join('');
        if (ground !== lastGround) {
          lastGround = ground;
          groundSince = t;
          phaseWhileMoving = phase;
        }
        var frozen = t - groundSince;
        var lost = frozen < 300 && t - bodySeen > 600 && t - fadeSeen > 2000 && t - lastFollow > 1000;
        if ((frozen > STALL_MS && t - lastOverCheck > 300) || lost) {
          lastOverCheck = t;
          if (browserGone(area)) return ended('gone');
          if (frozen > STALL_MS && gameOverShown(g)) return ended('crashed');
          if ((lost || !lineHolds(g)) && t - lastFollow > 1000) {
            var moved = followGame(area, g);
            lastFollow = now();
            bodySeen = lastFollow;
            if (moved !== g) {
              g = moved;
              s = g.s;
              tracked = null;
              lastGround = '';
              continue;
            }
          }
          if (frozen > PAUSE_MS) return ended('paused');
        }
      }

      // Read the score only on the ground with no obstacle near: a read
      // takes a few frames, and nothing moves the T-rex meanwhile. Near the
      // target the distance run says when to look. (A game that goes on
      // without such a moment shows its score at its end all the same.)
      var near = !deadline && (score || 0) + runDistance * SCORE_PER_PX >= TARGET_SCORE - 30;
      var readDue = near ? t - lastScoreRead > 300
                         : t - lastScoreRead > (failedReads ? SCORE_RETRY_MS : SCORE_EVERY_MS);
      var next = nearest ? nearest.at : view.end;
      var clear = phase === 'ground' && (next - FRONT - lead) / pxPerMs > ocrMs + latency + 100;
      if (readDue && clear) {
        timedScoreRead(t);
        // A read that failed is tried again soon; the log tells of the first.
        if (!near && failedReads <= 1) {
          osr.log('score ' + (score === null ? '?' : score) + ' · speed ' + (pxPerMs * FRAME_MS).toFixed(1) +
                  ' px/frame · ' + jumps + ' jumps · ' + loopReport());
        }
        if (!deadline && score !== null && score >= TARGET_SCORE) return ended('target');
        // Played alone nothing else would end a game whose score cannot be read.
        if (!deadline && failedReads >= 3 && now() - lastGoodRead >= UNREAD_MS) return ended('unreadable');
      }
    }
  } finally {
    if (ducked) osr.desktop.keyboard.up('ArrowDown');
  }
}

// ---- main -----------------------------------------------------------------

function browserArea() {
  try {
    var r = osr.window.rect();
    if (r && r.width > 100 && r.height > 100) return {x: r.x, y: r.y, width: r.width, height: r.height};
  } catch (e) {
    if (isStop(e)) throw e;
  }
  return undefined;  // search the whole screen
}

// Whether a browser window is on the desktop.
function browserRuns() {
  try {
    osr.window.rect();
    return true;
  } catch (e) {
    if (isStop(e)) throw e;
    return false;
  }
}

var started = now();
var wayland = osr.getVar('!WAYLAND', 'false') === 'true';
// Without the OCR models the score cannot be read: say so before anything else.
try {
  osr.ocr.read({area: {x: 0, y: 0, width: 16, height: 16}});
} catch (e) {
  if (isStop(e) || isModelsMissing(e)) throw e;
}
if (!ARGS.alreadyOpen) {
  // The app types chrome:// addresses into the running browser's address bar;
  // no other program opens them, so without a browser there is nothing to try.
  // Under Wayland the window list holds only the X clients, not a browser
  // that runs on Wayland itself: there the screen tells whether the game came.
  if (!wayland && !browserRuns()) {
    throw new Error('Dino: no web browser was found on the desktop — the game needs a Chrome-family browser ' +
                    '(Chrome, Chromium, Edge, Brave). Install one (on Debian or Ubuntu: sudo apt-get install ' +
                    'chromium), start it, then play this macro again');
  }
  osr.goto(GAME_URL);
  osr.sleep(1500);
}
var area = browserArea();
var dino = findDino(area, 0, 6);
// A page zoomed out draws the T-rex too small to follow: that is said, not
// that no browser opened the page.
var tooSmall = dino ? '' : tooSmallText(area);
if (tooSmall) throw new Error('Dino: ' + tooSmall);
if (!dino && ARGS.alreadyOpen) {
  throw new Error('Dino: the T-rex is not on the screen — open ' + GAME_URL + ' in Chrome (or Edge, Brave, ' +
                  'Chromium) with the browser in front, then play this macro again');
}
if (!dino) {
  // Only Chromium's kin open the address; another browser that was handed it
  // shows a page of its own ("Problem loading page").
  throw new Error('Dino: the T-rex is not on the screen — no Chrome-family browser opened the game page: ' +
                  GAME_URL + ' opens only in Chrome, Chromium, Edge or Brave. Start one of them (on Debian or ' +
                  'Ubuntu: sudo apt-get install chromium) with its window in front, then play this macro again');
}
var geo = geometryOf(dino, area);
// A new game page shows the T-rex alone: a ground line beyond it belongs to a
// game played before, on a page the address did not replace.
if (!ARGS.alreadyOpen && geo.groundAhead > 100) {
  throw new Error('Dino: the game page did not open — the screen still shows a game played ' +
                  'before (was the address ' + GAME_URL + ' typed in full?); play this macro again');
}
osr.log('T-rex at ' + dino.x + ',' + dino.y + ' (' + geo.s.toFixed(2) + ' px per game pixel)', 'blue');

// Why the play ended without a pass.
function failure(result, best, elapsed) {
  if (result.end === 'gone') {
    return 'Dino: the browser window went away (closed, minimised or moved) after ' + elapsed + ' s; ' +
           (result.score === null ? 'no score had been read' : 'the last score read was ' + result.score) +
           ' — play this macro again with the browser open';
  }
  if (result.end === 'paused') {
    return 'Dino: the game paused at ' + (result.score === null ? 'a score that could not be read' :
                                          'score ' + result.score + (result.readAtEnd ? '' : ' (the last one read)')) +
           ' after ' + elapsed + ' s — it stands still ' +
           'without "GAME OVER" on the screen, as when the browser loses the focus (another window came in ' +
           'front); keep the browser in front while the game runs';
  }
  if (result.end === 'unreadable') {
    return 'Dino: score unreadable after ' + elapsed + ' s — the score line could not be read from the screen ' +
           'for ' + UNREAD_MS / 1000 + ' s of play' + (best === null ? '' : ' (' + best + ' was the last score read)') +
           ', so ' + TARGET_SCORE + ' was not seen';
  }
  if (best === null) {
    return 'Dino: score unreadable after ' + elapsed + ' s — the score line could not be read from the screen, ' +
           'so ' + TARGET_SCORE + ' was not seen';
  }
  return 'Dino: score ' + best + ' is below ' + TARGET_SCORE + ' after ' + elapsed + ' s';
}

var ENDS = {crashed: ' (crashed)', paused: ' (paused)', gone: ' (the browser window went away)',
            unreadable: ' (score unreadable)'};
var deadline = SECONDS ? started + SECONDS * 1000 : 0;
var best = null;
var last = null;
var games = 0;
var result = null;
while (true) {
  games++;
  result = playOneGame(geo, area, deadline);
  geo = result.geometry;
  last = result.score;
  if (last !== null && (best === null || last > best)) best = last;
  osr.log('game ' + games + ': score ' + (last === null ? 'unreadable' : last) + ', ' + result.jumps + ' jumps' +
          (ENDS[result.end] || ''), ENDS[result.end] ? 'orange' : 'green');
  if (!SECONDS || result.end !== 'crashed' || now() >= deadline) break;
  osr.sleep(1200);  // the game ignores a restart right after the crash
}

var elapsed = Math.round((now() - started) / 100) / 10;
var passed = best !== null && best >= TARGET_SCORE;
osr.result({score: last, best: best, games: games, elapsedSeconds: elapsed, passed: passed});
if (!SECONDS && !passed) throw new Error(failure(result, best, elapsed));
// Played for a time, a game that cannot go on ends the play early.
if (result.end === 'gone' || result.end === 'paused') osr.log(failure(result, best, elapsed), 'orange');
osr.log('Dino: best score ' + (best === null ? 'unreadable' : best) + ' in ' + games + ' game(s), ' +
        elapsed + ' s', passed ? 'green' : 'orange');
