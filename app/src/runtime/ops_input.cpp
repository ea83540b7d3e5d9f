#include "runtime/ops_input.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "input/mouse_methods.h"
#include "input/typing_methods.h"
#include "overlay/overlay.h"
#include "runtime/bridge_params.h"
#include "runtime/failsafe.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {

struct MouseOperation {
  std::string_view label;  // the call name that starts its error texts
  MouseEventType type;     // the host's mouse event type
  std::string_view cue;    // the input cue's kind
};

constexpr MouseOperation kMove{"osr.desktop.mouse.move", MouseEventType::Move, "move"};
constexpr MouseOperation kDown{"osr.desktop.mouse.down", MouseEventType::Down, "down"};
constexpr MouseOperation kUp{"osr.desktop.mouse.up", MouseEventType::Up, "up"};
constexpr MouseOperation kClick{"osr.desktop.mouse.click", MouseEventType::Click, "click"};

struct ButtonChoice {
  std::string_view name;   // the `button` text that selects it
  MouseButton button;
  uint32_t code;           // its number, as the held-button notes keep it
  std::string_view color;  // its input cue's colour
};

constexpr ButtonChoice kLeftButton{"left", MouseButton::Left, 0, "#FF6A00"};
constexpr ButtonChoice kOtherButtons[] = {{"right", MouseButton::Right, 1, "#2F80ED"},
                                          {"middle", MouseButton::Middle, 2, "#27AE60"}};

constexpr std::string_view kTypeCueColor = "#7C3AED";

// Only an exact text picks another button; anything else is the left one.
const ButtonChoice& button_of(const Json& params) {
  const Json* button = json_member(params, "button");
  if (button == nullptr || !button->is_string()) return kLeftButton;
  for (const ButtonChoice& b : kOtherButtons) {
    if (button->get_ref<const std::string&>() == b.name) return b;
  }
  return kLeftButton;
}

bool browser_scope(const Json& params) {
  const Json* scope = json_member(params, "scope");
  return scope != nullptr && scope->is_string() && scope->get_ref<const std::string&>() == "browser";
}

Result<Json> null_or_error(const Status& done) {
  if (!done) return done.error();
  return Json(nullptr);
}

Result<Json> mouse_operation(BridgeContext& context, const Json& params, const MouseOperation& op) {
  auto point = parse_point_param(params, op.label);
  if (!point) return point.error();
  if (browser_scope(params)) {
    return Error::general(std::string(op.label) +
                 ": {scope: 'browser'} (viewport coordinates) needs the browser extension — the desktop app only has "
                 "screen coordinates");
  }
  const ButtonChoice& button = button_of(params);
  // Noted before the call, so a run that ends while the host works still lets go.
  if (op.type == kDown.type) {
    note_button_held(button.code);
  } else if (op.type == kUp.type || op.type == kClick.type) {
    note_button_released(button.code);
  }
  maybe_show_display_border(context);
  // Kept before the host call: a failed call still leaves the new point.
  context.state->last_input_point.replace(*point);
  if (animations_on(*context.state)) {
    overlay_show_input_cue(std::string(op.cue), std::string(button.color), point->x, point->y);
  }
  return null_or_error(
      send_mouse_event(MouseEvent{op.type, button.button, event_coordinate(point->x), event_coordinate(point->y)},
                       run_stop_token(*context.state)));
}

Result<Json> hold_keys(BridgeContext& context, const Json& params, bool hold) {
  std::string text = json_string_or(params, "text");
  // Noted before the call, so a stop while the host works still releases them.
  if (hold) {
    note_keys_held(text);
  } else {
    note_keys_released(text);
  }
  return null_or_error(send_text(text, hold, run_stop_token(*context.state)));
}

}  // namespace

Result<Json> op_t_move(BridgeContext& context, const Json& params) { return mouse_operation(context, params, kMove); }
Result<Json> op_t_down(BridgeContext& context, const Json& params) { return mouse_operation(context, params, kDown); }
Result<Json> op_t_up(BridgeContext& context, const Json& params) { return mouse_operation(context, params, kUp); }
Result<Json> op_t_click(BridgeContext& context, const Json& params) {
  return mouse_operation(context, params, kClick);
}

Result<Json> op_t_wheel(BridgeContext& context, const Json& params) {
  // The prelude's deltas are pixels, whatever unit the macro named. Params
  // that are no object carry no unit either, so they read as whole notches.
  const WheelTurn turn{params.is_object() ? WheelUnit::Pixel : WheelUnit::Notch, read_number_param(params, "deltaX"),
                       read_number_param(params, "deltaY")};
  return null_or_error(send_mouse_wheel(turn, run_stop_token(*context.state)));
}

Result<Json> op_t_type(BridgeContext& context, const Json& params) {
  std::string text = json_string_or(params, "text");
  maybe_show_display_border(context);
  if (animations_on(*context.state)) {
    const ScreenPoint at = context.state->last_input_point.copy();
    overlay_show_input_cue("type", std::string(kTypeCueColor), at.x, at.y);
  }
  return null_or_error(send_text(text, std::nullopt, run_stop_token(*context.state)));
}

Result<Json> op_key_down(BridgeContext& context, const Json& params) { return hold_keys(context, params, true); }
Result<Json> op_key_up(BridgeContext& context, const Json& params) { return hold_keys(context, params, false); }

}  // namespace ostrel
