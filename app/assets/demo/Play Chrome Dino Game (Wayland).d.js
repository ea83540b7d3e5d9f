"use desktop-app";
// Play Chrome Dino Game (Wayland)
//
// The dinosaur game for a Wayland desktop. Under Wayland no program may move
// or raise another program's window, so this macro does not look for the
// browser: it expects the browser ALREADY MAXIMISED AND FOCUSED on the primary
// display, opens the game by typing its address into the focused window
// (Ctrl+L, chrome://dino, Enter) and then plays across the whole display.
// Screen reads and key presses go through the desktop portal; the first run
// asks once for permission to see the screen and to send input. In an X11
// session it stops before typing anything: there the typing would go to
// whatever window has the focus, and "Play Chrome Dino Game.d.js" finds and
// fronts the browser by itself.
//
// The play itself is the same as in "Play Chrome Dino Game.d.js": the T-rex
// is found again where the browser draws the running game (larger, at the top
// of the page), two pixel rows in front of it decide between jumping (cactus,
// low bird) and ducking (bird at head height), timed from the measured
// obstacle speed, a column through its head tells when it has landed, and
// night mode is handled by comparing with each row's own background.
//
// Standalone it plays one game and passes when the score read from the screen
// reaches 2,000, or fails with the score reached when the game is over; with
// osr.args.seconds it keeps playing (restarting after crashes) until the time
// is up and returns {score, best, games, elapsedSeconds}.
//
// Arguments (osr.args, all optional): seconds, alreadyOpen, targetScore.

var ARGS = osr.args || {};
var SECONDS = Number(ARGS.seconds) > 0 ? Number(ARGS.seconds) : 0;
var TARGET_SCORE = Number(ARGS.targetScore) > 0 ? Number(ARGS.targetScore) : 2000;
var GAME_URL = 'chrome://dino';
var INK = '#535353';              // the game's drawing colour in day mode
var JUMP_LEAD_MS = 90;            // jump this long (plus one loop) before a cactus reaches the nose
var JUMP_HOLD_MS = 160;           // Space held this long makes the full jump, not the short hop
var DUCK_LEAD_MS = 220;
var SCORE_EVERY_MS = 8000;        // how often the score is read while playing
var STALL_MS = 1000;              // a ground line frozen this long: the game is over (or paused)
var PAUSE_MS = 3000;              // frozen this long without "GAME OVER" read: the game is over all the same
var SETTLE_MS = 4000;             // how long the game may take to grow and move after Space
var MAX_READ = 16384;             // the most pixels one read may hold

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

// The first run of pixels from `from` on that stands out from the row's
// background, gaps up to `gap` pixels included (the trunks of a group of
// cacti are one obstacle): {at, width}, or null.
function firstInk(lumas, from, gap) {
  var bg = median(lumas);
  for (var i = from; i < lumas.length; i++) {
    if (Math.abs(lumas[i] - bg) <= 50) continue;
    var end = i;
    for (var j = i + 1; j < lumas.length && j - end <= (gap || 0); j++) {
      if (Math.abs(lumas[j] - bg) > 50) end = j;
    }
    return {at: i, width: end - i + 1};
  }
  return null;
}

function now() { return Date.now(); }

// Whether some pixel of a read stands out from the others.
function hasInk(colors) {
  var least = 255;
  var most = 0;
  for (var i = 0; i < colors.length; i++) {
    var l = luma(colors[i]);
    if (l < least) least = l;
    if (l > most) most = l;
  }
  return most - least > 30;
}

function isStop(e) { return String(e && e.message).indexOf('__osr_stop__') === 0; }

// One screen row, as brightness values.
function readRow(x, y, width) {
  var px = osr.pixels({x: x, y: y, width: Math.max(1, width), height: 1}, {scope: 'desktop'});
  var out = [];
  for (var i = 0; i < px.colors.length; i++) out.push(luma(px.colors[i]));
  return out;
}

// ---- finding the game -----------------------------------------------------

// The T-rex: a dark blob about as wide as it is tall (44 x 47 in the game's
// own pixels), the leftmost one in the game, at least `minHeight` tall (the
// score's digits and the cacti lie to its right); waits up to `waitSeconds`
// for it.
function findDino(area, minHeight, waitSeconds) {
  var regions = osr.findColors(INK, desktop({area: area, tolerance: 24, minWidth: 20, minHeight: 20,
                                             timeout: waitSeconds || 0, required: false})) || [];
  var best = null;
  for (var i = 0; i < regions.length; i++) {
    var r = regions[i].rect;
    var aspect = r.width / r.height;
    if (aspect < 0.75 || aspect > 1.25 || r.height > 600 || r.height < (minHeight || 0)) continue;
    if (!best || r.left < best.rect.left) best = regions[i];
  }
  return best;
}

// Where the game is drawn, measured from the T-rex: `s` screen pixels per
// game pixel, the rows to watch in front of it, the ground strip and the score.
function geometryOf(dino, area) {
  var s = dino.rect.height / 47;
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
    height: dino.rect.height,
    lowRow: feet - Math.round(14 * s),   // cacti and birds at the T-rex's feet: jump
    midRow: feet - Math.round(38 * s),   // birds at head height: duck
    ahead: Math.max(10, Math.min(Math.round(520 * s), MAX_READ, right - front - Math.round(2 * s)))
  };
  // A column through the head, from well above the highest jump to the feet.
  g.column = {x: dino.rect.left + Math.round(0.8 * dino.rect.width), y: dino.rect.top - Math.round(100 * s), width: 1,
              height: Math.round(100 * s) + dino.rect.height};
  var groundHeight = Math.max(2, Math.round(7 * s));
  g.ground = {x: front, y: feet - Math.round(6 * s), height: groundHeight,
              width: Math.max(1, Math.min(Math.round(300 * s), Math.floor(MAX_READ / groundHeight),
                                          right - front))};
  // The game's right edge is where its ground line ends.
  var horizon = readRow(front, feet - Math.round(5 * s), Math.min(MAX_READ, right - front));
  var last = -1;
  for (var i = 0; i < horizon.length; i++) if (horizon[i] < 160) last = i;
  var gameRight = last > Math.round(200 * s) ? front + last : right;
  var canvasLeft = Math.max(area ? area.x : 0, dino.rect.left - Math.round(50 * s));
  g.scoreArea = {x: Math.max(canvasLeft, gameRight - Math.round(330 * s)), y: dino.rect.top - Math.round(104 * s),
                 height: Math.round(32 * s)};
  g.scoreArea.width = gameRight - g.scoreArea.x + Math.round(4 * s);
  g.canvas = {x: canvasLeft, y: dino.rect.top - Math.round(110 * s), width: gameRight - canvasLeft,
              height: Math.round(160 * s)};
  return g;
}

function sameSpot(a, b, s) {
  return Math.abs(a.rect.left - b.rect.left) <= 2 * s && Math.abs(a.rect.top - b.rect.top) <= 2 * s &&
         Math.abs(a.rect.height - b.rect.height) <= 2 * s;
}

// After Space the browser may draw the game elsewhere and larger (today's
// Chromium moves it to the top of the page and fills the width once its
// opening run is over), and a window may move: the T-rex is looked for
// again until it stands still, on the ground, twice in a row. Answers `g`
// itself when it is not found again.
function followGame(area, g) {
  var until = now() + SETTLE_MS;
  var previous = null;
  while (now() < until) {
    osr.sleep(150);
    var found = findDino(area, 0.8 * g.height);
    if (found && previous && sameSpot(found, previous, g.s)) {
      if (!sameSpot(found, {rect: {left: g.left, top: g.top, height: g.height}}, g.s)) {
        osr.log('the game moved: T-rex at ' + found.x + ',' + found.y, 'blue');
      }
      return geometryOf(found, area);
    }
    previous = found;
  }
  return g;  // not found again: the game stayed where it was
}

// The current score: the last number on the game's top line ("HI 00412 00123").
function readScore(g) {
  var text = '';
  try {
    text = osr.ocr.read({area: g.scoreArea});
  } catch (e) {
    if (isStop(e)) throw e;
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

function gameOverShown(g) {
  try {
    return osr.ocr.findText('GAME OVER', desktop({area: g.canvas, timeout: 0, required: false})) !== null;
  } catch (e) {
    if (isStop(e)) throw e;
    return false;
  }
}

// ---- playing --------------------------------------------------------------

// Plays one game from Space to its end: {score, jumps, crashed, geometry}.
function playOneGame(g, area, deadline) {
  osr.desktop.press('Space');    // start (or restart) the run
  g = followGame(area, g);
  var speed = 0.36 * g.s;        // px per ms: the game starts at 6 px per frame
  var lastDist = -1;
  var lastSeen = 0;
  var previousHit = -1;         // where the nearest obstacle was at the last read
  var loopMs = 30;
  var lastLoop = now();
  var ducking = false;
  var birdOverhead = 0;         // until when a bird ducked under may still be above the T-rex
  var spaceDownAt = 0;
  var spaceHold = 0;
  var jumpedAt = 0;
  var jumps = 0;
  var lastGround = '';
  var groundSince = now();
  var lastGroundCheck = 0;
  var lastOverCheck = 0;
  var lastFollow = 0;
  var inkSeen = now();
  var lastScoreRead = now();
  var startedAt = now();
  var score = null;

  // A read that no game could have reached yet is a misreading.
  function keepScore(read, t) {
    if (read === null) return;
    var most = 50 + 25 * (t - startedAt) / 1000;
    if (read <= most && (score === null || read >= score)) score = read;
  }
  function ended(crashed) {
    // The line may be fading between night and day: a few looks.
    for (var look = 0; look < 3; look++) {
      var before = score;
      keepScore(readScore(g), now());
      if (score !== null && score !== before) break;
      osr.sleep(400);
    }
    return {score: score, jumps: jumps, crashed: crashed, geometry: g};
  }

  try {
    while (true) {
      var t = now();
      loopMs = 0.8 * loopMs + 0.2 * (t - lastLoop);
      lastLoop = t;
      if (deadline && t >= deadline) return ended(false);
      if (spaceDownAt && t - spaceDownAt >= spaceHold) {
        osr.desktop.keyboard.up('Space');
        spaceDownAt = 0;
      }

      var x0 = g.front + Math.round(2 * g.s);
      var low = readRow(x0, g.lowRow, g.ahead);
      var mid = readRow(x0, g.midRow, g.ahead);
      // While ducking, the T-rex's longer body reaches into the low row.
      var lowHit = firstInk(low, ducking ? Math.round(18 * g.s) : 0, Math.round(24 * g.s));
      var midHit = firstInk(mid, 0, Math.round(24 * g.s));
      var hit = lowHit ? lowHit.at : midHit ? midHit.at : -1;

      // Speed from the nearest obstacle's movement between two reads.
      if (hit >= 0 && lastDist >= 0 && hit < lastDist) {
        var measured = (lastDist - hit) / Math.max(1, t - lastSeen);
        if (measured > 0.25 * g.s && measured < 1.2 * g.s) speed = 0.7 * speed + 0.3 * measured;
      }
      lastDist = hit;
      lastSeen = t;
      // An obstacle or a ground line that stands still belongs to a game that
      // is over: Space would start the next one.
      var moving = (hit < 0 || previousHit < 0 || hit < previousHit) && t - groundSince < 400;
      previousHit = hit;

      // How high the T-rex is: the top of its ink in a column through its head.
      var column = osr.pixels(g.column, {scope: 'desktop'}).colors;
      var columnLumas = [];
      for (var c = 0; c < column.length; c++) columnLumas.push(luma(column[c]));
      // The lowest long run of ink: a cloud's outline or a star is thin, and
      // the moon, when night falls, stands above the T-rex.
      var top = null;
      for (var run = firstInk(columnLumas, 0, Math.round(3 * g.s)); run;
           run = firstInk(columnLumas, run.at + run.width, Math.round(3 * g.s))) {
        if (run.width >= 10 * g.s) top = run;
      }
      var airborne = top !== null && g.column.y + top.at < g.top - 3 * g.s;

      // Time until the obstacle reaches the nose, less what the next read
      // and the key press take. A wide group of cacti is jumped later, so
      // that the T-rex is still high when its last one passes.
      var lead = lowHit ? Math.max(50, Math.min(JUMP_LEAD_MS, 420 - (lowHit.width + g.width) / speed)) : 0;
      var due = lowHit && moving && lowHit.at / speed - loopMs <= lead;
      if (due && !airborne && !spaceDownAt) {
        if (ducking) {
          osr.desktop.keyboard.up('ArrowDown');
          ducking = false;
        }
        osr.desktop.keyboard.down('Space');
        spaceDownAt = jumpedAt = now();
        // A tall cactus reaches the row at head height too: it takes the full
        // jump; a short one the hop, which lands sooner for what comes next.
        spaceHold = midHit && midHit.at <= lowHit.at + lowHit.width ? JUMP_HOLD_MS : 0;
        jumps++;
        lastDist = -1;
      } else if (!lowHit && midHit && (!airborne || t - jumpedAt > 300) &&
                 midHit.at / speed - loopMs <= DUCK_LEAD_MS) {
        // In the air down makes the T-rex fall fast, to land ducked.
        if (!ducking && !spaceDownAt) {
          osr.desktop.keyboard.down('ArrowDown');
          ducking = true;
        }
        // The bird passes over the whole T-rex after it leaves the row in front.
        birdOverhead = t + midHit.at / speed + (g.width + 60 * g.s) / speed;
      } else if (ducking && !airborne && t > birdOverhead && (!midHit || midHit.at > 40 * g.s)) {
        osr.desktop.keyboard.up('ArrowDown');
        ducking = false;
      }

      // A frozen ground line means the T-rex crashed (or the game paused);
      // no ground line at all, that the game is drawn elsewhere now.
      if (t - lastGroundCheck > 100) {
        lastGroundCheck = t;
        var colors = osr.pixels(g.ground, {scope: 'desktop'}).colors;
        if (hasInk(colors)) inkSeen = t;
        // Not while night falls or day breaks: then the whole game fades.
        if (t - inkSeen > 1500 && t - lastFollow > 1000) {
          lastFollow = t;
          var moved = followGame(area, g);
          if (moved !== g) {
            g = moved;
            lastDist = -1;
            continue;
          }
        }
        var ground = colors.join('');
        if (ground !== lastGround) {
          lastGround = ground;
          groundSince = t;
        } else if (t - groundSince > STALL_MS && t - lastOverCheck > 1500) {
          // Reading the text is slow: not more than every 1.5 s.
          lastOverCheck = t;
          if (gameOverShown(g)) return ended(true);
          if (t - groundSince > PAUSE_MS) {
            osr.log('the game stands still (over, or paused when the browser lost the focus): this game ends here',
                    'orange');
            return ended(true);
          }
        }
      }

      // Read the score now and then, when nothing is close.
      if (hit < 0 && t - lastScoreRead > SCORE_EVERY_MS) {
        lastScoreRead = t;
        keepScore(readScore(g), t);
        osr.log('score ' + (score === null ? '?' : score) + ' · speed ' + (speed / g.s * 1000 / 60).toFixed(1) +
                ' px/frame · ' + jumps + ' jumps');
        if (!deadline && score !== null && score >= TARGET_SCORE) return ended(false);
      }
    }
  } finally {
    if (ducking) osr.desktop.keyboard.up('ArrowDown');
    if (spaceDownAt) osr.desktop.keyboard.up('Space');
  }
}

// ---- main -----------------------------------------------------------------

if (osr.getVar('!WAYLAND', 'false') !== 'true') {
  throw new Error('Dino (Wayland): this is an X11 session, not Wayland — play "Play Chrome Dino Game.d.js" ' +
                  'instead: it finds the browser and brings it to the front itself');
}

var started = now();
if (!ARGS.alreadyOpen) {
  osr.log('typing ' + GAME_URL + ' into the focused window — keep the browser maximised and in front', 'blue');
  osr.desktop.press('Control+L');
  osr.sleep(250);
  osr.desktop.type(GAME_URL);
  osr.sleep(150);
  osr.desktop.press('Enter');
  osr.sleep(1800);
}
// The whole display: the browser fills it.
var dino = findDino(undefined, 0, 6);
if (!dino) {
  throw new Error('Dino (Wayland): the T-rex is not on the screen — maximise a Chrome-family browser on the ' +
                  'primary display, click into it so that it has the focus, and play this macro again');
}
var geo = geometryOf(dino, undefined);
osr.log('T-rex at ' + dino.x + ',' + dino.y + ' (' + geo.s.toFixed(2) + ' px per game pixel)', 'blue');

var deadline = SECONDS ? started + SECONDS * 1000 : 0;
var best = 0;
var last = null;
var games = 0;
while (true) {
  games++;
  var result = playOneGame(geo, undefined, deadline);
  geo = result.geometry;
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
  throw new Error('Dino (Wayland): score ' + best + ' is below ' + TARGET_SCORE + ' after ' + elapsed + ' s');
}
osr.log('Dino (Wayland): best score ' + best + ' in ' + games + ' game(s), ' + elapsed + ' s', passed ? 'green' : 'orange');
