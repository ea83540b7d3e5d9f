// The osr macro API as desktop macros see it. Every call that needs the
// application goes through the native __osr_bridge (operation name, argument
// JSON text); the natives answer {ok, value} or {ok: false, error}.
var osr = {};

osr.main = true;
osr.args = typeof __osr_call_data !== 'undefined' ? __osr_call_data.args : {};
osr.context = typeof __osr_call_data !== 'undefined' ? __osr_call_data.context : {};

osr.__bridge = function (op, args) {
  if (args === undefined) args = {};
  var reply = __osr_bridge(op, JSON.stringify(args));
  if (!reply.ok) throw new Error(reply.error);
  if (reply.value === undefined || reply.value === null) return undefined;
  return JSON.parse(reply.value);
};

osr.log = function (text, color) {
  __osr_log(String(text), color === undefined ? '' : String(color));
};

osr.sleep = function (ms) {
  var reply = __osr_pause(ms === undefined ? 0 : ms);
  if (!reply.ok) throw new Error(reply.error);
};

osr.exit = function (reason) {
  __osr_exit(reason === null || reason === undefined ? '' : String(reason));
  throw new Error('__osr_exit__');
};

osr.app = {};
