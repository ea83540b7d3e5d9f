"use browser";
// Play Flappy Bird from Browser
//
// A browser macro: play it from the Ostrel side panel. It opens the Flappy
// Bird demo page, gives the window a known size, locates the game on the page
// and then hands the playing to the desktop app, which plays from screen
// pixels and real key presses ("Play Flappy Bird.d.js" in this folder). The
// browser measures where the page lies on the screen and sends that along, so
// the desktop macro knows exactly which screen area is the game.
//
// Needs Ostrel for Desktop running and connected.

var DEMO_URL = 'https://nebezb.com/floppybird/';
var DESKTOP_MACRO = 'Demo and QA Test Scripts/Desktop App (high speed)/Play Flappy Bird.d.js';
var SECONDS = 300;

osr.goto(DEMO_URL);
osr.sleep(2500);
osr.window.resize(960, 720);
osr.sleep(800);

// The game: a canvas on canvas-based pages, else the game container.
var game = osr.$('css=canvas') || osr.$('css=#gamecontainer') || osr.$('css=body');
if (!game || !game.rect || game.rect.width < 100) {
  throw new Error('Flappy: cannot find the game on ' + DEMO_URL);
}
osr.log('game at ' + game.rect.left + ',' + game.rect.top + ' (' + game.rect.width + 'x' + game.rect.height +
        ' page px) — the desktop app takes over');

var result = osr.app.run(DESKTOP_MACRO, {
  alreadyOpen: true,
  seconds: SECONDS,
  game: {left: game.rect.left, top: game.rect.top, width: game.rect.width, height: game.rect.height}
}, {timeoutMs: (SECONDS + 60) * 1000});

osr.log('Flappy: survived ' + result.survivedSeconds + ' s with ' + result.flaps + ' flaps' +
        (result.passed ? ' — passed' : ''));
