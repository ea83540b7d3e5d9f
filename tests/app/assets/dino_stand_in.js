// A stand-in for the browser's dinosaur game, for the Dino demos' tests. It
// takes the place of the screen, the keyboard and the clock of the macro: the
// game draws its frames by the macro's own clock (Date.now), which moves only
// as the macro reads the screen, presses keys or sleeps, by what each costs
// on a real desktop. So a game plays the same on any machine.
//
// The rules are the real game's: the speed grows by 0.001 a frame from 6 to
// 13 pixels a sixtieth of a second; cacti small and large come alone or in
// groups of up to three, birds at three heights from speed 8.5 on, each at a
// gap after the one before that grows with its width and the speed; the
// jump, the fast fall with Down, the ducked T-rex and the collision boxes;
// the score is the distance run times 0.025 and blinks at every hundred;
// night mode inverts the colours, fading. The T-rex and the birds are drawn
// as their collision boxes, 43 pixels tall as the real T-rex's ink is, the
// cacti as trunks with arms, at `scale` screen pixels a game pixel. A game
// that is over shows "G A M E  O V E R" in spaced capitals, which OCR does
// not read, and the restart button under it.
//
// Settings (the object DINO, all optional): seed, fps (frames a second;
// Chromium under Xvfb draws about 120), speed (at the start),
// scale, left and top (the canvas on the screen), width (the game's width in
// its own pixels: 600, less in a narrow window), moveTo ({scale, left, top,
// width, afterMs}: where the browser draws the game once it has run for
// afterMs, default 500, as Chromium enlarges it after Space), lineAbove (how
// far above the T-rex's feet the ground line is drawn, default 6 game
// pixels), cloud (a cloud crosses "GAME OVER"), displayLagMs (a frame is
// on the screen this long after the game drew it), inputLagMs (a key reaches
// the game this long after it is sent), readMs (a screen read), ocrMs,
// jitterMs (both lags vary by up to this much), fadeLagMs (both lags grow by
// this much while the colours fade), nightAt (the scores at which
// night falls, default every 700), fadeMs, acceleration, played (the page
// shows a game that ended before, instead of a new one), lostJumpMs and
// lostJumpEvery (after every lostJumpEvery-th landing the game lets pass the
// first jump key that comes within lostJumpMs, as the real game now and then
// does), closeAt (the score at which the browser window closes: from then on
// the screen shows the desktop and osr.window.rect() finds no browser),
// pauseAt (the score at which the browser loses the focus: the game stands
// still as it is, without "GAME OVER", and keys no longer reach it), crashAt
// (the score at which the T-rex crashes, whatever it does), blankScore (the
// score line shows nothing OCR can read), scoreLine (what OCR reads on the
// score line instead of what it shows), misreadEvery (of every misreadEvery
// reads of the score line, OCR misreads all but the first: a digit too many),
// icon ({left, top, size}: a dark square outside the game, as the tab's icon
// is at a device scale of 2).
// DINO.log(text) is called with what happens (a crash, the speed, a close or
// a pause, and when the macro's result came after it); the game is in
// DINO.game.
(function (cfg) {
  var MS_PER_FRAME = 1000 / 60;  // the game's unit of time for speeds and the jump
  var FRAME = 1000 / (cfg.fps || 60);  // how often the browser has it draw a frame
  var GROUND_Y = 93;            // the T-rex's top on the ground
  var TREX_HEIGHT = 43;         // its ink, from its top to its feet
  var LINE_Y = GROUND_Y + 1 + TREX_HEIGHT - (cfg.lineAbove === undefined ? 6 : cfg.lineAbove);
  // Where the browser draws the game: first, and after it has run a while.
  var home = {scale: cfg.scale || 1.5, left: cfg.left === undefined ? 100 : cfg.left,
              top: cfg.top === undefined ? 200 : cfg.top, width: cfg.width || 600};
  var moved = cfg.moveTo ? {scale: cfg.moveTo.scale || home.scale, left: cfg.moveTo.left === undefined ? home.left : cfg.moveTo.left,
                            top: cfg.moveTo.top === undefined ? home.top : cfg.moveTo.top,
                            width: cfg.moveTo.width || home.width} : null;
  var moveAfter = cfg.moveTo && cfg.moveTo.afterMs !== undefined ? cfg.moveTo.afterMs : 500;
  var view = home;
  var WIDTH = view.width;
  var displayLag = cfg.displayLagMs === undefined ? 20 : cfg.displayLagMs;
  var inputLag = cfg.inputLagMs === undefined ? 10 : cfg.inputLagMs;
  var readMs = cfg.readMs === undefined ? 4 : cfg.readMs;
  var ocrMs = cfg.ocrMs === undefined ? 60 : cfg.ocrMs;
  var fadeMs = cfg.fadeMs === undefined ? 1500 : cfg.fadeMs;
  var jitter = cfg.jitterMs || 0;
  var fadeLag = cfg.fadeLagMs || 0;
  var log = cfg.log || function () {};

  // ---- clock ----
  var clock = 1e6;
  Date.now = function () { return Math.floor(clock); };
  osr.sleep = function (ms) { pass(Number(ms) || 0); };
  function pass(ms) {
    clock += ms;
    while (nextFrame <= clock) {
      frame(nextFrame);
      nextFrame += FRAME;
    }
  }

  // ---- randomness (mulberry32) ----
  var seed = (cfg.seed || 1) >>> 0;
  function random() {
    seed = (seed + 0x6d2b79f5) >>> 0;
    var t = seed;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  }
  function randomNum(min, max) { return Math.floor(random() * (max - min + 1)) + min; }
  // The desktop's own delays vary, from a stream of their own.
  var delaySeed = seed ^ 0x5bd1e995;
  function delay() {
    delaySeed = (Math.imul(delaySeed, 1103515245) + 12345) >>> 0;
    return jitter * (delaySeed >>> 8) / 16777216;
  }

  // ---- the game ----
  var TYPES = [
    {type: 'cactusSmall', width: 17, height: 35, yPos: 105, multipleSpeed: 4, minGap: 120, minSpeed: 0,
     boxes: [[0, 7, 5, 27], [4, 0, 6, 34], [10, 4, 7, 14]]},
    {type: 'cactusLarge', width: 25, height: 50, yPos: 90, multipleSpeed: 7, minGap: 120, minSpeed: 0,
     boxes: [[0, 12, 7, 38], [8, 0, 7, 49], [13, 10, 10, 38]]},
    {type: 'bird', width: 46, height: 40, yPos: [100, 75, 50], multipleSpeed: 999, minGap: 150, minSpeed: 8.5,
     speedOffset: 0.8, boxes: [[15, 15, 16, 5], [18, 21, 24, 6], [2, 14, 4, 3], [6, 10, 4, 7], [10, 8, 6, 9]]}
  ];
  var RUNNING = [[22, 0, 17, 16], [1, 18, 30, 9], [10, 35, 14, 8], [1, 24, 29, 5], [5, 30, 21, 4], [9, 34, 15, 4]];
  var DUCKING = [[1, 18, 55, 25]];
  // The T-rex as drawn, its pixels all of a piece as the real one's, 43
  // tall; what is drawn of a bird beyond its boxes: its wing up or down.
  var TREX = [[22, 0, 18, 16], [22, 16, 10, 2], [1, 18, 30, 12], [5, 30, 21, 5], [10, 35, 14, 3], [12, 38, 4, 5],
              [22, 38, 4, 5]];
  var WING = [[[16, 0, 14, 15]], [[16, 26, 14, 12]]];

  var game = {
    started: false, playing: false, crashed: false, crashedAt: 0, speed: cfg.speed || 6, distance: 0,
    runningTime: 0, obstacles: [], history: [], groundOffset: 0, highScore: 0, passed: 0,
    flash: {on: false, timer: 0, iterations: 0}, digits: 0, invertTimer: 0, invertedAt: null, revertedAt: null,
    trex: {y: GROUND_Y, velocity: 0, jumping: false, ducking: false, speedDrop: false, reachedMin: false}
  };
  cfg.game = game;
  if (cfg.played) {
    game.started = true;
    game.crashed = true;
    game.highScore = 412;
  }
  var keys = [];                // {at, down, key}
  var closedAt = null;          // when the browser window closed
  var pausedAt = null;          // when the browser lost the focus
  var landings = 0;
  var landedAt = -1e9;
  var nextFrame = Math.ceil(clock / FRAME) * FRAME;
  var shown = [];               // the last frames drawn, newest last

  function score() { return game.distance ? Math.round(Math.ceil(game.distance) * 0.025) : 0; }

  function startJump() {
    var t = game.trex;
    t.velocity = -10 - game.speed / 10;
    t.jumping = true;
    t.reachedMin = false;
    t.speedDrop = false;
  }
  function endJump() {
    var t = game.trex;
    if (t.reachedMin && t.velocity < -5) t.velocity = -5;
  }
  function updateJump(dt, time) {
    var t = game.trex;
    var frames = dt / MS_PER_FRAME;
    t.y += Math.round(t.velocity * (t.speedDrop ? 3 : 1) * frames);
    t.velocity += 0.6 * frames;
    if (t.y < GROUND_Y - 30 || t.speedDrop) t.reachedMin = true;
    if (t.y < 30 || t.speedDrop) endJump();
    if (t.y > GROUND_Y) {
      landings++;
      landedAt = time;
      t.y = GROUND_Y;
      t.velocity = 0;
      t.jumping = false;
      t.ducking = false;
      t.speedDrop = false;
    }
  }

  function key(k, down, time) {
    if (closedAt !== null || pausedAt !== null) return;  // the focus is elsewhere
    var jumpKey = k === 'Space' || k === 'ArrowUp';
    var t = game.trex;
    if (down) {
      if (jumpKey && !game.crashed) {
        if (!game.started) {
          game.started = true;
          game.playing = true;
        }
        var lost = cfg.lostJumpEvery && landings % cfg.lostJumpEvery === 0 && time - landedAt < cfg.lostJumpMs;
        if (lost) landedAt = -1e9;
        else if (!t.jumping && !t.ducking) startJump();
      } else if (k === 'ArrowDown' && game.playing) {
        if (t.jumping) {
          t.speedDrop = true;
          t.velocity = 1;
        } else if (!t.ducking) {
          t.ducking = true;
        }
      }
    } else if (jumpKey && game.playing) {
      endJump();
    } else if (k === 'ArrowDown') {
      t.speedDrop = false;
      t.ducking = false;
    } else if (jumpKey && game.crashed && time - game.crashedAt >= 1200) {
      restart(time);
    }
  }

  function restart(time) {
    game.playing = true;
    game.crashed = false;
    game.distance = 0;
    game.runningTime = 0;
    game.speed = cfg.speed || 6;
    game.obstacles = [];
    game.flash = {on: false, timer: 0, iterations: 0};
    // Day comes back at once, fading.
    if (game.invertTimer) game.revertedAt = time;
    game.invertTimer = 0;
    game.trex = {y: GROUND_Y, velocity: 0, jumping: false, ducking: false, speedDrop: false, reachedMin: false};
  }

  function duplicate(type) {
    var count = 0;
    for (var i = 0; i < game.history.length; i++) count = game.history[i] === type ? count + 1 : 0;
    return count >= 2;
  }

  function addObstacle() {
    var type = TYPES[randomNum(0, 2)];
    if (duplicate(type.type) || game.speed < type.minSpeed) {
      addObstacle();
      return;
    }
    var size = randomNum(1, 3);
    if (size > 1 && type.multipleSpeed > game.speed) size = 1;
    var o = {type: type, size: size, x: WIDTH + type.width, width: type.width * size, frame: 0, timer: 0,
             following: false, boxes: type.boxes.map(function (b) { return b.slice(); })};
    o.y = Array.isArray(type.yPos) ? type.yPos[randomNum(0, type.yPos.length - 1)] : type.yPos;
    if (size > 1) {
      o.boxes[1][2] = o.width - o.boxes[0][2] - o.boxes[2][2];
      o.boxes[2][0] = o.width - o.boxes[2][2];
    }
    o.speedOffset = type.speedOffset ? (random() > 0.5 ? type.speedOffset : -type.speedOffset) : 0;
    var minGap = Math.round(o.width * game.speed + type.minGap * 0.6);
    o.gap = randomNum(minGap, Math.round(minGap * 1.5));
    game.obstacles.push(o);
    game.history.unshift(type.type);
    game.history.splice(2);
  }

  function hit(a, b) {
    return a[0] < b[0] + b[2] && a[0] + a[2] > b[0] && a[1] < b[1] + b[3] && a[3] + a[1] > b[1];
  }

  function collides(o) {
    var t = game.trex;
    var tBox = [51, t.y + 1, 42, 45];
    var oBox = [o.x + 1, o.y + 1, o.width - 2, o.type.height - 2];
    if (!hit(tBox, oBox)) return false;
    var trexBoxes = t.ducking ? DUCKING : RUNNING;
    for (var i = 0; i < trexBoxes.length; i++) {
      for (var j = 0; j < o.boxes.length; j++) {
        var a = trexBoxes[i];
        var b = o.boxes[j];
        if (hit([a[0] + tBox[0], a[1] + tBox[1], a[2], a[3]], [b[0] + oBox[0], b[1] + oBox[1], b[2], b[3]])) return true;
      }
    }
    return false;
  }

  function crash(time) {
    game.playing = false;
    game.crashed = true;
    game.crashedAt = time;
    game.highScore = Math.max(game.highScore, score());
  }

  function frame(time) {
    if (moved && view !== moved && game.started && game.runningTime >= moveAfter) {
      view = moved;
      WIDTH = view.width;
    }
    while (keys.length && keys[0].at <= time) {
      var k = keys.shift();
      key(k.key, k.down, time);
    }
    if (game.playing) {
      if (game.trex.jumping) updateJump(FRAME, time);
      game.runningTime += FRAME;
      var withObstacles = game.runningTime > 3000;
      game.groundOffset = (game.groundOffset + Math.floor(game.speed * 0.06 * FRAME)) % WIDTH;
      if (withObstacles) {
        for (var i = 0; i < game.obstacles.length; i++) {
          var o = game.obstacles[i];
          o.x -= Math.floor((game.speed + o.speedOffset) * 0.06 * FRAME);
          o.timer += FRAME;
          if (o.timer >= 1000 / 6) {
            o.frame = 1 - o.frame;
            o.timer = 0;
          }
        }
        while (game.obstacles.length && game.obstacles[0].x + game.obstacles[0].width <= 0) {
          game.obstacles.shift();
          game.passed++;
        }
        var lastOne = game.obstacles[game.obstacles.length - 1];
        if (!lastOne) {
          addObstacle();
        } else if (!lastOne.following && lastOne.x + lastOne.width + lastOne.gap < WIDTH) {
          addObstacle();
          lastOne.following = true;
        }
      }
      var first = game.obstacles[0];
      if (cfg.crashAt && score() >= cfg.crashAt) {
        crash(time);
        log('stand-in: crashed at score ' + score() + ' as told, after ' + game.passed + ' obstacles');
      } else if (withObstacles && first && collides(first)) {
        crash(time);
        log('stand-in: crashed at score ' + score() + ', ' + game.speed.toFixed(1) + ' px per frame, into a ' +
            first.type.type + (first.size > 1 ? ' x' + first.size : '') + ' at height ' + (140 - first.y - first.type.height) +
            ', its front ' + (first.x - 94) + ' px ahead; the T-rex ' + (GROUND_Y - game.trex.y) + ' px up' +
            (game.trex.ducking ? ', ducked' : '') + (game.trex.speedDrop ? ', falling fast' : '') + ' after ' +
            game.passed + ' obstacles');
      } else {
        game.distance += game.speed * FRAME / MS_PER_FRAME;
        if (game.speed < 13) game.speed += cfg.acceleration === undefined ? 0.001 : cfg.acceleration;
      }
      // The score blinks for two seconds at every hundred, its digits standing still.
      var now = score();
      if (!game.flash.on) {
        if (now > 0 && now % 100 === 0 && now !== game.digits) game.flash = {on: true, timer: 0, iterations: 0};
        game.digits = now;
      } else if (game.flash.iterations <= 3) {
        game.flash.timer += FRAME;
        if (game.flash.timer > 500) {
          game.flash.timer = 0;
          game.flash.iterations++;
        }
      } else {
        game.flash.on = false;
      }
      // Night falls at every 700 for 12 s.
      var nights = cfg.nightAt || [];
      var night = nights.length ? nights.indexOf(now) >= 0 : now > 0 && now % 700 === 0;
      if (game.invertTimer > 12000) {
        game.invertTimer = 0;
        game.revertedAt = time;
      } else if (game.invertTimer) {
        game.invertTimer += FRAME;
      } else if (night && game.crashed === false && (game.invertedAt === null || time - game.invertedAt > 13000)) {
        game.invertTimer = FRAME;
        game.invertedAt = time;
      }
    }
    if (cfg.pauseAt && pausedAt === null && game.playing && score() >= cfg.pauseAt) {
      pausedAt = time;
      game.playing = false;
      log('stand-in: the game paused at score ' + score());
    }
    if (cfg.closeAt && closedAt === null && score() >= cfg.closeAt) {
      closedAt = time;
      log('stand-in: the browser window closed at score ' + score());
    }
    shown.push(snapshot(time));
    if (shown.length > 64) shown.shift();
  }

  // How far night has fallen at `time`: 0 by day, 1 by night, between while fading.
  function inverted(time) {
    function fade(since) {
      var p = Math.max(0, Math.min(1, (time - since) / fadeMs));
      return p * p * (3 - 2 * p);
    }
    var p = game.invertedAt === null ? 0 : fade(game.invertedAt);
    if (game.revertedAt !== null && game.revertedAt >= (game.invertedAt || 0)) p = Math.min(p, 1 - fade(game.revertedAt));
    return p;
  }

  // A group of cacti as drawn: each one a trunk with an arm low on the left
  // and one high on the right, so that across a group a row may show only
  // trunks, well apart.
  function cactus(type, size) {
    var w = type.width;
    var h = type.height;
    var out = [];
    for (var m = 0; m < size; m++) {
      var x = m * w;
      out.push([x + w / 2 - 3, 0, 6, h - 1], [x, 0.2 * h, w / 2 - 3, 0.25 * h], [x + w / 2 + 3, 0.1 * h, w / 2 - 3, 0.25 * h]);
    }
    return out;
  }

  // "G A M E  O V E R" in spaced capitals above the restart button, both
  // centred on the game, where the real game draws them: the letters 52 to
  // 42 game pixels above the T-rex's top, the button from 19 above to 11
  // below it, a solid block around a white arrow.
  var LETTERS = [-95, -71, -47, -23, 13, 37, 61, 85];
  function gameOver(shapes) {
    var centre = WIDTH / 2;
    var top = GROUND_Y + 1;
    for (var i = 0; i < LETTERS.length; i++) {
      var x = centre + LETTERS[i];
      shapes.push([x, top - 52, 11, 2], [x, top - 43, 11, 2], [x, top - 52, 2, 11], [x + 9, top - 52, 2, 11]);
    }
    shapes.push([centre - 17, top - 19, 34, 6], [centre - 17, top + 5, 34, 6], [centre - 17, top - 13, 6, 18],
                [centre + 11, top - 13, 6, 18], [centre - 4, top - 8, 8, 8]);
    // A cloud drifting across the text hides what is behind it.
    if (cfg.cloud) shapes.push([centre - 30, top - 56, 46, 14, 'sky'], [centre - 30, top - 56, 46, 2, 'cloud']);
  }

  function snapshot(time) {
    var shapes = [];           // [x, y, width, height, kind] in game pixels; kind: ink (none), 'sky', 'cloud'
    var solid = 0;             // the shapes before it are solid things: what a colour search sees
    var t = game.trex;
    var tx = 50;
    var boxes = t.ducking && !game.crashed ? DUCKING : TREX;
    for (var i = 0; i < boxes.length; i++) shapes.push([tx + 1 + boxes[i][0], t.y + 1 + boxes[i][1], boxes[i][2], boxes[i][3]]);
    for (i = 0; i < game.obstacles.length; i++) {
      var o = game.obstacles[i];
      var drawn = o.type.type === 'bird' ? o.boxes.concat(WING[o.frame]) : cactus(o.type, o.size);
      for (var j = 0; j < drawn.length; j++) shapes.push([o.x + 1 + drawn[j][0], o.y + 1 + drawn[j][1], drawn[j][2], drawn[j][3]]);
    }
    if (game.crashed) gameOver(shapes);
    solid = shapes.length;
    // The ground line, with bumps that move along with the obstacles; before
    // the first start the page shows only the piece under the T-rex.
    if (game.started) {
      shapes.push([0, LINE_Y, WIDTH, 1]);
      for (i = 0; i < 12; i++) {
        var bx = ((i * 97 + 13 - game.groundOffset) % WIDTH + WIDTH) % WIDTH;
        shapes.push([bx, LINE_Y + 2, 6, 2]);
        shapes.push([(bx + 41) % WIDTH, LINE_Y + 4, 2, 1]);
      }
    } else {
      shapes.push([46, LINE_Y, 50, 1]);
    }
    var shownScore = game.digits;
    var text = (game.highScore ? 'HI ' + ('0000' + game.highScore).slice(-5) + ' ' : '') +
               (game.flash.on && game.flash.timer < 250 ? '' : ('0000' + shownScore).slice(-5));
    return {time: time, shapes: shapes, solid: solid, night: inverted(time), text: cfg.scoreLine !== undefined ? cfg.scoreLine : cfg.blankScore ? '' : text.trim(),
            closed: closedAt !== null, view: view, width: WIDTH};
  }

  // What the screen shows at `time`: the last frame drawn displayLag before.
  // Never one older than the last one read.
  var lastShown = null;
  // While night falls or day breaks the browser draws the whole page
  // through a filter, and everything comes later.
  function fading(time) {
    var p = inverted(time);
    return p > 0.02 && p < 0.98;
  }

  function onScreen(time) {
    var lag = displayLag + delay() + (fading(time) ? fadeLag : 0);
    var f = null;
    for (var i = shown.length - 1; i >= 0 && !f; i--) if (shown[i].time + lag <= time) f = shown[i];
    f = f || shown[0] || snapshot(time);
    if (lastShown && lastShown.time > f.time) f = lastShown;
    lastShown = f;
    return f;
  }

  function hex(l) {
    var v = Math.max(0, Math.min(255, Math.round(l)));
    var h = (v < 16 ? '0' : '') + v.toString(16);
    return '#' + h + h + h;
  }

  // The colours of a screen area as the frame `f` draws it; once the browser
  // window has closed, the desktop's. A game pixel's shapes ink the screen
  // pixels whose centres fall in them: each shape's run of columns on a row
  // is found from its ends (as the centres' own test decides them), not
  // pixel by pixel, since the macro reads millions of pixels in a game.
  function colours(f, x, y, width, height) {
    var out = new Array(width * height);
    if (f.closed) return out.fill('#2e3436');
    var bg = hex(247 + (255 - 2 * 247) * f.night);
    var paint = {ink: hex(83 + (255 - 2 * 83) * f.night), sky: bg, cloud: hex(218 + (255 - 2 * 218) * f.night)};
    var v = f.view;
    out.fill(bg);
    // Whether column `col` of the area has its centre at or right of `gx`.
    function reaches(col, gx) { return (x + col + 0.5 - v.left) / v.scale >= gx; }
    // The first column whose centre is at or right of `gx` (width when none).
    function firstFrom(gx) {
      var col = Math.max(0, Math.min(width, Math.ceil(gx * v.scale + v.left - x - 0.5)));
      while (col > 0 && reaches(col - 1, gx)) col--;
      while (col < width && !reaches(col, gx)) col++;
      return col;
    }
    for (var row = 0; row < height; row++) {
      var gy = (y + row + 0.5 - v.top) / v.scale;
      if (gy < 0 || gy >= 150) continue;
      for (var i = 0; i < f.shapes.length; i++) {
        var s = f.shapes[i];
        if (!(gy >= s[1] && gy < s[1] + s[3])) continue;
        var from = firstFrom(Math.max(0, s[0]));
        var to = firstFrom(Math.min(f.width, s[0] + s[2]));
        var colour = paint[s[4] || 'ink'];
        for (var col = from; col < to; col++) out[row * width + col] = colour;
      }
    }
    return out;
  }

  // ---- the macro's side ----
  var lastArea = null;
  var paced = {};
  osr.pixels = function (area, opts) {
    var mode = opts && opts.capture;
    var f;
    if (mode === 'same') {
      if (!lastArea || area.x < lastArea.x || area.y < lastArea.y || area.x + area.width > lastArea.x + lastArea.width ||
          area.y + area.height > lastArea.y + lastArea.height) {
        throw new Error('capture_same_unavailable: outside the last capture');
      }
      f = lastArea.frame;
      pass(0.2);
    } else {
      var k = [area.x, area.y, area.width, area.height].join();
      if (mode !== 'latest' && paced[k] !== undefined && clock < paced[k] + MS_PER_FRAME) {
        pass(paced[k] + MS_PER_FRAME - clock);
      }
      pass(readMs);
      f = onScreen(clock);
      paced[k] = clock;
      lastArea = {x: area.x, y: area.y, width: area.width, height: area.height, frame: f};
    }
    // Turning the colours into numbers takes the macro a little time too.
    pass(area.width * area.height * 0.0005);
    return {x: area.x, y: area.y, width: area.width, height: area.height, scale: 1, captureTimeMs: clock,
            colors: colours(f, area.x, area.y, area.width, area.height)};
  };

  // By day, the dark blobs of the game's ink in the area, as a colour search
  // sees them: each group of solid shapes that touch one another (the
  // T-rex, an obstacle, one that the T-rex ran into, a letter, the restart
  // button), at least minWidth x minHeight screen pixels.
  osr.findColors = function (colour, opts) {
    pass(10);
    var f = onScreen(clock);
    if (f.night > 0.2 || f.closed) return [];
    var v = f.view;
    var groups = [];
    for (var i = 0; i < f.solid; i++) {
      var b = f.shapes[i];
      if (b[4]) continue;
      var box = {l: b[0], t: b[1], r: b[0] + b[2], b: b[1] + b[3]};
      for (var k = groups.length - 1; k >= 0; k--) {
        var g = groups[k];
        if (box.l <= g.r && g.l <= box.r && box.t <= g.b && g.t <= box.b) {
          box = {l: Math.min(box.l, g.l), t: Math.min(box.t, g.t), r: Math.max(box.r, g.r), b: Math.max(box.b, g.b)};
          groups.splice(k, 1);
          k = groups.length;
        }
      }
      groups.push(box);
    }
    var area = (opts && opts.area) || {x: -1e9, y: -1e9, width: 2e9, height: 2e9};
    var out = [];
    var icon = cfg.icon;
    if (icon && icon.size >= ((opts && opts.minHeight) || 3)) {
      out.push({x: icon.left + icon.size / 2, y: icon.top + icon.size / 2, scope: 'desktop', best: false,
                rect: {left: icon.left, top: icon.top, width: icon.size, height: icon.size}});
    }
    for (i = 0; i < groups.length; i++) {
      var l = Math.round(v.left + Math.max(0, groups[i].l) * v.scale);
      var r = Math.round(v.left + Math.min(f.width, groups[i].r) * v.scale);
      var t = Math.round(v.top + groups[i].t * v.scale);
      var bottom = Math.round(v.top + groups[i].b * v.scale);
      if (r - l < ((opts && opts.minWidth) || 3) || bottom - t < ((opts && opts.minHeight) || 3)) continue;
      if (l < area.x || t < area.y || r > area.x + area.width || bottom > area.y + area.height) continue;
      out.push({x: Math.round((l + r) / 2), y: Math.round((t + bottom) / 2), scope: 'desktop', best: false,
                rect: {left: l, top: t, width: r - l, height: bottom - t}});
    }
    if (out.length) out[0].best = true;
    return out;
  };

  // The score line, 9 to 20 game pixels below the canvas's top.
  var scoreReads = 0;
  osr.ocr.read = function (opts) {
    pass(ocrMs);
    var f = onScreen(clock);
    var v = f.view;
    var area = opts && opts.area;
    if (!area || area.y > v.top + 20 * v.scale || area.y + area.height < v.top + 9 * v.scale || f.closed) return '';
    if (cfg.misreadEvery && scoreReads++ % cfg.misreadEvery !== 0) return f.text + '7';
    return f.night > 0.3 && f.night < 0.7 ? '' : f.text;
  };

  function send(k, down) {
    pass(1);
    var at = Math.max(clock + inputLag + delay() + (fading(clock) ? fadeLag : 0), keys.length ? keys[keys.length - 1].at : 0);
    keys.push({at: at, down: down, key: k});
  }
  osr.desktop.keyboard.down = function (k) { send(String(k), true); };
  osr.desktop.keyboard.up = function (k) { send(String(k), false); };
  osr.desktop.keyboard.press = function (k) {
    send(String(k), true);
    send(String(k), false);
  };
  osr.desktop.press = osr.desktop.keyboard.press;

  var windowRect = osr.window.rect;
  osr.window.rect = function () {
    pass(2);
    if (closedAt !== null && clock >= closedAt) {
      throw new Error('osr.window.rect: no browser window found (Chrome, Edge, Firefox, Brave) \u2014 is one open?');
    }
    return windowRect.apply(this, arguments);
  };

  var result = osr.result;
  osr.result = function () {
    if (closedAt !== null) {
      log('stand-in: the result came ' + ((clock - closedAt) / 1000).toFixed(1) + ' s after the browser window closed');
    }
    if (pausedAt !== null) log('stand-in: the result came ' + ((clock - pausedAt) / 1000).toFixed(1) + ' s after the pause');
    return result.apply(this, arguments);
  };
})(DINO);
