"use desktop-app";
// Play Flappy Bird
//
// Opens a Flappy Bird demo page in the running browser and plays one round
// from screen pixels and native key presses: no page script, no DOM.
//
// Every pass reads two one-pixel-wide columns of the game:
//   - the bird's column, to find the bird (the only yellow thing there) and
//     so its height and vertical speed;
//   - a column ahead of the bird, to find the next pipe pair (green) and the
//     gap between its upper and lower pipe.
// From the measured speed and the game's gravity the macro predicts where the
// bird will be once a key press can take effect, and flaps (Space) when that
// predicted height falls below the middle of the gap. Gravity is measured
// while the bird falls freely, so the control adapts to the page's frame rate
// and to the display scale.
//
// The round has a five-minute survival target: the macro passes when the bird
// is still flying after 300 s, and fails when it crashes earlier.
//
// Arguments (osr.args, all optional):
//   url          the demo page (default DEMO_URL below)
//   alreadyOpen  true when the page is already open and in front
//   seconds      survival target in seconds (default 300)
//   game         {left, top, width, height} of the game in page pixels; with
//                osr.context.area (a call from the browser macro "Play
//                Flappy Bird from Browser.js") it fixes the game area exactly

var DEMO_URL = 'https://nebezb.com/floppybird/';
var ARGS = osr.args || {};
var URL = typeof ARGS.url === 'string' && ARGS.url ? ARGS.url : DEMO_URL;
var TARGET_SECONDS = Number(ARGS.seconds) > 0 ? Number(ARGS.seconds) : 300;

var SKY = '#4ec0ca';           // the page's sky colour
var BIRD = '#f8b733';          // the bird's yellow
var LOOKAHEAD = 0.28;          // the pipe column, as a share of the game width ahead of the bird
var GAP_AIM = 0.58;            // aim a little below the gap's middle: a flap lifts the bird
var MIN_FLAP_GAP_MS = 110;     // the game needs this long to apply a flap
var DEAD_MS = 1200;            // a bird that does not move this long has crashed

// ---- helpers ---------------------------------------------------------------

function desktop(opts) {
  var o = {scope: 'desktop'};
  for (var k in opts) o[k] = opts[k];
  return o;
}

function rgb(hex) {
  var n = parseInt(String(hex).slice(1), 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

function isBird(c) { return c[0] > 190 && c[1] > 80 && c[2] < 90; }
function isPipe(c) { return c[1] > c[0] + 35 && c[1] > c[2] + 60; }

function now() { return Date.now(); }

function isStop(e) { return String(e && e.message).indexOf('__osr_stop__') === 0; }

// ---- the game area ------------------------------------------------------------

function areaFromCall() {
  var ctx = osr.context || {};
  if (!ARGS.game || !ctx.area || typeof ctx.scale !== 'number') return null;
  var s = ctx.scale;
  return {x: Math.round(ctx.area.x + ARGS.game.left * s), y: Math.round(ctx.area.y + ARGS.game.top * s),
          width: Math.round(ARGS.game.width * s), height: Math.round(ARGS.game.height * s)};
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

function browserArea() {
  try {
    var r = osr.window.rect();
    if (r && r.width > 100 && r.height > 100) return {x: r.x, y: r.y, width: r.width, height: r.height};
  } catch (e) {
    if (isStop(e)) throw e;
  }
  return undefined;
}

// The fly area: from the top of the sky down to the ground, found as the
// largest patch of sky colour.
function findGame(area) {
  var skies = osr.findColors(SKY, desktop({area: area, tolerance: 18, minWidth: 120, minHeight: 120,
                                           timeout: 8, required: false}));
  var best = null;
  for (var i = 0; i < skies.length; i++) {
    if (!best || skies[i].rect.width * skies[i].rect.height > best.rect.width * best.rect.height) best = skies[i];
  }
  if (!best) return null;
  var r = best.rect;
  // Below the solid sky lies the skyline picture; the ground starts where a
  // column from the sky downwards first meets a long run of sand colour.
  var bottom = findGround(r.left + Math.round(r.width / 2), r.top, area);
  return {x: r.left, y: r.top, width: r.width, height: (bottom || r.top + r.height) - r.top};
}

function findGround(x, top, area) {
  var limit = area ? area.y + area.height : top + 1400;
  var height = Math.min(limit - top, 4000);
  if (height < 10) return null;
  var col = osr.pixels({x: x, y: top, width: 1, height: height}, {scope: 'desktop'}).colors;
  var run = 0;
  for (var i = 0; i < col.length; i++) {
    var c = rgb(col[i]);
    var sand = c[0] > 200 && c[1] > 190 && c[2] > 120 && c[2] < 180;
    run = sand ? run + 1 : 0;
    if (run >= 6) return top + i - 5;
  }
  return null;
}

function findBirdX(game) {
  var left = {x: game.x, y: game.y, width: Math.round(game.width / 2), height: game.height};
  var regions = osr.findColors(BIRD, desktop({area: left, tolerance: 40, minWidth: 5, minHeight: 5,
                                              timeout: 4, required: false}));
  var bird = null;
  for (var i = 0; i < regions.length; i++) {
    var r = regions[i].rect;
    if (r.width > game.width / 6) continue;  // a picture, not the bird
    if (!bird || regions[i].x < bird.x) bird = regions[i];
  }
  return bird ? bird.x : null;
}

// ---- one pass -------------------------------------------------------------

function column(x, game) {
  return osr.pixels({x: x, y: game.y, width: 1, height: game.height}, {scope: 'desktop'}).colors;
}

// Middle of the bird's pixels in its column, relative to the game top, or null.
function birdY(col) {
  var sum = 0;
  var n = 0;
  for (var i = 0; i < col.length; i++) {
    if (isBird(rgb(col[i]))) {
      sum += i;
      n++;
    }
  }
  return n >= 2 ? sum / n : null;
}

// The gap of the pipe pair in a column: {top, bottom}, or null without pipes.
function pipeGap(col) {
  var pipe = [];
  for (var i = 0; i < col.length; i++) pipe.push(isPipe(rgb(col[i])));
  var third = Math.floor(col.length / 3);
  var upper = -1;
  for (var u = 0; u < third * 2; u++) {
    if (pipe[u]) upper = u;
    else if (upper >= 0 && u - upper > 4) break;
  }
  var lower = -1;
  for (var d = Math.max(upper + 1, third); d < col.length; d++) {
    if (pipe[d]) {
      lower = d;
      break;
    }
  }
  // Bushes of the skyline are green too, but they never reach the top.
  if (upper < 0 || lower < 0) return null;
  return {top: upper, bottom: lower};
}

// ---- main -----------------------------------------------------------------

if (!ARGS.alreadyOpen) {
  // Without a running browser the page goes to xdg-open, whose failure only
  // the terminal sees: a browser window that never comes tells it here.
  // Under Wayland the window list holds only the X clients, not a browser
  // that runs on Wayland itself: there the screen tells whether the game came.
  var wayland = osr.getVar('!WAYLAND', 'false') === 'true';
  var hadBrowser = wayland || browserRuns();
  osr.goto(URL);
  osr.sleep(3000);
  for (var wait = 0; !hadBrowser && wait < 20 && !browserRuns(); wait++) osr.sleep(500);
  if (!hadBrowser && !browserRuns()) {
    throw new Error('Flappy: no web browser was found — none was running and none opened ' + URL + '. Install ' +
                    'one (on Debian or Ubuntu: sudo apt-get install chromium), then play this macro again');
  }
}
try {
  osr.window.focus();
} catch (e) {
  if (isStop(e)) throw e;
}

var game = areaFromCall() || findGame(browserArea());
if (!game) {
  throw new Error('Flappy: no game on the screen — open ' + URL + ' in the browser and keep it in front');
}
var birdX = findBirdX(game);
if (birdX === null) throw new Error('Flappy: the bird is not in the left half of the game area');
var pipeX = Math.min(game.x + game.width - 2, birdX + Math.round(game.width * LOOKAHEAD));
var scale = game.height / 420;   // the page's fly area is about 420 px high at 100 %
osr.log('game ' + game.width + 'x' + game.height + ' at ' + game.x + ',' + game.y + ', bird column ' + birdX,
        'blue');

var gravity = 0.0009 * scale;    // px per ms², measured again while playing
var latency = 60;                // ms from a read to the key press taking effect
var target = game.height * 0.45;
var lastFlap = 0;
var flaps = 0;
var prev = null;                  // {t, y, v}
var still = 0;
var started = 0;
var survived = 0;
var crashed = false;

osr.desktop.press('Space');       // leave the start screen
started = now();
lastFlap = started;

while (true) {
  var t0 = now();
  survived = (t0 - started) / 1000;
  if (survived >= TARGET_SECONDS) break;

  var y = birdY(column(birdX, game));
  var gap = pipeGap(column(pipeX, game));
  var t = now();
  latency = 0.8 * latency + 0.2 * (t - t0 + 25);

  if (y === null) {
    if (t - (prev ? prev.t : started) > DEAD_MS) {
      crashed = true;
      break;
    }
    continue;
  }

  var v = 0;
  if (prev) {
    var dt = Math.max(1, t - prev.t);
    v = (y - prev.y) / dt;
    // Free fall since the last flap: learn the gravity.
    if (t - lastFlap > 250 && prev.v !== null && v > prev.v) {
      var a = (v - prev.v) / dt;
      if (a > 0.0002 * scale && a < 0.005 * scale) gravity = 0.9 * gravity + 0.1 * a;
    }
    still = Math.abs(y - prev.y) < 1 ? still + dt : 0;
    if (still > DEAD_MS && y > game.height * 0.85) {
      crashed = true;
      break;
    }
  }
  prev = {t: t, y: y, v: prev ? v : null};

  if (gap) target = gap.top + (gap.bottom - gap.top) * GAP_AIM;
  var predicted = y + v * latency + 0.5 * gravity * latency * latency;
  var tooHigh = gap && y < gap.top + 12 * scale;
  if (predicted > target && !tooHigh && t - lastFlap > MIN_FLAP_GAP_MS) {
    osr.desktop.press('Space');
    lastFlap = now();
    flaps++;
  }
}

var seconds = Math.round(survived * 10) / 10;
var passed = !crashed && survived >= TARGET_SECONDS;
osr.result({survivedSeconds: seconds, flaps: flaps, passed: passed});
if (!passed) {
  throw new Error('Flappy: the bird crashed after ' + seconds + ' s (' + flaps + ' flaps); the target is ' +
                  TARGET_SECONDS + ' s');
}
osr.log('Flappy: survived ' + seconds + ' s with ' + flaps + ' flaps', 'green');
