"use desktop-app";
// Play Chrome Dino Game
//
// Plays the browser's offline dinosaur game (chrome://dino) through desktop
// pixels and key presses alone: no page script, no DOM. The app opens the game
// in the running Chrome-family browser, finds the T-rex by its colour, and then
// watches two pixel rows in front of it:
//
//        mid row  ........#####......   a flying bird at head height -> duck
//        low row  ....#.........###..   a cactus or a low bird       -> jump
//   T-rex  [=]---------------------->   (rows start just in front of its nose)
//
// The obstacles' speed is measured from frame to frame, so the jump comes at
// the same time before impact however fast the game runs. Night mode (the game
// inverts its colours) is handled by comparing pixels with the row's own
// background instead of a fixed colour.
//
// Standalone it plays one game and passes when the score read from the screen
// (OCR) reaches 2,000. Called with osr.args.seconds (as "Play Dino from
// Browser.js" does) it plays, restarting after each crash, until the time is
// up, and returns {score, best, games, elapsedSeconds} with osr.result.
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
var JUMP_LEAD_MS = 170;           // jump this long before the obstacle reaches the nose
var DUCK_LEAD_MS = 260;
var SCORE_EVERY_MS = 8000;        // how often the score is read while playing
var STALL_MS = 1500;              // a scene frozen this long means the game is over

// ---- small helpers --------------------------------------------------------

function desktop(opts) {
  var o = {scope: 'desktop'};
  for (var k in opts) o[k] = opts[k];
  return o;
}

function luma(hex) {
  var n = parseInt(String(hex).slice(1), 16);
  return (299 * ((n >> 16) & 255) + 587 * ((n >> 8) & 255) + 114 * (n & 255)) / 1000;
}

function median(values) {
  var v = values.slice().sort(function (a, b) { return a - b; });
  return v.length ? v[v.length >> 1] : 0;
}

// Index of the first pixel from `from` on that stands out from the row's
// background, or -1.
function firstInk(lumas, from) {
  var bg = median(lumas);
  for (var i = from; i < lumas.length; i++) {
    if (Math.abs(lumas[i] - bg) > 50) return i;
  }
  return -1;
}

function now() { return Date.now(); }

// ---- finding the game -----------------------------------------------------

function isStop(e) { return String(e && e.message).indexOf('__osr_stop__') === 0; }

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

// The standing T-rex: a dark blob about as wide as it is tall (44 x 47 in
// the game's own pixels).
function findDino(area) {
  var regions = osr.findColors(INK, desktop({area: area, tolerance: 24, minWidth: 20, minHeight: 20,
                                             timeout: 6, required: false}));
  var best = null;
  for (var i = 0; i < regions.length; i++) {
    var r = regions[i].rect;
    var aspect = r.width / r.height;
    if (aspect < 0.7 || aspect > 1.3 || r.height > 200) continue;
    if (!best || Math.abs(aspect - 44 / 47) < Math.abs(best.rect.width / best.rect.height - 44 / 47)) best = regions[i];
  }
  return best;
}

function geometryOf(dino) {
  var s = dino.rect.height / 47;             // screen pixels per game pixel
  var feet = dino.rect.top + dino.rect.height;
  var g = {
    s: s,
    left: dino.rect.left,
    front: dino.rect.left + dino.rect.width,
    feet: feet,
    canvasLeft: dino.rect.left - Math.round(50 * s),
    canvasTop: feet - Math.round(140 * s),
    lowRow: feet - Math.round(14 * s),
    midRow: feet - Math.round(38 * s)
  };
  // One pixel read covers both rows; the host allows 16,384 pixels per read.
  var height = g.lowRow - g.midRow + 1;
  g.sample = {x: g.front + Math.round(4 * s), y: g.midRow,
              width: Math.min(Math.round(320 * s), Math.floor(16384 / height)), height: height};
  g.ground = {x: g.front, y: feet - Math.round(4 * s), width: Math.min(Math.round(300 * s), 2000),
              height: Math.max(1, Math.round(6 * s))};
  g.scoreArea = {x: g.canvasLeft, y: g.canvasTop, width: Math.round(620 * s), height: Math.round(24 * s)};
  g.canvas = {x: g.canvasLeft, y: g.canvasTop, width: Math.round(620 * s), height: Math.round(150 * s)};
  return g;
}

// The current score: the last number on the top line of the game ("HI 00412 00123").
function readScore(g) {
  var text = '';
  try {
    text = osr.ocr.read({area: g.scoreArea, scale: 3});
  } catch (e) {
    if (String(e.message).indexOf('__osr_stop__') === 0) throw e;
    return null;
  }
  var numbers = String(text).replace(/[Oo]/g, '0').match(/\d{2,}/g);
  return numbers ? parseInt(numbers[numbers.length - 1], 10) : null;
}

function gameOverShown(g) {
  var m = osr.ocr.findText('GAME OVER', desktop({area: g.canvas, timeout: 0, required: false}));
  return m !== null;
}

// ---- playing --------------------------------------------------------------

function playOneGame(g, deadline) {
  var speed = 0.36 * g.s;        // px per ms: the game starts at 6 px per frame
  var lastDist = -1;
  var lastSeen = 0;
  var ducking = false;
  var jumps = 0;
  var lastGround = '';
  var groundSince = now();
  var lastGroundCheck = 0;
  var lastOverCheck = 0;
  var lastScoreRead = now();
  var score = null;

  osr.desktop.press('Space');    // start (or restart) the run
  osr.sleep(300);

  try {
    while (true) {
      var t = now();
      if (deadline && t >= deadline) return {score: readScore(g), jumps: jumps, crashed: false};

      var px = osr.pixels(g.sample, {scope: 'desktop'});
      var w = px.width;
      var rows = px.height;
      var mid = [];
      var low = [];
      for (var i = 0; i < w; i++) {
        mid.push(luma(px.colors[i]));
        low.push(luma(px.colors[(rows - 1) * w + i]));
      }
      // While ducking, the T-rex's longer body reaches into the low row.
      var lowHit = firstInk(low, ducking ? Math.round(18 * g.s) : 0);
      var midHit = firstInk(mid, 0);
      var hit = lowHit >= 0 ? lowHit : midHit;

      // Speed from the nearest obstacle's movement between two reads.
      if (hit >= 0 && lastDist >= 0 && hit < lastDist) {
        var measured = (lastDist - hit) / Math.max(1, t - lastSeen);
        if (measured > 0.1 * g.s && measured < 2.5 * g.s) speed = 0.7 * speed + 0.3 * measured;
      }
      lastDist = hit;
      lastSeen = t;

      if (lowHit >= 0 && lowHit / speed <= JUMP_LEAD_MS) {
        if (ducking) {
          osr.desktop.keyboard.up('ArrowDown');
          ducking = false;
        }
        osr.desktop.press('Space');
        jumps++;
        lastDist = -1;
      } else if (lowHit < 0 && midHit >= 0 && midHit / speed <= DUCK_LEAD_MS) {
        if (!ducking) {
          osr.desktop.keyboard.down('ArrowDown');
          ducking = true;
        }
      } else if (ducking && (midHit < 0 || midHit > 40 * g.s)) {
        osr.desktop.keyboard.up('ArrowDown');
        ducking = false;
      }

      // A frozen ground line means the T-rex crashed; confirm with the text.
      if (t - lastGroundCheck > 400) {
        lastGroundCheck = t;
        var ground = osr.pixels(g.ground, {scope: 'desktop'}).colors.join('');
        if (ground !== lastGround) {
          lastGround = ground;
          groundSince = t;
        } else if (t - groundSince > STALL_MS && t - lastOverCheck > 2000) {
          // Reading the text is slow: not more than every 2 s.
          lastOverCheck = t;
          if (gameOverShown(g)) {
            osr.sleep(300);
            return {score: readScore(g), jumps: jumps, crashed: true};
          }
        }
      }

      // Read the score now and then, when nothing is close.
      if (!deadline && hit < 0 && t - lastScoreRead > SCORE_EVERY_MS) {
        lastScoreRead = t;
        var read = readScore(g);
        if (read !== null && (score === null || read >= score)) score = read;
        osr.log('score ' + (score === null ? '?' : score) + ' · speed ' + (speed / g.s * 1000 / 60).toFixed(1) +
                ' px/frame · ' + jumps + ' jumps');
        if (score !== null && score >= TARGET_SCORE) return {score: score, jumps: jumps, crashed: false};
      }
    }
  } finally {
    if (ducking) osr.desktop.keyboard.up('ArrowDown');
  }
}

// ---- main -----------------------------------------------------------------

var started = now();
if (!ARGS.alreadyOpen) {
  // The app types chrome:// addresses into the running browser's address bar;
  // no other program opens them, so without a browser there is nothing to try.
  if (!browserRuns()) {
    throw new Error('Dino: no web browser was found on the desktop — the game needs a Chrome-family browser ' +
                    '(Chrome, Chromium, Edge, Brave). Install one (on Debian or Ubuntu: sudo apt-get install ' +
                    'chromium), start it, then play this macro again');
  }
  osr.goto(GAME_URL);
  osr.sleep(1500);
}
var area = browserArea();
var dino = findDino(area);
if (!dino) {
  throw new Error('Dino: the T-rex is not on the screen — open ' + GAME_URL + ' in Chrome (or Edge, Brave, ' +
                  'Chromium) with the browser in front, then play this macro again');
}
var geo = geometryOf(dino);
osr.log('T-rex at ' + dino.x + ',' + dino.y + ' (' + geo.s.toFixed(2) + ' px per game pixel)', 'blue');

var deadline = SECONDS ? started + SECONDS * 1000 : 0;
var best = 0;
var last = null;
var games = 0;
while (true) {
  games++;
  var result = playOneGame(geo, deadline);
  last = result.score;
  if (last !== null && last > best) best = last;
  osr.log('game ' + games + ': score ' + (last === null ? 'unreadable' : last) + ', ' + result.jumps + ' jumps' +
          (result.crashed ? ' (crashed)' : ''), result.crashed ? 'orange' : 'green');
  if (!SECONDS || !result.crashed || now() >= deadline) break;
  osr.sleep(1200);  // the game ignores a restart right after the crash
}

var elapsed = Math.round((now() - started) / 100) / 10;
var passed = best >= TARGET_SCORE;
osr.result({score: last, best: best, games: games, elapsedSeconds: elapsed, passed: passed});
if (!SECONDS && !passed) {
  throw new Error('Dino: score ' + best + ' is below ' + TARGET_SCORE + ' after ' + elapsed + ' s');
}
osr.log('Dino: best score ' + best + ' in ' + games + ' game(s), ' + elapsed + ' s', passed ? 'green' : 'orange');
