"use browser";
// Play Dino from Browser
//
// A browser macro that has the desktop app play the dinosaur game: it runs
// "Play Chrome Dino Game.d.js" of this folder through the app for 180 seconds
// (the app restarts the game after each crash) and logs the elapsed time and
// the score the desktop macro returns. Needs Ostrel for Desktop running and
// connected; the desktop macro opens chrome://dino itself.

var DESKTOP_MACRO = 'Demo and QA Test Scripts/Desktop App (high speed)/Play Chrome Dino Game.d.js';
var SECONDS = 180;

var started = Date.now();
var result = osr.app.run(DESKTOP_MACRO, {seconds: SECONDS}, {timeoutMs: (SECONDS + 60) * 1000});
var elapsed = ((Date.now() - started) / 1000).toFixed(1);

// A score the desktop macro could not read from the screen comes as null.
function shown(score) { return score === null || score === undefined ? 'unreadable' : score; }
osr.log('Dino played for ' + elapsed + ' s: score ' + shown(result.score) + ', best ' + shown(result.best) + ' in ' +
        result.games + ' game(s)');
osr.result({elapsedSeconds: Number(elapsed), score: result.score, best: result.best});
