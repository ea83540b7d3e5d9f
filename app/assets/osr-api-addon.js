// Brings the application window to the front.
osr.app.focus = function () {
  return osr.__bridge('appFocus', {});
};
