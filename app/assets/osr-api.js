// The osr macro API as desktop macros see it.
//
// Every call that needs the application goes through the native __osr_bridge
// (operation name, argument JSON text), which answers {ok: true, value: JSON
// text} or {ok: false, error: text}; a failure becomes a thrown Error with
// exactly that text. The other natives (__osr_log, __osr_pause, __osr_exit,
// __osr_get, __osr_set) are called directly.
//
// House rules that macros and tools rely on:
// - plain ES5: var globals and function expressions assigned to properties;
//   one assignment line per namespace and per call, so that a tool can collect
//   the API's names from those lines; the wrong-name shims are bracket
//   assignments so that such a tool leaves them out;
// - no function uses `this`: each reaches the bridge and its sister calls
//   through the global osr, so a detached reference (var c = osr.desktop.click;
//   c(1, 2)) behaves like the dotted call;
// - aliases look their target up when called, so definition order is free and
//   a replaced target is honoured;
// - everything is synchronous: no callbacks, timers or promises.
//
// The browser tier (page, DOM, tabs, browser input and shots, downloads) keeps
// its own argument checks here; the application's dispatcher then refuses it
// with a text that points at the browser.

var osr = {};

osr.main = true;
osr.args = typeof __osr_call_data !== 'undefined' ? __osr_call_data.args : {};
osr.context = typeof __osr_call_data !== 'undefined' ? __osr_call_data.context : {};

// ---- namespaces ---------------------------------------------------------------

osr.ocr = {};
osr.desktop = {};
osr.desktop.mouse = {};
osr.desktop.keyboard = {};
osr.window = {};
osr.shot = {};
osr.ai = {};
osr.csv = {};
osr.text = {};
osr.files = {};
osr.clipboard = {};
osr.app = {};
osr.page = {};
osr.browser = {};
osr.browser.mouse = {};
osr.browser.keyboard = {};
osr.tabs = {};

// ---- the bridge and shared helpers ------------------------------------------

// One bridge operation. Keys whose value is undefined drop out of the JSON and
// non-finite numbers become null; a null answer comes back as undefined.
osr.__bridge = function (op, args) {
  if (args === undefined) args = {};
  var reply = __osr_bridge(op, JSON.stringify(args));
  if (!reply.ok) throw new Error(reply.error);
  if (reply.value === undefined || reply.value === null) return undefined;
  return JSON.parse(reply.value);
};

// Options override the keys built from positional arguments.
osr.__opts = function (base, opts) {
  if (opts) {
    for (var k in opts) base[k] = opts[k];
  }
  return base;
};

// A number option that is given must be a finite number (at least `least`,
// when given): NaN and Infinity reach the operation as null, which it reads
// as the option left out, and a negative timeout it reads as its default.
osr.__numberOpt = function (fn, opts, key, unit, least) {
  var v = opts ? opts[key] : undefined;
  if (v === undefined || v === null) return;
  if (typeof v === 'number' && isFinite(v) && (least === undefined || v >= least)) return;
  throw new Error(fn + ': ' + key + ' must be a finite number of ' + unit +
                  (least === undefined ? '' : ', ' + least + ' or more') + ', not ' +
                  (typeof v === 'string' ? "'" + v + "'" : String(v)));
};

// The options of the finders and waits that say how long and how often to look.
osr.__waitOpts = function (fn, opts) {
  osr.__numberOpt(fn, opts, 'timeout', 'seconds', 0);
  osr.__numberOpt(fn, opts, 'interval', 'milliseconds');
  osr.__numberOpt(fn, opts, 'stillMs', 'milliseconds');
};

osr.__first = function (list) {
  return list && list.length ? list[0] : null;
};

// The stop marker passes every prelude function unchanged, even those that
// otherwise answer a fallback for a failed operation.
osr.__isStop = function (e) {
  return String(e && e.message).indexOf('__osr_stop__') === 0;
};

// The point record that the point operations take: a match or (x, y).
osr.__xy = function (x, y, fn) {
  if (x === null || x === undefined) {
    throw new Error(fn + ': the finder found no match, so there is nothing to act on. {required: false} makes a ' +
                    'miss return null INSTEAD of throwing, which means the result has to be CHECKED: ' +
                    "var m = osr.findImage('file.png', {required: false, timeout: 2}); if (m) { " + fn + '(m); }');
  }
  var p = {x: x, y: y, frameId: 0, frameLocal: false, scope: '', tag: ''};
  if (typeof x === 'object') {
    if (typeof x.frameId === 'number') p.frameId = x.frameId;
    p.frameLocal = !!x.frameLocal;
    if (typeof x.scope === 'string') p.scope = x.scope;
    if (typeof x.tag === 'string') p.tag = x.tag;
    if (x.offscreen) p.offscreen = true;
    p.y = x.y;
    p.x = x.x;
  }
  if (typeof p.x !== 'number' || !isFinite(p.x) || typeof p.y !== 'number' || !isFinite(p.y)) {
    throw new Error(fn + ': need finite (x, y) numbers or a match object from a finder');
  }
  return p;
};

// A point for the desktop input calls: screen coordinates unless the match or
// {scope} says viewport ("browser"), which the input operations map or refuse.
osr.__desktopPoint = function (x, y, opts, fn) {
  if (typeof x === 'string') {
    throw new Error(fn + ": locator strings are DOM only - pass a match (osr.findImage('file.png', " +
                    "{scope: 'desktop'}), or any browser finder for a viewport-space click) or coordinates");
  }
  if (typeof x === 'number' && y !== null && typeof y === 'object') {
    throw new Error(fn + ': needs (x, y[, opts]) - the second argument must be the y coordinate');
  }
  var p = osr.__xy(x, y, fn);
  if (p.frameLocal) {
    throw new Error(fn + ': matches inside cross-origin frames carry frame-local coordinates, which cannot be ' +
                    'mapped to the screen - use osr.findImage/osr.ocr.findText (they see the frame as pixels)');
  }
  if (opts && opts.scope !== undefined) {
    var s = String(opts.scope).toLowerCase();
    if (s !== 'browser' && s !== 'desktop') {
      throw new Error(fn + ": {scope: '" + opts.scope + "'} - use 'browser' (viewport px) or 'desktop' (screen px)");
    }
    if (p.scope && p.scope !== s) {
      throw new Error(fn + ': that match already carries ' + p.scope + " coordinates - {scope: '" + s +
                      "'} contradicts it; drop the option");
    }
    p.scope = s;
  }
  if (!p.scope) p.scope = 'desktop';
  return p;
};

// '' for the left button, else 'middle' or 'right'.
osr.__button = function (opts, fn) {
  if (!opts || opts.button === undefined) return '';
  var b = String(opts.button).toLowerCase();
  if (b === 'left') return '';
  if (b === 'middle' || b === 'right') return b;
  throw new Error(fn + ": {button: '" + opts.button + "'} is not a mouse button - use 'left', 'middle' or 'right'");
};

osr.__wheel = function (op, dx, dy, fn) {
  if (typeof dx !== 'number' || !isFinite(dx) || typeof dy !== 'number' || !isFinite(dy)) {
    throw new Error(fn + ': needs finite numeric (deltaX, deltaY), horizontal first; positive is right/down');
  }
  return osr.__bridge(op, {deltaX: dx, deltaY: dy});
};

// A key combination ("Control+Shift+Tab", "F5", "a") in the host's ${KEY_...}
// token grammar.
osr.__pressKeys = function (combo) {
  var pieces = String(combo).split('+');
  var key = pieces.pop();
  if (pieces.length > 0 && key === '') {
    // The combination ends with the plus key: its "+" split off an empty piece
    // on either side.
    key = '+';
    if (pieces[pieces.length - 1] === '') pieces.pop();
  }
  var mods = [];
  for (var i = 0; i < pieces.length; i++) {
    var m = pieces[i].toLowerCase();
    if (m === 'control' || m === 'ctrl') mods.push('KEY_CTRL');
    else if (m === 'shift') mods.push('KEY_SHIFT');
    else if (m === 'alt') mods.push('KEY_ALT');
    else if (m === 'meta' || m === 'command' || m === 'cmd') mods.push('KEY_META');
    else mods.push('KEY_' + pieces[i].toUpperCase());
  }
  var named = {
    enter: 'KEY_ENTER', 'return': 'KEY_ENTER', tab: 'KEY_TAB', escape: 'KEY_ESC', esc: 'KEY_ESC',
    backspace: 'KEY_BACKSPACE', 'delete': 'KEY_DELETE', del: 'KEY_DELETE', arrowup: 'KEY_UP', up: 'KEY_UP',
    arrowdown: 'KEY_DOWN', down: 'KEY_DOWN', arrowleft: 'KEY_LEFT', left: 'KEY_LEFT', arrowright: 'KEY_RIGHT',
    right: 'KEY_RIGHT', home: 'KEY_HOME', end: 'KEY_END', pageup: 'KEY_PAGE_UP', pagedown: 'KEY_PAGE_DOWN',
    space: 'KEY_SPACE'
  };
  var lower = key.toLowerCase();
  var token = Object.prototype.hasOwnProperty.call(named, lower) ? named[lower] : '';
  var f = /^f(\d{1,2})$/.exec(lower);
  if (!token && f && Number(f[1]) >= 1 && Number(f[1]) <= 15) token = 'KEY_F' + Number(f[1]);
  var prefix = mods.length ? mods.join('+') + '+' : '';
  if (token) return '${' + prefix + token + '}';
  if (key.length === 1) return mods.length ? '${' + prefix + key.toLowerCase() + '}' : key;
  throw new Error("press: unknown key '" + key + "' — Playwright key names (Enter, Tab, Escape, ArrowDown, " +
                  'Control+S, F5) or a single character');
};

// A lone modifier is held as its own token; anything else as a key combination.
osr.__holdKeys = function (combo) {
  var c = String(combo).toLowerCase();
  if (c === 'shift') return '${KEY_SHIFT}';
  if (c === 'control' || c === 'ctrl') return '${KEY_CTRL}';
  if (c === 'alt' || c === 'option') return '${KEY_ALT}';
  if (c === 'meta' || c === 'command' || c === 'cmd') return '${KEY_META}';
  return osr.__pressKeys(combo);
};

// The tap form of osr.desktop.keyboard.press.
osr.__pressTap = function (combo) {
  return osr.__bridge('tType', {text: osr.__pressKeys(combo)});
};

// Gives every match of a visual finder the DOM methods a browser match has,
// each throwing a text that says what to use instead. They are not enumerable,
// so a match still copies, logs and passes as call data like plain data.
osr.__nonDomMethods = function (list, kind) {
  var names = ['innerText', 'textContent', 'inputValue', 'isVisible', 'isChecked', 'isEnabled',
               'scrollIntoViewIfNeeded'];
  var method = function (match, name) {
    return function () {
      throw new Error(name + '() is a DOM method — this is ' + kind + ' match' +
                      (match.scope === 'desktop' ? ' on the desktop' : '') + ', it has no DOM: use .text' +
                      (kind === 'an OCR' ? ' (the recognised words)' : '') +
                      ', .rect and .x/.y, or osr.ocr.read / osr.ai.ask to read what is there');
    };
  };
  for (var i = 0; list && i < list.length; i++) {
    var match = list[i];
    if (match === null || typeof match !== 'object') continue;
    for (var n = 0; n < names.length; n++) {
      Object.defineProperty(match, names[n], {value: method(match, names[n]), writable: true, configurable: true});
    }
  }
  return list;
};

osr.__visualFind = function (op, spec, kind) {
  return osr.__nonDomMethods(osr.__bridge(op, spec), kind);
};

osr.__shotName = function (name) {
  var s = name === undefined || name === null ? '' : String(name);
  if (s === '') s = '__osr_shot';
  return /\.png$/i.test(s) ? s : s + '.png';
};

// A deep copy of JSON data for another run: null, strings, booleans, finite
// numbers, arrays and plain objects, at most 64 levels deep, no cycles, at
// most 1,048,576 UTF-16 code units of JSON text.
osr.__callData = function (value) {
  var path = [];
  var walk = function (v, depth) {
    if (depth > 64) throw new Error('Macro data is nested too deeply');
    if (v === null || typeof v === 'string' || typeof v === 'boolean') return;
    if ((typeof v === 'number' && isFinite(v))) return;
    if (typeof v !== 'object') {
      throw new Error('Macro data must contain only JSON values (no functions, undefined or non-finite numbers)');
    }
    if (path.indexOf(v) >= 0) throw new Error('Macro data cannot contain circular references');
    var isArray = Array.isArray(v);
    if (!isArray) {
      var proto = Object.getPrototypeOf(v);
      if (proto !== Object.prototype && proto !== null) throw new Error('Macro data must use plain objects or arrays');
    }
    path.push(v);
    if (isArray) {
      for (var i = 0; i < v.length; i++) walk(v[i], depth + 1);
    } else {
      var keys = Object.keys(v);
      for (var k = 0; k < keys.length; k++) walk(v[keys[k]], depth + 1);
    }
    path.pop();
  };
  walk(value, 0);
  var text = JSON.stringify(value);
  if (text.length > 1048576) throw new Error('Macro data exceeds 1 MB');
  return JSON.parse(text);
};

// osr.app.run and osr.browser.run: checks, then one operation with copies of
// the arguments and options.
osr.__macroCall = function (op, name, args, opts) {
  if (args === undefined) args = {};
  if (opts === undefined) opts = {};
  if (args === null || typeof args !== 'object' || Array.isArray(args)) {
    throw new Error('Macro arguments must be a plain object');
  }
  if (opts === null || typeof opts !== 'object' || Array.isArray(opts)) {
    throw new Error('Macro call options must be a plain object');
  }
  if (opts.timeoutMs !== undefined) {
    var t = opts.timeoutMs;
    if (typeof t !== 'number' || !isFinite(t) || Math.floor(t) !== t || t < 1 || t > 3600000) {
      throw new Error('timeoutMs must be an integer between 1 and 3600000');
    }
  }
  if (typeof name !== 'string') throw new Error('Macro name must be a string');
  return osr.__bridge(op, {name: name, args: osr.__callData(args), options: osr.__callData(opts)});
};

// ---- run control, variables and general calls -------------------------------

osr.log = function (text, color) {
  __osr_log(String(text), color === undefined ? '' : String(color));
};

osr.sleep = function (ms) {
  var reply = __osr_pause(ms === undefined ? 0 : ms);
  if (!reply.ok) throw new Error(reply.error);
};

// Records the reason and ends the script; the run counts as a success even
// when the macro catches this error.
osr.exit = function (reason) {
  __osr_exit(reason === null || reason === undefined ? '' : String(reason));
  throw new Error('__osr_exit__');
};

// A second argument, even an explicit undefined, is the fallback for an unset
// variable (and for a clipboard or version read that fails).
osr.getVar = function (name, fallback) {
  var hasFallback = arguments.length > 1;
  var key = String(name).trim().toUpperCase();
  if (key === '!TARNLET_VERSION' || key === '!CLIPBOARD') {
    try {
      return osr.__bridge(key === '!CLIPBOARD' ? 'clipboardRead' : 'appVersion', {});
    } catch (e) {
      if (hasFallback && !osr.__isStop(e)) return fallback;
      throw e;
    }
  }
  var reply = __osr_get(String(name), hasFallback);
  if (!reply.ok) throw new Error(reply.error);
  if (reply.unset) return fallback;
  return reply.value;
};

osr.setVar = function (name, value) {
  if (String(name).trim().toUpperCase() === '!CLIPBOARD') {
    osr.__bridge('clipboardWrite', {text: value === null || value === undefined ? '' : String(value)});
    return undefined;
  }
  var reply = __osr_set(String(name), value);
  if (!reply.ok) throw new Error(reply.error);
  return undefined;
};

osr.requireAppVersion = function (minimum) {
  var min = String(minimum);
  var want = /^(\d+)\.(\d+)\.(\d+)$/.exec(min);
  if (!want) throw new Error('osr.requireAppVersion: use a minimum version such as 2.1.10');
  var got = osr.getVar('!TARNLET_VERSION', '');
  var actual = got === undefined || got === null ? '' : String(got);
  var have = /^(\d+)\.(\d+)\.(\d+)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$/.exec(actual);
  var order = 0;
  for (var i = 1; have && i <= 3 && order === 0; i++) {
    var a = Number(have[i]);
    var b = Number(want[i]);
    order = a < b ? -1 : a > b ? 1 : 0;
  }
  if (!have || order < 0 || (order === 0 && have[4] !== undefined)) {
    throw new Error('This macro requires Ostrel Desktop ' + min + ' or newer; running ' +
                    (actual === '' ? 'an unknown version' : actual) + '. Update Ostrel for Desktop and restart it.');
  }
  return actual;
};

osr.banner = function (html, opts) {
  return osr.__bridge('banner', osr.__opts({html: html === null || html === undefined ? '' : String(html)}, opts));
};

osr.run = function (cmd, target, value) {
  return osr.__bridge('run', {cmd: String(cmd), target: target === undefined ? '' : String(target),
                              value: value === undefined ? '' : String(value)});
};

osr.goto = function (url) {
  return osr.__bridge('open', {url: String(url)});
};

osr.lastCapture = function () {
  return osr.__bridge('lastCapture', {});
};

// The run's result for a caller; JSON data only.
osr.result = function (value) {
  osr.__bridge('macroResult', {value: osr.__callData(value)});
};

osr.app.run = function (name, args, opts) {
  return osr.__macroCall('appRun', name, args, opts);
};

osr.browser.run = function (name, args, opts) {
  return osr.__macroCall('browserRun', name, args, opts);
};

// ---- desktop tier: real input in screen coordinates -------------------------
// (match, opts) form: a non-null object as the second argument with no third
// one is the options.

osr.desktop.mouse.click = function (x, y, opts) {
  if (y !== null && typeof y === 'object' && opts === undefined) {
    opts = y;
    y = undefined;
  }
  var p = osr.__desktopPoint(x, y, opts, 'osr.desktop.mouse.click');
  var button = osr.__button(opts, 'osr.desktop.mouse.click');
  if (button) p.button = button;
  return osr.__bridge('tClick', p);
};

osr.desktop.mouse.move = function (x, y, opts) {
  if (y !== null && typeof y === 'object' && opts === undefined) {
    opts = y;
    y = undefined;
  }
  return osr.__bridge('tMove', osr.__desktopPoint(x, y, opts, 'osr.desktop.mouse.move'));
};

osr.desktop.mouse.down = function (x, y, opts) {
  if (y !== null && typeof y === 'object' && opts === undefined) {
    opts = y;
    y = undefined;
  }
  return osr.__bridge('tDown', osr.__desktopPoint(x, y, opts, 'osr.desktop.down'));
};

osr.desktop.mouse.up = function (x, y, opts) {
  if (y !== null && typeof y === 'object' && opts === undefined) {
    opts = y;
    y = undefined;
  }
  return osr.__bridge('tUp', osr.__desktopPoint(x, y, opts, 'osr.desktop.up'));
};

osr.desktop.mouse.wheel = function (deltaX, deltaY) {
  return osr.__wheel('tWheel', deltaX, deltaY, 'osr.desktop.mouse.wheel');
};

osr.desktop.keyboard.type = function (text) {
  return osr.__bridge('tType', {text: String(text)});
};

// With {delay: ms} the keys are held that long; they are let go even when the
// wait is cut short by a stop.
osr.desktop.keyboard.press = function (combo, opts) {
  if (!(opts && typeof opts.delay === 'number' && opts.delay > 0)) return osr.__pressTap(combo);
  var text = osr.__holdKeys(combo);
  osr.__bridge('keyDown', {text: text});
  try {
    osr.sleep(opts.delay);
  } finally {
    osr.__bridge('keyUp', {text: text});
  }
  return undefined;
};

osr.desktop.keyboard.down = function (combo) {
  return osr.__bridge('keyDown', {text: osr.__holdKeys(combo)});
};

osr.desktop.keyboard.up = function (combo) {
  return osr.__bridge('keyUp', {text: osr.__holdKeys(combo)});
};

// Pastes text through the clipboard. The focus click comes after the write:
// a remote-desktop viewer copies the clipboard across when its window is
// clicked, so an earlier click would paste the previous content.
osr.desktop.keyboard.insertText = function (text, opts) {
  if (opts === undefined || opts === null) opts = {};
  var chord = opts.chord ? opts.chord : osr.getVar('!OS') === 'mac' ? 'Meta+V' : 'Control+V';
  osr.clipboard.write(text);
  var settle = opts.settle === undefined ? 1000 : Number(opts.settle);
  if (settle > 0) osr.sleep(settle);
  if (opts.focus !== null && opts.focus !== undefined) {
    if (Array.isArray(opts.focus)) osr.desktop.mouse.click(opts.focus[0], opts.focus[1]);
    else osr.desktop.mouse.click(opts.focus);
    osr.sleep(opts.focusPause === undefined ? 300 : Number(opts.focusPause));
  }
  return osr.__pressTap(chord);
};

osr.desktop.waitStill = function (area, opts) {
  osr.__waitOpts('osr.desktop.waitStill', opts);
  return osr.__bridge('waitStill', osr.__opts({area: area, until: 'still'}, opts));
};

osr.desktop.waitChange = function (area, opts) {
  osr.__waitOpts('osr.desktop.waitChange', opts);
  return osr.__bridge('waitStill', osr.__opts({area: area, until: 'change'}, opts));
};

osr.desktop.click = function () {
  return osr.desktop.mouse.click.apply(null, arguments);
};

osr.desktop.move = function () {
  return osr.desktop.mouse.move.apply(null, arguments);
};

osr.desktop.down = function () {
  return osr.desktop.mouse.down.apply(null, arguments);
};

osr.desktop.up = function () {
  return osr.desktop.mouse.up.apply(null, arguments);
};

osr.desktop.type = function () {
  return osr.desktop.keyboard.type.apply(null, arguments);
};

osr.desktop.press = function () {
  return osr.desktop.keyboard.press.apply(null, arguments);
};

// ---- screen finders, pixels and OCR -------------------------------------------

osr.findImages = function (image, opts) {
  osr.__waitOpts('osr.findImages', opts);
  return osr.__visualFind('imageSearch', osr.__opts({image: String(image)}, opts), 'an image');
};

// The best match, else the first, else null.
osr.findImage = function (image, opts) {
  osr.__waitOpts('osr.findImage', opts);
  var list = osr.findImages(image, opts);
  for (var i = 0; list && i < list.length; i++) {
    if (list[i] && list[i].best) return list[i];
  }
  return osr.__first(list);
};

osr.findColors = function (color, opts) {
  osr.__waitOpts('osr.findColors', opts);
  return osr.__visualFind('colorSearch', osr.__opts({color: String(color)}, opts), 'a color');
};

osr.findColor = function (color, opts) {
  osr.__waitOpts('osr.findColor', opts);
  var list = osr.findColors(color, opts);
  for (var i = 0; list && i < list.length; i++) {
    if (list[i] && list[i].best) return list[i];
  }
  return osr.__first(list);
};

osr.ocr.findTexts = function (text, opts) {
  osr.__waitOpts('osr.ocr.findTexts', opts);
  return osr.__visualFind('textSearch', osr.__opts({text: String(text)}, opts), 'an OCR');
};

osr.ocr.findText = function (text, opts) {
  osr.__waitOpts('osr.ocr.findText', opts);
  return osr.__first(osr.ocr.findTexts(text, opts));
};

osr.ocr.read = function (opts) {
  return osr.__bridge('ocrRead', opts ? opts : {});
};

osr.pixels = function (area, opts) {
  return osr.__bridge('pixels', osr.__opts({area: area}, opts));
};

// The colour of one screen point, "#rrggbb".
osr.pixel = function (x, y, opts) {
  var read = osr.pixels({x: x, y: y, width: 1, height: 1}, opts);
  return read && read.colors ? read.colors[0] : undefined;
};

// A copy of the match moved by (dx, dy), point and rectangle alike.
osr.offset = function (match, dx, dy) {
  if (match === null || typeof match !== 'object') {
    throw new Error("osr.offset: needs a match from a finder, e.g. osr.offset(osr.ocr.findText('Total'), 8, -14)");
  }
  if (typeof dx !== 'number' || !isFinite(dx) || typeof dy !== 'number' || !isFinite(dy)) {
    throw new Error('osr.offset: dx and dy must be numbers of pixels');
  }
  var moved = {};
  for (var k in match) moved[k] = match[k];
  moved.x = match.x + dx;
  moved.y = match.y + dy;
  if (match.rect) {
    moved.rect = {left: match.rect.left + dx, top: match.rect.top + dy, width: match.rect.width,
                  height: match.rect.height};
  }
  osr.__bridge('offsetTrace', {ax: match.x, ay: match.y, x: moved.x, y: moved.y,
                               scope: typeof match.scope === 'string' ? match.scope : ''});
  return moved;
};

// ---- screen shots, AI, files and clipboard ------------------------------------

osr.shot.desktop = function (name) {
  return osr.__bridge('shotDesktop', {name: osr.__shotName(name)});
};

// Saves a crop for later use as a template: the match's own rectangle, or
// {width, height} centred on the match point.
osr.shot.area = function (target, name, opts) {
  if (target === null || typeof target !== 'object') {
    throw new Error("osr.shot.area: needs a match or a rect - osr.shot.area(osr.ocr.findText('Total'), 'total.png')");
  }
  if (name === undefined || name === null || String(name) === '') {
    throw new Error('osr.shot.area: a file name is required - the point of saving the crop is finding it again ' +
                    'with osr.findImage(name)');
  }
  if (opts === undefined || opts === null) opts = {};
  var box = null;
  if (target.rect !== null && typeof target.rect === 'object') box = target.rect;
  else if (typeof target.width === 'number') box = target;
  var width = opts.width !== undefined ? opts.width : box ? box.width : undefined;
  var height = opts.height !== undefined ? opts.height : box ? box.height : undefined;
  if (typeof width !== 'number' || !isFinite(width) || width <= 0 ||
      typeof height !== 'number' || !isFinite(height) || height <= 0) {
    throw new Error('osr.shot.area: no crop size - matches from osr.$/osr.findImage/osr.ocr.findText carry a rect, ' +
                    'but a bare point (osr.ai.find) does not; pass {width, height} explicitly');
  }
  var left = box ? (box.left !== undefined ? box.left : box.x) : undefined;
  var top = box ? (box.top !== undefined ? box.top : box.y) : undefined;
  var x;
  var y;
  if (box && opts.width === undefined && opts.height === undefined) {
    x = left;
    y = top;
  } else {
    var cx = typeof target.x === 'number' ? target.x : box ? left + box.width / 2 : undefined;
    var cy = typeof target.y === 'number' ? target.y : box ? top + box.height / 2 : undefined;
    x = cx - width / 2;
    y = cy - height / 2;
  }
  if (typeof x !== 'number' || !isFinite(x) || typeof y !== 'number' || !isFinite(y)) {
    throw new Error('osr.shot.area: cannot work out the crop position from that value');
  }
  return osr.__bridge('shotArea', {rect: {x: x, y: y, width: width, height: height},
                                   scope: typeof target.scope === 'string' ? target.scope : '',
                                   name: String(name), store: opts.store ? opts.store : ''});
};

osr.ai.ask = function (prompt, opts) {
  return osr.__bridge('aiAsk', osr.__opts({prompt: String(prompt)}, opts));
};

osr.ai.find = function (question, opts) {
  return osr.__bridge('aiFind', osr.__opts({question: String(question)}, opts));
};

osr.ai.computerUse = function (task, opts) {
  return osr.__bridge('aiComputerUse', osr.__opts({task: String(task)}, opts));
};

osr.text.read = function (file) {
  return osr.__bridge('textRead', {file: String(file)});
};

osr.text.write = function (file, text) {
  return osr.__bridge('textWrite', {file: String(file), text: text === null || text === undefined ? '' : String(text)});
};

osr.files.list = function (opts) {
  return osr.__bridge('filesList', osr.__opts({}, opts));
};

osr.files.exists = function (name, opts) {
  return osr.__bridge('filesExists', osr.__opts({name: String(name)}, opts));
};

osr.files.remove = function (name, opts) {
  return osr.__bridge('filesRemove', osr.__opts({name: String(name)}, opts));
};

osr.clipboard.read = function () {
  return osr.__bridge('clipboardRead', {});
};

osr.clipboard.write = function (text) {
  osr.__bridge('clipboardWrite', {text: text === null || text === undefined ? '' : String(text)});
};

// The csv calls belong to the browser's runner; this application has no such
// operations, so each is refused as an unknown operation.
osr.csv.read = function (file) {
  return osr.__bridge('csvRead', {file: String(file)});
};

osr.csv.write = function (file, rows) {
  return osr.__bridge('csvWrite', {file: String(file), rows: rows});
};

osr.csv.append = function (file, rows) {
  var table = rows && rows.length > 0 && Object.prototype.toString.call(rows[0]) === '[object Array]';
  return osr.__bridge('csvAppend', {file: String(file), rows: table ? rows : [rows]});
};

osr.csv.exists = function (file) {
  return osr.__bridge('csvExists', {file: String(file)});
};

osr.csv.list = function () {
  return osr.__bridge('csvList', {});
};

// ---- the browser window beside the desktop ------------------------------------

osr.window.focus = function () {
  return osr.__bridge('windowFocus', {});
};

osr.window.minimize = function () {
  return osr.__bridge('windowMinimize', {});
};

osr.window.rect = function () {
  return osr.__bridge('windowRect', {});
};

osr.window.move = function (x, y) {
  return osr.__bridge('windowMove', {x: Number(x), y: Number(y)});
};

osr.window.resize = function (width, height) {
  if (typeof width !== 'number' || !isFinite(width) || width < 100 ||
      typeof height !== 'number' || !isFinite(height) || height < 100) {
    throw new Error('osr.window.resize: needs the viewport width and height in CSS pixels, both >= 100 — ' +
                    'e.g. osr.window.resize(1280, 900)');
  }
  return osr.__bridge('windowResize', {width: Math.round(width), height: Math.round(height)});
};

// ---- browser tier: DOM finders ----------------------------------------------

osr.findElements = function (locator, opts) {
  var spec = osr.__opts({locator: String(locator)}, opts);
  var tm = spec.textMatches;
  if (tm !== null && typeof tm === 'object' && tm.source !== undefined) {
    spec.textMatches = {source: String(tm.source),
                        flags: tm.flags !== undefined ? String(tm.flags)
                                                      : (tm.ignoreCase ? 'i' : '') + (tm.multiline ? 'm' : '')};
  }
  return osr.__bridge('elementSearch', spec);
};

osr.$$ = function () {
  return osr.findElements.apply(null, arguments);
};

osr.$ = function (locator, opts) {
  return osr.__first(osr.findElements(locator, opts));
};

osr.findElement = function () {
  return osr.$.apply(null, arguments);
};

// A locator text for the DOM finders; sends nothing.
osr.by = function (kind, spec) {
  return 'by=' + JSON.stringify(Object.assign({kind: kind}, spec));
};

// The getBy* calls: the locator's fields from the text and options, the rest
// of the options for the finder; the first match, or all with {all: true}.
osr.__getBy = function (kind, fields, opts) {
  var o = opts || {};
  var rest = {};
  for (var k in o) {
    if (k !== 'exact' && k !== 'all' && k !== 'name') rest[k] = o[k];
  }
  var list = osr.findElements(osr.by(kind, fields), rest);
  return o.all ? list : osr.__first(list);
};

osr.getByLabel = function (text, opts) {
  return osr.__getBy('label', {text: String(text), exact: !!(opts && opts.exact)}, opts);
};

osr.getByText = function (text, opts) {
  return osr.__getBy('text', {text: String(text), exact: !!(opts && opts.exact)}, opts);
};

osr.getByPlaceholder = function (text, opts) {
  return osr.__getBy('placeholder', {text: String(text), exact: !!(opts && opts.exact)}, opts);
};

osr.getByTitle = function (text, opts) {
  return osr.__getBy('title', {text: String(text), exact: !!(opts && opts.exact)}, opts);
};

osr.getByAltText = function (text, opts) {
  return osr.__getBy('alt', {text: String(text), exact: !!(opts && opts.exact)}, opts);
};

osr.getByRole = function (role, opts) {
  var o = opts || {};
  return osr.__getBy('role', {role: role, name: o.name === null || o.name === undefined ? undefined : String(o.name),
                              exact: !!o.exact}, opts);
};

osr.getByTestId = function (id, opts) {
  var o = osr.__opts({exact: true}, opts);
  return osr.__getBy('testid', {text: String(id), exact: !!o.exact}, o);
};

// ---- browser tier: guards ------------------------------------------------------

// Locator strings are DOM only; image and OCR targets have finders of their own.
osr.__domTarget = function (s, fn) {
  if (/\.png\s*$/i.test(s) || /^\s*(img|image|ocr|text)\s*=/.test(s)) {
    throw new Error(fn + ": '" + s + "' looks like a VISUAL target - locator strings are DOM only (css= id= name= " +
                    'link= xpath=); use ' + fn + "(osr.findImage('file.png')) or " + fn +
                    "(osr.ocr.findText('word')) for visual targets");
  }
  return osr.$(s);
};

osr.__requireScope = function (point, want, fn) {
  if (point.scope && point.scope !== want) {
    throw new Error(fn + ': that match is in ' + point.scope + ' coordinates, but ' + fn + ' needs ' + want +
                    ' coordinates - ' + (want === 'desktop'
                      ? "find it with osr.findImage(file, {scope: 'desktop'}) for desktop clicks"
                      : 'use osr.desktop.* for desktop matches, or find it with a browser finder ' +
                        '(osr.$ / osr.img / osr.ocr)'));
  }
  return point;
};

osr.__requireBrowserPoint = function (x, y, fn) {
  if (typeof x === 'string') x = osr.__domTarget(x, fn);
  return osr.__requireScope(osr.__xy(x, y, fn), 'browser', fn);
};

osr.__browserKey = function (key, down) {
  if (typeof key !== 'string' || key === '') throw new Error('keyboard.down/up: key must be a nonempty string');
  return osr.__bridge('bKey', {key: key, down: down});
};

// ---- browser tier: page actions, browser input, page script -------------------

osr.page.click = function (target, opts) {
  if (opts && opts.button !== undefined && String(opts.button).toLowerCase() !== 'left') {
    throw new Error('osr.page.click: synthetic DOM clicks are left-button only - a synthetic right-click reaches ' +
                    'almost nothing (no native menu, most pages ignore it). Use osr.browser.click(target, ' +
                    "{button: '" + opts.button + "'}) for a trusted click");
  }
  if (typeof target === 'string') return osr.__bridge('domClickLocator', {locator: target});
  var p = osr.__requireScope(osr.__xy(target, undefined, 'osr.page.click'), 'browser', 'osr.page.click');
  return osr.__bridge('domClickAt', p);
};

osr.page.fill = function (target, text) {
  if (arguments.length < 2) {
    throw new Error("osr.page.fill: needs the field AND the text - osr.page.fill('id=email', " +
                    "'jane.doe@example.com'). To send keystrokes to whatever has focus, use osr.browser.type(text)");
  }
  // A null target is a finder's miss, and says so.
  if (typeof target === 'object') {
    var p = osr.__requireScope(osr.__xy(target, undefined, 'osr.page.fill'), 'browser', 'osr.page.fill');
    p.text = String(text);
    return osr.__bridge('domTypeAt', p);
  }
  return osr.__bridge('domType', {locator: String(target), text: String(text)});
};

osr.page.type = function () {
  return osr.page.fill.apply(null, arguments);
};

osr.page.selectOption = function (locator, option, opts) {
  if (arguments.length < 2) {
    throw new Error("osr.page.selectOption: needs the dropdown AND the option - osr.page.selectOption('id=sort', " +
                    "'Most recent'). The option is matched by its VISIBLE LABEL; 'value=xyz' or 'index=2' pick it " +
                    'by value or position instead');
  }
  var where = locator;
  if (typeof locator === 'object') {
    var fn = 'osr.page.selectOption';
    var p = osr.__requireScope(osr.__xy(locator, undefined, fn), 'browser', fn);
    if (p.frameLocal) {
      throw new Error('osr.page.selectOption: this match sits inside a cross-origin frame - pass the dropdown\'s ' +
                      "LOCATOR STRING instead: osr.page.selectOption('id=country', 'Germany')");
    }
    where = 'point=' + p.x + ',' + p.y;
  }
  return osr.__bridge('domSelect', osr.__opts({locator: String(where), option: String(option)}, opts));
};

osr.page.select = function () {
  return osr.page.selectOption.apply(null, arguments);
};

osr.page.setChecked = function (target, checked, opts) {
  if (arguments.length < 2) {
    throw new Error("osr.page.setChecked: needs the checkbox AND true/false - osr.page.setChecked('id=agree', " +
                    'true); osr.page.check(target) / osr.page.uncheck(target) are the short forms');
  }
  if (typeof target === 'string') target = osr.$(target);
  var fn = 'osr.page.setChecked';
  var p = osr.__requireScope(osr.__xy(target, undefined, fn), 'browser', fn);
  if (p.frameLocal) {
    throw new Error('osr.page.setChecked: this match sits inside a cross-origin frame - pass the checkbox\'s ' +
                    "LOCATOR STRING instead: osr.page.check('id=agree')");
  }
  return osr.__bridge('domCheck', {locator: 'point=' + p.x + ',' + p.y, checked: !!checked,
                                   what: 'the match at ' + p.x + ',' + p.y});
};

osr.page.check = function (target, opts) {
  return osr.page.setChecked(target, true, opts);
};

osr.page.uncheck = function (target, opts) {
  return osr.page.setChecked(target, false, opts);
};

osr.page.scrollIntoViewIfNeeded = function (target, opts) {
  if (typeof target !== 'string') {
    throw new Error('scrollIntoViewIfNeeded: pass a DOM locator or a DOM finder match; image/OCR matches have no ' +
                    'DOM element');
  }
  var params = {locator: target, index: 0};
  if (opts && opts.timeout !== undefined) {
    if (typeof opts.timeout !== 'number' || !isFinite(opts.timeout) || opts.timeout < 0) {
      throw new Error('scrollIntoViewIfNeeded: timeout must be a non-negative number of milliseconds');
    }
    params.timeout = opts.timeout;
  }
  return osr.__bridge('domScrollIntoView', params);
};

osr.browser.click = function (x, y, opts) {
  var fn = 'osr.browser.click';
  if (typeof x === 'string') x = osr.__domTarget(x, fn);
  if (y !== null && typeof y === 'object' && opts === undefined) {
    opts = y;
    y = undefined;
  }
  var p = osr.__requireScope(osr.__xy(x, y, fn), 'browser', fn);
  var button = osr.__button(opts, fn);
  if (p.frameLocal) {
    if (button) {
      throw new Error(fn + ': {button: "' + button + '"} does not work on matches inside cross-origin frames ' +
                      '(they get a DOM click, which is left-button only)');
    }
    return osr.__bridge('domClickAt', p);
  }
  if (button) p.button = button;
  return osr.__bridge('bClick', p);
};

osr.browser.mouse.click = function () {
  return osr.browser.click.apply(null, arguments);
};

osr.browser.hover = function (x, y) {
  var fn = 'osr.browser.hover';
  if (typeof x === 'string') x = osr.__domTarget(x, fn);
  var p = osr.__requireScope(osr.__xy(x, y, fn), 'browser', fn);
  if (p.frameLocal) {
    throw new Error(fn + ': matches inside cross-origin frames support click only (their coordinates are ' +
                    'frame-local); use osr.img/osr.ocr for hover');
  }
  return osr.__bridge('bMove', p);
};

osr.browser.move = function () {
  return osr.browser.hover.apply(null, arguments);
};

osr.browser.mouse.move = function () {
  return osr.browser.hover.apply(null, arguments);
};

osr.browser.down = function (x, y) {
  return osr.__bridge('bDown', osr.__requireBrowserPoint(x, y, 'osr.browser.down'));
};

osr.browser.up = function (x, y) {
  return osr.__bridge('bUp', osr.__requireBrowserPoint(x, y, 'osr.browser.up'));
};

osr.browser.type = function (text, opts) {
  return osr.__bridge('bType', osr.__opts({text: String(text)}, opts));
};

osr.browser.press = function (combo, opts) {
  return osr.browser.type(osr.__pressKeys(combo), opts);
};

osr.browser.mouse.wheel = function (deltaX, deltaY) {
  return osr.__wheel('bWheel', deltaX, deltaY, 'osr.browser.mouse.wheel');
};

osr.browser.keyboard.down = function (key) {
  return osr.__browserKey(key, true);
};

osr.browser.keyboard.up = function (key) {
  return osr.__browserKey(key, false);
};

osr.evaluate = function (code) {
  return osr.__bridge('eval', {code: String(code)});
};

// ---- browser tier: tabs --------------------------------------------------------

osr.tabs.__which = function (fn, which, optional) {
  if ((which === null || which === undefined) && optional) return {};
  if (typeof which === 'number' && isFinite(which)) return {index: which};
  if (which !== null && typeof which === 'object') {
    if (typeof which.index === 'number') return {index: which.index, window: which.window};
    if (typeof which.url === 'string') return {url: which.url};
    if (typeof which.title === 'string') return {title: which.title};
    if (which.newest) return {newest: true};
  }
  throw new Error(fn + ": which tab? Pass a 1-based tab number, an entry of osr.tabs.list(), or a matcher object: " +
                  "{url: 'example.com'} (a substring of the address), {title: 'Invoice'} (a substring of the " +
                  'title) or {newest: true} for the tab opened last');
};

osr.tabs.list = function (opts) {
  return osr.__bridge('tabsList', {all: !!(opts && opts.all)});
};

osr.tabs.select = function (which) {
  return osr.__bridge('tabsSelect', osr.tabs.__which('osr.tabs.select', which, false));
};

osr.tabs.open = function (url) {
  return osr.__bridge('tabsOpen', {url: String(url)});
};

osr.tabs.close = function (which) {
  return osr.__bridge('tabsClose', osr.tabs.__which('osr.tabs.close', which, true));
};

// ---- browser tier: shots, downloads and export --------------------------------

osr.shot.viewport = function (name) {
  return osr.__bridge('shotViewport', {name: osr.__shotName(name)});
};

osr.shot.page = function (name) {
  return osr.__bridge('shotPage', {name: osr.__shotName(name)});
};

osr.shot.element = function (locator, name) {
  if (locator === null || typeof locator === 'object') {
    throw new Error('osr.shot.element: needs a LOCATOR string, not a match — the screenshot is taken by the classic ' +
                    'storeImage command, which resolves the element itself');
  }
  return osr.__bridge('shotElement', {locator: String(locator), name: osr.__shotName(name)});
};

osr.files.exportToDownloads = function (name, opts) {
  return osr.__bridge('exportToDownloads', osr.__opts({name: String(name)}, opts));
};

// A locator, a URL, or a trigger function whose click starts the download.
osr.download = function (what, opts) {
  if (opts === undefined || opts === null) opts = {};
  var params = {as: opts.as === undefined || opts.as === null ? '' : String(opts.as), wait: opts.wait !== false};
  if (opts.timeout !== undefined) params.timeout = Number(opts.timeout);
  if (opts.blob && typeof what !== 'function') {
    throw new Error('osr.download: {blob: true} goes with the TRIGGER form — osr.download(function () { ' +
                    "osr.browser.click(btn); }, {as: 'x.pdf', blob: true})");
  }
  if (typeof what === 'function') {
    if (opts.blob) {
      // Keeps the page's blobs reachable by their URLs until they are saved.
      osr.evaluate('(function () { if (window.__osrBlobs) return; window.__osrBlobs = {}; ' +
                   'var make = URL.createObjectURL; URL.createObjectURL = function (b) { ' +
                   'var u = make.call(URL, b); window.__osrBlobs[u] = b; return u; }; })()');
    }
    return osr.__bridge('downloadArm', params);
  }
  if (what !== null && typeof what === 'object') {
    throw new Error('osr.download takes a locator STRING, a URL, or a trigger function - not a finder match. To ' +
                    'download an element picked by position, pass the position AS a locator: ' +
                    "osr.download('xpath=(//img)[4]')");
  }
  var s = String(what);
  if (/^blob:/i.test(s)) {
    throw new Error('osr.download: a blob: URL can only be saved by the page that created it — use the trigger ' +
                    "form with {blob: true}: osr.download(function () { osr.browser.click(btn); }, " +
                    "{as: 'x.pdf', blob: true})");
  }
  if (/^(https?|file|data):/i.test(s)) return osr.__bridge('download', osr.__opts({url: s}, params));
  return osr.__bridge('download', osr.__opts({locator: s}, params));
};

// ---- wrong names -----------------------------------------------------------------
// Calls under names that macros often guess get a text naming the right call.

osr['findText'] = function () {
  throw new Error('osr.findText does not exist - OCR text search is osr.ocr.findText(text, opts) (first match) / ' +
                  'osr.ocr.findTexts (all matches); a DOM element is found with osr.$(locator)');
};

osr['findTexts'] = function () {
  throw new Error('osr.findTexts does not exist - it is osr.ocr.findTexts(text, opts) (all OCR matches; singular ' +
                  'osr.ocr.findText returns the first)');
};

osr['refresh'] = function () {
  throw new Error("osr.refresh does not exist - reload the page through the classic bridge: osr.run('refresh') " +
                  '(the reload is waited for automatically)');
};

osr['runMacro'] = function () {
  throw new Error('osr.runMacro does not exist - a JS script reuses code via include: put the shared functions in a ' +
                  '.js macro and splice it in with a comment line // @include Folder/Name.js (resolved before ' +
                  'compile; osr.main stays true only in the started file)');
};

osr.text['exists'] = function () {
  throw new Error('osr.text.exists does not exist - file existence lives once in the STORE api: ' +
                  'osr.files.exists(name). osr.text.read/write only decode a stored file as raw text');
};

osr.page['executeScript'] = function () {
  throw new Error('osr.page.executeScript does not exist - page JavaScript is osr.evaluate(code): the code STRING ' +
                  "runs in the page and its return value comes back, e.g. osr.evaluate('return document.title')");
};

osr.browser['executeScript'] = function () {
  throw new Error('osr.browser.executeScript does not exist - page JavaScript is osr.evaluate(code); osr.browser.* ' +
                  'only carries CDP input (click/type/move)');
};

// ---- sandbox traps -----------------------------------------------------------------
// A desktop macro has no page: the DOM and the dialog functions say so.

var document = {};

(function () {
  var names = ['querySelector', 'querySelectorAll', 'getElementById', 'getElementsByClassName',
               'getElementsByTagName', 'getElementsByName', 'createElement', 'addEventListener', 'evaluate', 'write'];
  var trap = function (name) {
    return function () {
      throw new Error('document.' + name + ': the macro sandbox has NO DOM. Find elements with osr.$(locator) / ' +
                      'osr.$$(locator) (each match carries .text/.value/.rect), or run real page JS with ' +
                      'osr.evaluate(code) - the code string executes in the page: ' +
                      "osr.evaluate('return document.title')");
    };
  };
  for (var i = 0; i < names.length; i++) document[names[i]] = trap(names[i]);
})();

var prompt = function () {
  throw new Error("prompt() dialogs do not exist in the sandbox - ask through the classic command: " +
                  "osr.run('prompt', 'Your question@default value', 'answer'); var answer = osr.getVar('answer');");
};

var confirm = function () {
  throw new Error("confirm() dialogs do not exist in the sandbox - use osr.run('prompt', 'Type y to continue@y', " +
                  "'ok') and test osr.getVar('ok')");
};

var alert = function () {
  throw new Error("alert() dialogs do not exist in the sandbox - osr.log(text) writes to the log; " +
                  "osr.run('echo', text, '#shownotification') shows a browser notification");
};
