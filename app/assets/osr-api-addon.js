// Evaluated right after the prelude: calls of this application's own.

// Brings the application's window to the front (un-minimised).
osr.app.focus = function () {
  return osr.__bridge('appFocus', {});
};
